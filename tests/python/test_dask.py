"""sepia.dask.tone_array: a Dask array toned chunk by chunk gives the bytes of
the whole array toned at once, whatever the chunks."""

import dask.array as da
import numpy as np
import pytest

import sepia
import sepia.dask


def photo(channels):
    return np.random.default_rng(channels).integers(0, 256, (301, 203, channels), np.uint8)


@pytest.mark.parametrize("channels, chunks", [
    (3, (64, 50, 3)),   # borders inside rows and columns
    (4, (301, 203, 4)),  # one chunk
    (3, (17, 203, 1)),  # channels split: put back in one chunk
])
def test_chunks_give_the_whole_array_bytes(channels, chunks):
    image = photo(channels)
    lazy = sepia.dask.tone_array(da.from_array(image, chunks=chunks), "cyanotype 4", amount=70)
    assert lazy.dtype == np.uint8 and lazy.shape == image.shape
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"),
                                  sepia.tone(image, 9, amount=70))
    swap = [2, 1, 0, 3][:channels]  # RGB(A) <-> BGR(A)
    bgr = sepia.dask.tone_array(da.from_array(image[..., swap], chunks=chunks), 9,
                                amount=70, order="bgr")
    np.testing.assert_array_equal(bgr.compute()[..., swap], sepia.tone(image, 9, amount=70))


@pytest.mark.parametrize("array, kwargs, error, message", [
    (da.zeros((4, 4, 3), dtype=np.uint8), {"preset": "sepia 9"}, ValueError, "unknown preset"),
    (da.zeros((4, 4, 3), dtype=np.uint8), {"preset": 0, "amount": 101}, ValueError, "amount"),
    (da.zeros((4, 4, 3), dtype=np.uint8), {"preset": 0, "threads": 2**40}, ValueError, "threads"),
    (da.zeros((4, 4, 3), dtype=np.uint16), {"preset": 0}, TypeError, "uint8"),
    (da.zeros((4, 4), dtype=np.uint8), {"preset": 0}, ValueError, "shape"),
    (np.zeros((4, 4, 3), np.uint8), {"preset": 0}, TypeError, "dask"),
])
def test_arguments_are_checked_before_computing(array, kwargs, error, message):
    with pytest.raises(error, match=message):
        sepia.dask.tone_array(array, **kwargs)
