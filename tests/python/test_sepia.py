"""The sepia module: the engine's bytes for every colour and preset, any
strides, out= and in place, alpha, the GIL, presets by label and every
error."""

import os
import subprocess

import numpy as np
import pytest

import sepia
from gil import python_ran_during

SIDE = 4096  # SIDE * SIDE: every 24-bit colour once

LABELS = ["Sepia 1", "Sepia 2", "Sepia 3", "Sepia 4", "Sepia 5", "Sepia 6",
          "Cyanotype 1", "Cyanotype 2", "Cyanotype 3", "Cyanotype 4", "Cyanotype 5"]


@pytest.fixture(scope="module")
def all_colours():
    """RGB array whose pixel c (row-major) has colour c: red c >> 16,
    green (c >> 8) & 255, blue c & 255."""
    c = np.arange(SIDE * SIDE, dtype=np.uint32).reshape(SIDE, SIDE)
    return np.stack([c >> 16, (c >> 8) & 255, c & 255], axis=-1).astype(np.uint8)


def engine_rgb(preset):
    """The engine's bytes for every colour, in RGB order."""
    out = subprocess.run([os.environ["SEPIA_ENGINE_BYTES"], str(preset)],
                         check=True, stdout=subprocess.PIPE).stdout
    bgrx = np.frombuffer(out, np.uint8).reshape(SIDE, SIDE, 4)
    return bgrx[..., 2::-1]


def assert_same(got, want):
    """Equal shapes and bytes; names the first differing element. (Much
    faster than numpy.testing on arrays of every colour.)"""
    assert got.shape == want.shape
    if not np.array_equal(got, want):
        at = tuple(int(i) for i in np.argwhere(got != want)[0])
        raise AssertionError(f"first difference at {at}: {got[at]} for {want[at]}")


def blend(toned, source, amount):
    return ((toned.astype(np.int32) * amount + source.astype(np.int32) * (100 - amount) + 50)
            // 100).astype(np.uint8)


def photo(height=301, width=203, channels=3, seed=7):
    return np.random.default_rng(seed).integers(0, 256, (height, width, channels), np.uint8)


@pytest.fixture(scope="module")
def all_colours_alpha(all_colours):
    alpha = (np.arange(SIDE * SIDE, dtype=np.uint32) * 131 % 251).astype(np.uint8)
    return np.dstack([all_colours, alpha.reshape(SIDE, SIDE)])


@pytest.mark.parametrize("preset", range(11))
def test_every_colour_gives_the_engine_bytes(all_colours, all_colours_alpha, preset):
    expected = engine_rgb(preset)
    assert_same(sepia.tone(all_colours, preset), expected)
    # OpenCV's order, and an alpha channel that stays as it was.
    bgr = np.ascontiguousarray(all_colours[..., ::-1])
    assert_same(sepia.tone(bgr, preset, order="bgr"), expected[..., ::-1])
    toned = sepia.tone(all_colours_alpha, preset)
    assert_same(toned[..., :3], expected)
    assert_same(toned[..., 3], all_colours_alpha[..., 3])
    # Every amount is the formula on the toned and the source bytes.
    amount = (0, 1, 37, 50, 99)[preset % 5]
    assert_same(sepia.tone(all_colours, preset, amount=amount),
                blend(expected, all_colours, amount))


@pytest.mark.parametrize("view", [
    lambda a: a[::2, ::3],          # strided rows and pixels
    lambda a: a.transpose(1, 0, 2),  # columns as rows
    lambda a: a[::-1, ::-1],        # negative strides
    lambda a: a[..., ::-1],         # channels reversed
    lambda a: a[5:-7, 3:-4],        # rows with gaps
    lambda a: np.asfortranarray(a),
])
@pytest.mark.parametrize("channels", [3, 4])
def test_views_give_the_bytes_of_their_contiguous_copy(view, channels):
    image = photo(channels=channels)
    v = view(image)
    expected = sepia.tone(np.ascontiguousarray(v), 4, amount=66)
    np.testing.assert_array_equal(sepia.tone(v, 4, amount=66), expected)
    # Written into a view of another array, and in place on a view.
    target = np.zeros_like(image)
    out = view(target)
    assert sepia.tone(v, 4, amount=66, out=out) is out
    np.testing.assert_array_equal(out, expected)
    before = image.copy()
    sepia.tone(v, 4, amount=66, out=v)
    np.testing.assert_array_equal(v, expected)
    outside = np.ones(image.shape, bool)  # the bytes outside the view stay
    view(outside)[...] = False
    np.testing.assert_array_equal(image[outside], before[outside])


def test_in_place_and_out():
    image = photo(channels=4)
    expected = sepia.tone(image, 8, amount=45)
    out = np.full_like(image, 17)
    assert sepia.tone(image, 8, amount=45, out=out) is out
    np.testing.assert_array_equal(out, expected)  # alpha from the input, not out's 17
    same = image.copy()
    assert sepia.tone(same, 8, amount=45, out=same) is same
    np.testing.assert_array_equal(same, expected)
    # A source that overlaps out without being it is read before out is written.
    buffer = photo(400, 203, 3)
    source = buffer[:300]
    expected = sepia.tone(source.copy(), 1)
    sepia.tone(source, 1, out=buffer[100:])
    np.testing.assert_array_equal(buffer[100:], expected)
    # A read-only source is fine.
    frozen = photo()
    frozen.flags.writeable = False
    np.testing.assert_array_equal(sepia.tone(frozen, 2), sepia.tone(frozen.copy(), 2))


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 4), (0, 0, 3)])
def test_empty_arrays(shape):
    empty = np.zeros(shape, np.uint8)
    assert sepia.tone(empty, 0).shape == shape
    assert sepia.tone(empty, 0, out=np.zeros(shape, np.uint8)).shape == shape


