"""sepia.tone and sepia.tone_image: the checks of the arguments, and the
copies an array's strides may need, around libsepia's conversion."""

from __future__ import annotations

import numbers
from typing import TYPE_CHECKING, Optional, Union, overload

import numpy as np
import numpy.typing as npt

from . import _pillow, _sepia

if TYPE_CHECKING:
    from PIL import Image

Pixels = npt.NDArray[np.uint8]
Preset = Union[int, str]

_LAYOUTS = {
    ("rgb", 3): _sepia.RGB,
    ("rgb", 4): _sepia.RGBA,
    ("bgr", 3): _sepia.BGR,
    ("bgr", 4): _sepia.BGRA,
}
_INT32_MAX = 2**31 - 1


def presets() -> list[str]:
    """The preset labels, by index: "Sepia 1" ... "Cyanotype 5"."""
    return _sepia.presets()


def _integer(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    return int(value)


def preset_index(preset: Preset) -> int:
    """The index of a preset given by index or by label, in any case and with
    spaces around it, as the `sepia` tool's --preset takes it ("cyanotype 2",
    "8" and 8 are the same)."""
    labels = presets()
    if isinstance(preset, str):
        word = preset.strip(" \t")
        if word.isascii() and word.isdigit():
            preset = int(word)
        else:
            for index, label in enumerate(labels):
                if word.lower() == label.lower():
                    return index
            raise ValueError(f"unknown preset {preset!r}; the presets are {', '.join(labels)}")
    index = _integer(preset, "preset")
    if not 0 <= index < len(labels):
        raise ValueError(f"preset must be 0 to {len(labels) - 1} or a label, not {index}")
    return index


def _bounded(value: object, name: str, low: int, high: int, meaning: str = "") -> int:
    number = _integer(value, name)
    if not low <= number <= high:
        raise ValueError(f"{name} must be {low} to {high}{meaning}, not {number}")
    return number


def check_options(preset: Preset, amount: int, threads: int,
                  order: str = "rgb") -> tuple[int, int, int, str]:
    """The preset index, amount, thread count and channel order ("rgb" or
    "bgr"), checked as libsepia takes them."""
    if not isinstance(order, str) or order.lower() not in ("rgb", "bgr"):
        raise ValueError(f'order must be "rgb" or "bgr", not {order!r}')
    return (preset_index(preset), _bounded(amount, "amount", 0, 100),
            _bounded(threads, "threads", 0, _INT32_MAX, " (0: as many as useful)"),
            order.lower())


def _check_image(array: object, name: str) -> None:
    if not isinstance(array, np.ndarray):
        raise TypeError(f"{name} must be a numpy array, not {type(array).__name__}")
    if array.dtype != np.uint8:
        raise TypeError(f"{name} must have dtype uint8, not {array.dtype}")
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"{name} must have shape (height, width, 3 or 4), not {array.shape}")


def _direct(array: Pixels) -> bool:
    """True when the library can take the array's memory as it is: adjacent
    channels, adjacent pixels, rows a positive stride apart."""
    height, width, channels = array.shape
    return bool(
        array.strides[2] == 1
        and array.strides[1] == channels
        and array.strides[0] >= width * channels
    )


def _same_image(a: Pixels, b: Pixels) -> bool:
    return bool(
        a.__array_interface__["data"][0] == b.__array_interface__["data"][0]
        and a.strides == b.strides
    )


def _tone_into(src: Pixels, dst: Pixels, layout: int, preset: int, amount: int,
               threads: int) -> None:
    """Converts src into dst (in place when they are the same image), through
    contiguous copies where the library cannot take an array as it is."""
    in_place = _same_image(src, dst)
    if not _direct(src):
        src = np.ascontiguousarray(src)
        if in_place:
            _sepia.tone_into(src, src, layout, preset, amount, threads)
            dst[...] = src
            return
    if _direct(dst):
        _sepia.tone_into(src, src if in_place else dst, layout, preset, amount, threads)
    else:
        toned = np.ascontiguousarray(dst) if dst.shape[2] == 4 else np.empty(dst.shape, np.uint8)
        _sepia.tone_into(src, toned, layout, preset, amount, threads)
        dst[...] = toned


