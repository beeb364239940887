"""Exact sepia and cyanotype toning of numpy arrays and Pillow images.

The same bytes as the Sepia plug-in module and the `sepia` tool, for every
preset, with the work done by libsepia outside the GIL. `sepia.dask` does the
same over Dask arrays.
"""

from ._sepia import __version__
from ._tone import presets, tone, tone_image

__all__ = ["__version__", "presets", "tone", "tone_image"]