def test_threads_do_not_change_bytes():
    image = photo(1500, 1200)
    one = sepia.tone(image, 6, threads=1)
    for threads in (0, 2, 7, 100):
        np.testing.assert_array_equal(sepia.tone(image, 6, threads=threads), one)


def test_the_gil_is_released_while_converting():
    image = photo(6000, 8000, channels=4, seed=1)
    assert python_ran_during(lambda: sepia.tone(image, 0, out=image, threads=1))


def test_presets():
    assert sepia.presets() == LABELS
    assert sepia.__version__.count(".") == 2


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((photo().astype(np.uint16), 0), {}, TypeError, "dtype uint8"),
    ((photo().tolist(), 0), {}, TypeError, "numpy array"),
    ((photo()[..., 0], 0), {}, ValueError, "shape"),
    ((photo()[..., :2], 0), {}, ValueError, "shape"),
    ((np.zeros((2, 2, 3, 1), np.uint8), 0), {}, ValueError, "shape"),
    ((photo(), 11), {}, ValueError, "preset"),
    ((photo(), -1), {}, ValueError, "preset"),
    ((photo(), 1.0), {}, TypeError, "preset"),
    ((photo(), None), {}, TypeError, "preset"),
    ((photo(), True), {}, TypeError, "preset"),
    ((photo(), "Sepia 7"), {}, ValueError, "unknown preset 'Sepia 7'; the presets are Sepia 1,"),
    ((photo(), "11"), {}, ValueError, "preset"),
    ((photo(), ""), {}, ValueError, "unknown preset"),
    ((photo(), 0), {"amount": 101}, ValueError, "amount"),
    ((photo(), 0), {"amount": -1}, ValueError, "amount"),
    ((photo(), 0), {"amount": 50.5}, TypeError, "amount"),
    ((photo(), 0), {"threads": -1}, ValueError, "threads"),
    ((photo(), 0), {"threads": 2**31}, ValueError, "^threads must be 0 to 2147483647"),
    ((photo(), 0), {"threads": 2**64}, ValueError, "^threads must be 0 to 2147483647"),
    ((photo(), 0), {"order": "grb"}, ValueError, "order"),
    ((photo(), 0), {"order": None}, ValueError, "order"),
    ((photo(), 0), {"out": np.zeros((301, 203, 4), np.uint8)}, ValueError, "out"),
    ((photo(), 0), {"out": np.zeros((300, 203, 3), np.uint8)}, ValueError, "out"),
    ((photo(), 0), {"out": np.zeros((301, 203, 3), np.int16)}, TypeError, "out"),
    ((photo(), 0), {"out": [[[0, 0, 0]]]}, TypeError, "out"),
])
def test_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message) as raised:
        sepia.tone(*args, **kwargs)
    assert len(str(raised.value)) < 200


@pytest.mark.parametrize("label, index", [
    ("Sepia 1", 0), ("cyanotype 2", 7), (" SEPIA 3\t", 2), ("CyAnOtYpE 5", 10),
    ("8", 8), ("010", 10), (9, 9),
])
def test_presets_by_label_in_any_case(label, index):
    image = photo(20, 30)
    np.testing.assert_array_equal(sepia.tone(image, label), sepia.tone(image, index))


def test_read_only_out_is_refused():
    out = np.zeros((301, 203, 3), np.uint8)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        sepia.tone(photo(), 0, out=out)


def test_order_bgr_is_the_reversed_rgb():
    image = photo(channels=4)
    bgra = np.ascontiguousarray(image[..., [2, 1, 0, 3]])
    toned = sepia.tone(bgra, 9, amount=80, order="BGR")
    np.testing.assert_array_equal(toned[..., [2, 1, 0, 3]], sepia.tone(image, 9, amount=80))
