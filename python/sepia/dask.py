"""sepia on Dask: tone_array tones an image held as a Dask array of chunks,
each chunk on whichever worker holds it. The tone is per pixel, so the
chunking never changes a byte."""

from __future__ import annotations

import numpy as np
from dask.array.core import Array

from ._tone import Preset, check_options, tone

__all__ = ["tone_array"]


def tone_array(array: Array, preset: Preset, amount: int = 100, threads: int = 0,
               order: str = "rgb") -> Array:
    """A lazy Dask array of the toned image: array is (h, w, 3) or (h, w, 4)
    uint8, chunked in any way along rows and columns (its channels are put
    in one chunk). preset, amount, threads and order as for sepia.tone; the
    arguments are checked now, not when the result is computed."""
    if not isinstance(array, Array):
        raise TypeError(f"array must be a dask.array.Array, not {type(array).__name__}")
    if array.dtype != np.uint8:
        raise TypeError(f"array must have dtype uint8, not {array.dtype}")
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"array must have shape (height, width, 3 or 4), not {array.shape}")
    index, amount, threads, order = check_options(preset, amount, threads, order)
    if len(array.chunks[2]) != 1:
        array = array.rechunk({2: -1})
    return array.map_blocks(tone, index, amount=amount, threads=threads, order=order,
                            dtype=np.uint8, meta=np.empty((0, 0, array.shape[2]), np.uint8))
