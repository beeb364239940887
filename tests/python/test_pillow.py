"""Pillow images: every mode gives the `sepia` tool's bytes on the same
pixels, or is refused as the tool refuses it; the image's info is kept."""

import os
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import sepia

HEIGHT, WIDTH = 23, 37


def photo(channels):
    return np.random.default_rng(channels).integers(0, 256, (HEIGHT, WIDTH, channels), np.uint8)


def grey16():
    """A 16-bit gradient over the whole range, as "I;16"."""
    return Image.fromarray(np.linspace(0, 65535, HEIGHT * WIDTH).astype(np.uint16)
                           .reshape(HEIGHT, WIDTH))


def palette(transparency=None):
    image = Image.fromarray(photo(3)).quantize(16)
    if transparency is not None:
        image.info["transparency"] = transparency
    return image


def big_endian16():
    samples = np.asarray(grey16()).astype(">u2")
    return Image.frombuffer("I;16B", (WIDTH, HEIGHT), samples.tobytes(), "raw", "I;16B", 0, 1)


# name, the image, and the file the tool is given: the image saved as it is
# (".png", ".tif"), or as Pillow converts it ("RGB", "RGBA").
MODES = [
    ("1", lambda: Image.fromarray(photo(1)[..., 0] > 127), ".png"),
    ("L", lambda: Image.fromarray(photo(1)[..., 0]), ".png"),
    ("LA", lambda: Image.fromarray(photo(2)), ".png"),
    ("P", palette, ".png"),
    ("P with a transparent index", lambda: palette(transparency=3), ".png"),
    ("P with an RGBA palette", lambda: Image.fromarray(photo(4)).quantize(16), ".png"),
    ("PA", lambda: palette().convert("PA"), "RGBA"),
    ("RGB", lambda: Image.fromarray(photo(3)), ".png"),
    ("RGBA", lambda: Image.fromarray(photo(4)), ".png"),
    ("RGB with a transparent colour", lambda: transparent_rgb(), ".png"),
    ("I;16", grey16, ".png"),
    ("I", lambda: grey16().convert("I"), ".png"),
    ("I;16B", big_endian16, ".tif"),
    ("YCbCr", lambda: Image.fromarray(photo(3)).convert("YCbCr"), "RGB"),
    ("HSV", lambda: Image.fromarray(photo(3)).convert("HSV"), "RGB"),
]


def transparent_rgb():
    image = Image.fromarray(photo(3))
    image.info["transparency"] = tuple(int(v) for v in photo(3)[4, 5])
    return image


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory() as name:
        yield Path(name)


def sepia_tool(folder, image, given, *options):
    """The tool's output on the image saved as `given` says, as an array."""
    source = folder / ("in" + (given if given.startswith(".") else ".png"))
    (image if given.startswith(".") else image.convert(given)).save(source)
    target = folder / "out.png"
    subprocess.run([os.environ["SEPIA_CLI"], *options, str(source), "-o", str(target)],
                   check=True, stdout=subprocess.DEVNULL)
    with Image.open(target) as out:
        return out.mode, np.asarray(out)


@pytest.mark.parametrize("name, make, given", MODES, ids=[m[0] for m in MODES])
def test_each_mode_gives_the_tool_bytes(folder, name, make, given):
    image = make()
    toned = sepia.tone_image(image, "Cyanotype 2", amount=83)
    mode, expected = sepia_tool(folder, image, given, "-p", "7", "--amount", "83")
    # The tool writes grey-looking RGB as RGB and keeps alpha as Pillow does.
    assert toned.mode == mode, (toned.mode, mode)
    np.testing.assert_array_equal(np.asarray(toned), expected)


@pytest.mark.parametrize("mode", ["CMYK", "LAB"])
def test_modes_needing_a_colour_profile_are_refused(folder, mode):
    image = Image.fromarray(photo(3)).convert(mode) if mode == "CMYK" else Image.new(mode, (4, 4))
    with pytest.raises(ValueError, match=f"{mode} image.*colour profile"):
        sepia.tone_image(image, 0)
    source = folder / "in.tif"
    image.save(source)
    tool = subprocess.run([os.environ["SEPIA_CLI"], str(source), "-o", str(folder / "out.png")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    assert tool.returncode == 1 and mode.lower() in tool.stderr.lower(), tool.stderr
    assert not (folder / "out.png").exists()


def test_other_modes_are_refused_with_the_mode_named():
    with pytest.raises(ValueError, match='"F" image'):
        sepia.tone_image(Image.new("F", (3, 2)), 0)


def test_sixteen_bit_grey_is_reduced_not_clipped():
    # Rounded to the nearest of 255 steps: a gradient keeps its spread.
    toned = np.asarray(sepia.tone_image(grey16(), 0, amount=0))
    assert toned[0, 0, 0] == 0 and toned[-1, -1, 0] == 255
    assert np.unique(toned[..., 0]).size == 256


def test_info_is_kept():
    image = Image.fromarray(photo(3))
    info = {"icc_profile": b"profile bytes", "exif": b"Exif\0\0MM\0*", "dpi": (300, 300)}
    image.info.update(info)
    toned = sepia.tone_image(image, 4)
    assert toned.info == info
    # What Image.convert drops with the colour key, toning drops too: alpha holds it.
    keyed = transparent_rgb()
    keyed.info.update(info)
    assert sepia.tone_image(keyed, 4).info == info
    assert "transparency" in keyed.info


def test_tone_takes_images():
    image = Image.fromarray(photo(4))
    toned = sepia.tone(image, "sepia 3", threads=2)
    assert isinstance(toned, Image.Image) and toned.mode == "RGBA"
    np.testing.assert_array_equal(np.asarray(toned), sepia.tone(photo(4), 2))
    with pytest.raises(TypeError, match="out and order are for arrays"):
        sepia.tone(image, 0, out=photo(4))
    with pytest.raises(TypeError, match="PIL"):
        sepia.tone_image(photo(3), 0)
