from os import PathLike
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

def describe(path: str, band: int = 1) -> Dict[str, Any]: ...
def plan(
    desc: Dict[str, Any], cells: np.ndarray, radii: Optional[np.ndarray], method: str, batch: int
) -> List[Tuple[np.ndarray, Tuple[int, int, int, int]]]: ...
def cumulative(
    path: Union[str, PathLike[str]],
    observers: Union[npt.ArrayLike, Sequence[Tuple[int, int]]],
    *,
    client: Any = None,
    batch: Optional[int] = None,
    output: Union[str, PathLike[str], None] = None,
    method: str = "los",
    band: int = 1,
    observer_height: float = 2.0,
    heights: Optional[npt.ArrayLike] = None,
    target_height: float = 0.0,
    curvature: float = 0.85714,
    max_distance: Optional[float] = None,
    radii: Optional[npt.ArrayLike] = None,
    share: bool = False,
    threads: int = 0,
    retries: int = 0,
    overwrite: bool = False,
    progress: Optional[Callable[[float], Optional[bool]]] = None,
    min_distance: float = 0.0,
    start_angle: float = 0.0,
    end_angle: float = 0.0,
    low_pitch: float = -90.0,
    high_pitch: float = 90.0,
) -> np.ndarray: ...
