from os import PathLike
from typing import Callable, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import dask as dask

Progress = Callable[[float], Optional[bool]]
Cells = Union[npt.ArrayLike, Sequence[Tuple[int, int]]]
Path = Union[str, PathLike[str]]

class Cancelled(RuntimeError): ...

def version() -> str: ...
def program() -> str: ...
def viewshed(
    dem: np.ndarray,
    observer: Tuple[int, int],
    *,
    method: str = "los",
    pixel_size: Union[float, Tuple[float, float]] = (1.0, 1.0),
    observer_height: float = 2.0,
    target_height: float = 0.0,
    curvature: float = 0.85714,
    max_distance: Optional[float] = None,
    mode: str = "visibility",
    nodata: Optional[float] = None,
    threads: int = 0,
    progress: Optional[Progress] = None,
    min_distance: float = 0.0,
    start_angle: float = 0.0,
    end_angle: float = 0.0,
    low_pitch: float = -90.0,
    high_pitch: float = 90.0,
    nodata_value: int = 0,
) -> np.ndarray: ...
def cumulative(
    dem: np.ndarray,
    observers: Cells,
    *,
    method: str = "los",
    pixel_size: Union[float, Tuple[float, float]] = (1.0, 1.0),
    observer_height: float = 2.0,
    heights: Optional[npt.ArrayLike] = None,
    target_height: float = 0.0,
    curvature: float = 0.85714,
    max_distance: Optional[float] = None,
    radii: Optional[npt.ArrayLike] = None,
    share: bool = False,
    nodata: Optional[float] = None,
    threads: int = 0,
    progress: Optional[Progress] = None,
    min_distance: float = 0.0,
    start_angle: float = 0.0,
    end_angle: float = 0.0,
    low_pitch: float = -90.0,
    high_pitch: float = 90.0,
) -> np.ndarray: ...
def view_file(input: Path, output: Path, **options: object) -> None: ...
def cumulative_file(input: Path, output: Path, **options: object) -> None: ...