def _tone_array(array: Pixels, preset: Preset, amount: int, out: Optional[Pixels],
                threads: int, order: str) -> Pixels:
    _check_image(array, "array")
    index, amount, threads, order = check_options(preset, amount, threads, order)
    layout = _LAYOUTS[(order, array.shape[2])]

    if out is None:
        out = np.empty(array.shape, np.uint8)
    _check_image(out, "out")
    if out.shape != array.shape:
        raise ValueError(f"out must have the shape of array, {array.shape}, not {out.shape}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    src = array
    if not _same_image(array, out):
        if np.may_share_memory(array, out):
            # A source sharing memory with out is read before any of out is
            # written.
            np.copyto(out, array)
            src = out
        elif array.shape[2] == 4:
            # Alpha comes from the source, in the same pass.
            layout |= _sepia.FOURTH_FROM_SOURCE
    if out.size:
        _tone_into(src, out, layout, index, amount, threads)
    return out


@overload
def tone(array: Pixels, preset: Preset, amount: int = 100, out: Optional[Pixels] = None,
         threads: int = 0, order: str = "rgb") -> Pixels: ...
@overload
def tone(array: Image.Image, preset: Preset, amount: int = 100, out: None = None,
         threads: int = 0, order: str = "rgb") -> Image.Image: ...


def tone(array: Union[Pixels, Image.Image], preset: Preset, amount: int = 100,
         out: Optional[Pixels] = None, threads: int = 0,
         order: str = "rgb") -> Union[Pixels, Image.Image]:
    """Tones a uint8 array of shape (h, w, 3) or (h, w, 4), any strides, or
    a Pillow image (as tone_image does).

    preset: index into presets(), or a label in any case ("cyanotype 2").
    amount: strength 0 to 100; each colour byte becomes
    (t * amount + s * (100 - amount) + 50) // 100 from the toned byte t and
    the source byte s. order: "rgb" (Pillow, imageio) or "bgr" (OpenCV). A
    fourth channel is alpha and is kept. threads: at most this many threads,
    0 lets the library decide.

    Returns a new array, or writes `out` (same shape, uint8; may be `array`
    itself for in place) and returns it. For a Pillow image, returns a new
    image; out and order are for arrays only.
    """
    if _pillow.is_image(array):
        if out is not None or not (isinstance(order, str) and order.lower() == "rgb"):
            raise TypeError("out and order are for arrays; a Pillow image gives a new image")
        return tone_image(array, preset, amount=amount, threads=threads)
    return _tone_array(array, preset, amount, out, threads, order)


def tone_image(image: Image.Image, preset: Preset, amount: int = 100,
               threads: int = 0) -> Image.Image:
    """Tones a Pillow image and returns a new one, RGB, or RGBA with the
    alpha kept when the image has transparency, carrying the image's info
    (ICC profile, EXIF, dpi...) as Image.convert does.

    Grey, palette, RGB, YCbCr and HSV images of 8 bits are converted to
    RGB(A) by Pillow; 16-bit grey ("I;16", "I;16B", "I") is reduced to 8 bits with
    rounding, as the `sepia` tool reads 16-bit files. CMYK and LAB images,
    whose RGB depends on a colour profile that Image.convert does not apply,
    are refused with a ValueError, as the tool refuses them; so is any other
    mode (float "F" and the rare raw modes), naming it.
    """
    if not _pillow.is_image(image):
        raise TypeError(f"image must be a PIL.Image.Image, not {type(image).__name__}")
    index, amount, threads, _ = check_options(preset, amount, threads)
    pixels, mode = _pillow.rgb_pixels(image)
    toned = _tone_array(pixels, index, amount, pixels if pixels.flags.writeable else None,
                        threads, "rgb")
    return _pillow.new_image(toned, mode, image.info)
