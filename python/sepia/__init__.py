"""Exact sepia and cyanotype toning of numpy arrays and Pillow images.

The same bytes as the Sepia plug-in module and the `sepia` tool, for every
preset, with the work done by libsepia outside the GIL.
"""

import numbers

import numpy as np

from . import _sepia

__all__ = ["tone", "tone_image", "presets"]
__version__ = _sepia.__version__

_LAYOUTS = {
    ("rgb", 3): _sepia.RGB,
    ("rgb", 4): _sepia.RGBA,
    ("bgr", 3): _sepia.BGR,
    ("bgr", 4): _sepia.BGRA,
}


def presets():
    """The preset labels, by index: "Sepia 1" ... "Cyanotype 5"."""
    return _sepia.presets()


def _integer(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    return int(value)


def _check_image(array, name):
    if not isinstance(array, np.ndarray):
        raise TypeError(f"{name} must be a numpy array, not {type(array).__name__}")
    if array.dtype != np.uint8:
        raise TypeError(f"{name} must have dtype uint8, not {array.dtype}")
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"{name} must have shape (height, width, 3 or 4), not {array.shape}")


def _direct(array):
    """True when the library can take the array's memory as it is: adjacent
    channels, adjacent pixels, rows a positive stride apart."""
    height, width, channels = array.shape
    return (
        array.strides[2] == 1
        and array.strides[1] == channels
        and array.strides[0] >= width * channels
    )


def _same_image(a, b):
    return (
        a.__array_interface__["data"][0] == b.__array_interface__["data"][0]
        and a.strides == b.strides
    )


def _tone_into(src, dst, layout, preset, amount, threads):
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


def tone(array, preset, amount=100, out=None, threads=0, order="rgb"):
    """Tones a uint8 array of shape (h, w, 3) or (h, w, 4), any strides.

    preset: index into presets(). amount: strength 0 to 100; each colour
    byte becomes (t * amount + s * (100 - amount) + 50) // 100 from the toned
    byte t and the source byte s. order: "rgb" (Pillow, imageio) or "bgr"
    (OpenCV). A fourth channel is alpha and is kept. threads: at most this
    many threads, 0 lets the library decide.

    Returns a new array, or writes `out` (same shape, uint8; may be `array`
    itself for in place) and returns it.
    """
    _check_image(array, "array")
    preset = _integer(preset, "preset")
    if not 0 <= preset < len(presets()):
        raise ValueError(f"preset must be 0 to {len(presets()) - 1}, not {preset}")
    amount = _integer(amount, "amount")
    if not 0 <= amount <= 100:
        raise ValueError(f"amount must be 0 to 100, not {amount}")
    threads = _integer(threads, "threads")
    if threads < 0:
        raise ValueError(f"threads must be 0 or more, not {threads}")
    if not isinstance(order, str) or order.lower() not in ("rgb", "bgr"):
        raise ValueError(f'order must be "rgb" or "bgr", not {order!r}')
    layout = _LAYOUTS[(order.lower(), array.shape[2])]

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
        _tone_into(src, out, layout, preset, amount, threads)
    return out


def tone_image(image, preset, amount=100, threads=0):
    """Tones a Pillow image and returns a new one: RGB, or RGBA with the
    alpha kept when the image has transparency. Needs Pillow."""
    from PIL import Image

    if not isinstance(image, Image.Image):
        raise TypeError(f"image must be a PIL.Image.Image, not {type(image).__name__}")
    has_alpha = image.mode in ("RGBA", "LA", "PA", "La", "RGBa") or (
        image.mode == "P" and "transparency" in image.info
    )
    mode = "RGBA" if has_alpha else "RGB"
    pixels = np.asarray(image if image.mode == mode else image.convert(mode))
    return Image.fromarray(tone(pixels, preset, amount=amount, threads=threads), mode)
