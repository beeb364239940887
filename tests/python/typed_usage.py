"""Typed use of the sepia package, checked by mypy --strict: the stubs and
annotations give every call its type."""

import numpy as np
import numpy.typing as npt
from dask.array.core import Array
from PIL import Image

import sepia
import sepia.dask


def toned_array(pixels: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    return sepia.tone(pixels, "Cyanotype 2", amount=80, threads=2, order="bgr")


def toned_image(image: Image.Image) -> Image.Image:
    return sepia.tone_image(image, 3)


def toned_chunks(pixels: Array) -> Array:
    return sepia.dask.tone_array(pixels, sepia.presets().index("Sepia 4"))


version: str = sepia.__version__


def toned_files(paths: list[str]) -> int:
    notes: list[str] = sepia.tone_file(paths[0], "out.jpg", "sepia 2", quality=80)
    summary: sepia.Summary = sepia.tone_files(paths, "toned", 4, keep_tree=".",
                                              skip_existing=True, png_compression=9)
    failed: dict[str, sepia.Error] = summary.refused
    on_cluster = sepia.dask.tone_files(None, paths, "toned", files_per_task=100)
    return len(notes) + len(failed) + on_cluster.bytes_written
