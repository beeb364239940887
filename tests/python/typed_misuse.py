"""Misuse that mypy --strict must report, one error per line marked
"error:": the annotations are not all Any."""

import numpy as np
import numpy.typing as npt

import sepia


def wrong_preset(pixels: npt.NDArray[np.uint8]) -> None:
    sepia.tone(pixels, 1.5)  # error: a float preset


label: int = sepia.presets()[0]  # error: labels are str
