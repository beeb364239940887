"""Helpers the editor tests share: the generated test image, the sepia
tool's expected bytes and a byte comparison that names the first difference."""
import random
import struct
import subprocess

from PIL import Image

PRESETS = range(11)
AMOUNTS = (100, 37)


def write_test_image(path, width=96, height=64):
    """An RGBA image of random colours and alphas, with fully transparent and
    fully opaque rows, so that colour kept under alpha 0 shows."""
    rng = random.Random(17)
    pixels = bytearray(rng.randrange(256) for _ in range(width * height * 4))
    for x in range(width):
        pixels[4 * x + 3] = 0                              # row 0: transparent
        pixels[4 * (width + x) + 3] = 255                  # row 1: opaque
    Image.frombytes("RGBA", (width, height), bytes(pixels)).save(path)


def expected(sepia, inputs, out_dir, preset, amount):
    """The sepia tool's output of each input, in out_dir under its name."""
    out_dir.mkdir(parents=True, exist_ok=True)
    run = subprocess.run([sepia, "-p", str(preset), "--amount", str(amount), "--out-dir",
                          str(out_dir), *map(str, inputs)], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"sepia exited {run.returncode}: {run.stderr.strip()}")


def rgba(path):
    """The mode, size and RGBA bytes of an image file or a GIMP pattern."""
    if path.suffix == ".pat":
        return read_pattern(path)
    image = Image.open(path)
    return image.mode, image.size, image.convert("RGBA").tobytes()


def read_pattern(path):
    """A GIMP pattern (.pat): big-endian header size, version 1, width,
    height, bytes per pixel and "GPAT", the name, then the pixels."""
    data = path.read_bytes()
    header, version, width, height, depth = struct.unpack(">5I", data[:20])
    if version != 1 or data[20:24] != b"GPAT" or depth not in (3, 4):
        raise ValueError(f"{path.name}: not an RGB(A) pattern of version 1")
    mode = "RGBA" if depth == 4 else "RGB"
    image = Image.frombytes(mode, (width, height), data[header:header + width * height * depth])
    return mode, image.size, image.convert("RGBA").tobytes()


def difference(actual, wanted, label):
    """None when the two RGBA images are equal, else what differs first."""
    mode_a, size_a, bytes_a = actual
    mode_w, size_w, bytes_w = wanted
    if (mode_a, size_a) != (mode_w, size_w):
        return f"{label}: {mode_a} {size_a}, expected {mode_w} {size_w}"
    for i, (a, w) in enumerate(zip(bytes_a, bytes_w)):
        if a != w:
            pixel = i // 4
            x, y = pixel % size_a[0], pixel // size_a[0]
            got = tuple(bytes_a[4 * pixel:4 * pixel + 4])
            want = tuple(bytes_w[4 * pixel:4 * pixel + 4])
            return f"{label}: pixel ({x}, {y}) is {got}, expected {want}"
    return None
