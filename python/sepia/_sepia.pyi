# The compiled part of the sepia package (python/sepia_module.cc).
import numpy as np
import numpy.typing as npt

__version__: str
RGBA: int
BGRA: int
RGB: int
BGR: int
FOURTH_FROM_SOURCE: int

def tone_into(src: npt.NDArray[np.uint8], dst: npt.NDArray[np.uint8], layout: int,
              preset: int, amount: int, threads: int) -> None: ...
def presets() -> list[str]: ...
