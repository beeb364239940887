"""Pillow images as the RGB or RGBA bytes libsepia tones, and back. Pillow is
imported only when an image is given."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any, Mapping

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from PIL import Image

# 16-bit grey, as Pillow opens 16-bit PNG and TIFF files ("I" holds them in
# 32-bit integers).
_SIXTEEN_BIT_GREY = {"I;16", "I;16L", "I;16B", "I;16N", "I"}
# Converted to RGB or RGBA by Pillow, which does so without loss.
_CONVERTED = {"1", "L", "LA", "La", "P", "PA", "RGB", "RGBA", "RGBa", "RGBX", "YCbCr", "HSV"}
_WITH_ALPHA = {"LA", "La", "PA", "RGBA", "RGBa"}
# Their RGB depends on a colour profile that Image.convert does not apply.
_NEED_PROFILE = {"CMYK", "LAB"}


def is_image(value: object) -> bool:
    """True for a PIL.Image.Image; never imports Pillow itself."""
    pil = sys.modules.get("PIL.Image")
    return pil is not None and isinstance(value, pil.Image)


def _scale16(samples: npt.NDArray[Any]) -> npt.NDArray[np.uint8]:
    """16-bit samples reduced to 8 with rounding, as the `sepia` tool (and
    libpng's png_set_scale_16) does; "I" values outside 0 to 65535 clamp."""
    wide = np.clip(samples, 0, 65535).astype(np.uint32)
    return ((wide * 255 + 32895) >> 16).astype(np.uint8)


def rgb_pixels(image: Image.Image) -> tuple[npt.NDArray[np.uint8], str]:
    """The image's pixels as an (h, w, 3) or (h, w, 4) uint8 array, and its
    mode "RGB" or "RGBA": RGBA when the image has alpha, a transparent
    colour or a palette with alpha. Raises ValueError for a mode that cannot be toned as it is."""
    mode = image.mode
    transparency = image.info.get("transparency")
    if mode in _SIXTEEN_BIT_GREY:
        samples = np.asarray(image)
        grey = _scale16(samples)
        channels = [grey, grey, grey]
        if isinstance(transparency, int):
            channels.append(np.where(samples == transparency, 0, 255).astype(np.uint8))
        return np.stack(channels, axis=-1), "RGBA" if len(channels) == 4 else "RGB"
    if mode in _NEED_PROFILE:
        raise ValueError(f'a {mode} image cannot be toned as it is: convert it to RGB with its '
                         'colour profile first (PIL.ImageCms)')
    if mode not in _CONVERTED:
        raise ValueError(f'a "{mode}" image cannot be toned: convert it to "RGB" or "RGBA" first')
    palette_alpha = mode == "P" and image.palette is not None and image.palette.mode == "RGBA"
    alpha = mode in _WITH_ALPHA or transparency is not None or palette_alpha
    target = "RGBA" if alpha else "RGB"
    return np.asarray(image if mode == target else image.convert(target)), target


def new_image(pixels: npt.NDArray[np.uint8], mode: str, info: Mapping[str, Any]) -> Image.Image:
    """A Pillow image of the pixels, with the source's info (ICC profile,
    EXIF, dpi...) less the transparent colour, which its alpha now holds."""
    from PIL import Image

    image = Image.fromarray(pixels, mode)
    image.info = {key: value for key, value in info.items() if key != "transparency"}
    return image
