"""Exact sepia and cyanotype toning of numpy arrays, Pillow images and image
files.

The same bytes as the Sepia plug-in module and the `sepia` tool, for every
preset, with the work done by libsepia outside the GIL. tone_file and
tone_files convert files through the tool's own code, with their metadata;
`sepia.dask` does the same over Dask arrays and over collections of files
on a cluster. `python3 -m sepia` is the `sepia` command line.
"""

from ._files import (Error, InputError, OutputError, Summary, UsageError, keyword_options,
                     tone_file, tone_files)
from ._sepia import __version__
from ._tone import presets, tone, tone_image

# Shown, and pickled, as sepia.Error and so on.
for _public in (Error, InputError, OutputError, UsageError, Summary):
    _public.__module__ = __name__
del _public

__all__ = ["__version__", "presets", "tone", "tone_image", "tone_file", "tone_files",
           "keyword_options", "Summary", "Error", "InputError", "OutputError", "UsageError"]
