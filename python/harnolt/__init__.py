"""harnolt: terrain visibility over numpy arrays and raster files.

    viewshed(dem, observer, ...)        one observer's viewshed of a 2-D array
    cumulative(dem, observers, ...)     how many observers see each cell
    view_file(input, output, ...)       `harnolt view` on files
    cumulative_file(input, output, ...) `harnolt cumulative` on files
    harnolt.dask.cumulative(path, ...)  many observers spread over a Dask cluster

The computations run with the GIL released; progress(share) is called in
the calling thread and may raise or return False to stop; Ctrl-C stops a
run within a fraction of a second. Wrong input raises ValueError.
"""

from __future__ import annotations

import math
import numbers
import os
import re
import shutil
import signal
import subprocess

import numpy as np

from . import _core

__all__ = ["viewshed", "cumulative", "view_file", "cumulative_file", "Cancelled", "version", "program"]

Cancelled = _core.Cancelled
Cancelled.__doc__ = "The computation was stopped by its progress callback before it was done."

_METHODS = ("los", "walk")
_MODES = ("visibility", "ground", "dem", "angle")
# The limits of the view (line of sight only) and their defaults (no limit).
_LIMITS = {"min_distance": 0.0, "start_angle": 0.0, "end_angle": 0.0, "low_pitch": -90.0, "high_pitch": 90.0}


def version() -> str:
    """The engine's version, "MAJOR.MINOR"."""
    return _core.version()


# ---------------------------------------------------------------------------
# Checks of the keyword arguments, each failing with one clear message.


def _number(name, value, *, low=None, above=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a number, not {value!r}")
    v = float(value)
    if not math.isfinite(v):
        raise ValueError(f"{name} must be a finite number, not {value!r}")
    if low is not None and v < low:
        raise ValueError(f"{name} must be {low:g} or more, not {value!r}")
    if above is not None and not v > above:
        raise ValueError(f"{name} must be more than {above:g}, not {value!r}")
    return v


def _whole(name, value, *, low=None, high=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    v = int(value)
    if (low is not None and v < low) or (high is not None and v > high):
        span = f"from {low} to {high}" if high is not None else f"{low} or more"
        raise ValueError(f"{name} must be {span}, not {value!r}")
    return v


def _choice(name, value, choices):
    if not isinstance(value, str) or value.lower() not in choices:
        raise ValueError(f"{name} must be one of {', '.join(repr(c) for c in choices)}, not {value!r}")
    return value.lower()


def _pixel_size(value):
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        value = (value, value)
    try:
        width, height = value
    except (TypeError, ValueError):
        raise ValueError(f"pixel_size must be a number or a pair (width, height), not {value!r}") from None
    return (_number("pixel_size's width", width, above=0), _number("pixel_size's height", height, above=0))


def _settings(method, mode, pixel_size, observer_height, target_height, curvature, max_distance, nodata, threads,
              limits, *, allow_nodata_value=True):
    method = _choice("method", method, _METHODS)
    mode = _choice("mode", mode, _MODES)
    width, height = _pixel_size(pixel_size)
    unknown = sorted(set(limits) - set(_LIMITS) - ({"nodata_value"} if allow_nodata_value else set()))
    if unknown:
        raise TypeError(f"unexpected keyword argument {unknown[0]!r} (the limits are "
                        f"{', '.join(_LIMITS)}{', and nodata_value' if allow_nodata_value else ''})")
    s = {
        "method": method,
        "mode": mode,
        "pixel_width": width,
        "pixel_height": height,
        "observer_height": _number("observer_height", observer_height, low=0),
        "target_height": _number("target_height", target_height, low=0),
        "curvature": _number("curvature", curvature),
        "max_distance": 0.0 if max_distance is None else _number("max_distance", max_distance, low=0),
        "threads": _whole("threads", threads, low=0),
        "nodata": None if nodata is None else _number_or_nan("nodata", nodata),
        "scale": 1.0,
        "offset": 0.0,
        "nodata_value": _whole("nodata_value", limits.get("nodata_value", 0), low=0, high=255),
    }
    for name, default in _LIMITS.items():
        s[name] = _number(name, limits.get(name, default))
    if not s["min_distance"] >= 0:
        raise ValueError(f"min_distance must be 0 or more, not {limits['min_distance']!r}")
    for name in ("low_pitch", "high_pitch"):
        if not -90 <= s[name] <= 90:
            raise ValueError(f"{name} must lie between -90 and 90 degrees, not {limits[name]!r}")
    if s["low_pitch"] > s["high_pitch"]:
        raise ValueError(f"low_pitch ({s['low_pitch']:g}) must not be above high_pitch ({s['high_pitch']:g})")
    if method == "walk":
        given = [n for n in _LIMITS if n in limits and limits[n] != _LIMITS[n]]
        if max_distance:
            given.insert(0, "max_distance")
        if given:
            raise ValueError(f"{given[0]} applies to method='los' only; the walk has no limits of the view")
        if mode != "visibility":
            raise ValueError(f"mode={mode!r} applies to method='los' only; the walk gives visibility")
    return s


def _number_or_nan(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a number, not {value!r}")
    return float(value)


def _progress(progress):
    if progress is not None and not callable(progress):
        raise ValueError(f"progress must be a callable taking the share done, or None, not {progress!r}")
    return progress


def _observer(observer):
    try:
        row, col = observer
    except (TypeError, ValueError):
        raise ValueError(f"observer must be a pair (row, col) of whole numbers, not {observer!r}") from None
    return (_whole("observer's row", row), _whole("observer's column", col))


def _dem(dem):
    if not isinstance(dem, np.ndarray):
        raise ValueError(f"dem must be a 2-D numpy array, not {type(dem).__name__}")
    return dem


# ---------------------------------------------------------------------------
# The engine.


def viewshed(dem, observer, *, method="los", pixel_size=(1.0, 1.0), observer_height=2.0, target_height=0.0,
             curvature=0.85714, max_distance=None, mode="visibility", nodata=None, threads=0, progress=None,
             **limits):
    """Which cells of the terrain DEM are visible from one observation cell.

    Returns a new array of DEM's shape: for mode "visibility" uint8, 1 for
    the visible cells and 0 for the others (out of range 0; nodata 0 unless
    nodata_value= is given); for the other modes float32, NaN where a cell is
    nodata or out of range (and, for "angle", hidden).

    dem                     a 2-D numpy array of uint16, int16, int32, float32
                            or float64 elevations, any strides; NaN is nodata
    observer                the observation cell (row, col), from 0

    Method:
      method="los"|"walk"   default "los"
        walk  the dialogue's computation. From the observation cell a sight
              line is walked toward every cell off the observer's row and
              column, one cell a step along the longer axis. It starts at the
              observer's elevation and changes at every step by the elevation
              difference to the target over their distance in cells; every
              cell not above it is visible, and the first cell above it ends
              the walk. Elevations are integers: floating-point cells are
              rounded to the nearest one. Heights, curvature, limits and
              pixel size play no part.
        los   a line of sight between cell centres. The eye is at the
              observer's elevation plus observer_height, the target at its
              elevation plus target_height. On every column and row centre
              line that the sight line crosses, the terrain is interpolated
              between the two cells there; distances come from pixel_size,
              and a height at ground distance s is lowered by
              C s^2 / (2 x 6371000 m). A target is visible when no crossing
              rises above the sight line.
        Nodata cells never stop a sight line: the walk takes them as the
        lowest elevation; the line of sight skips a crossing with a nodata
        end.

    Line of sight (method="los") only:
      pixel_size=(W, H)     ground size of a column and of a row, in the
                            unit of the elevations (default (1.0, 1.0))
      observer_height=H     metres above the observer's cell (default 2)
      target_height=H       metres above every target cell (default 0)
      curvature=C           earth curvature less refraction (default 0.85714,
                            1 - 1/7 for standard refraction; 0: none)
      max_distance=D        metres; cells farther away are out of range
      mode=                 "visibility" (default); "ground": the least
                            height above the ground at which a target would
                            be seen; "dem": that height added to the
                            elevation; "angle": the vertical angle of the
                            target seen from the eye, degrees (0 down, 90
                            horizontal, 180 up), visible cells only
      min_distance=D        metres; nearer cells are out of range
      start_angle=A, end_angle=B
                            the azimuth sector seen, degrees clockwise from
                            north (decreasing row), from A to B, may wrap
      low_pitch=P, high_pitch=Q
                            the pitch of the target seen from the eye must lie
                            in [P, Q], degrees within [-90, 90]

    Input and output:
      nodata=V              DEM's cells holding V have no elevation
      nodata_value=N        the result's value for nodata cells (visibility;
                            default 0)
      threads=N             default 0: every hardware thread; the result is
                            the same for any N
      progress=f            f(share) called in the calling thread as the work
                            advances, 0 to 1; raising or returning False stops
                            the run (harnolt.Cancelled for False)

    The result equals that of `harnolt view` with the same options, on a
    raster holding these cells. Raises ValueError for wrong input: the dtype
    or dimensions, an observer outside the grid or on nodata, a pixel size
    not positive, an option out of its range.
    """
    dem = _dem(dem)
    row, col = _observer(observer)
    s = _settings(method, mode, pixel_size, observer_height, target_height, curvature, max_distance, nodata, threads,
                  limits)
    return _core.viewshed(dem, row, col, s, _progress(progress))


def _per_observer(name, values, n, default):
    if values is None:
        return np.full(n, default, dtype=np.float64)
    a = np.asarray(values, dtype=np.float64)
    if a.shape != (n,):
        raise ValueError(f"{name} must hold one value per observer ({n}), not an array of shape {a.shape}")
    bad = ~(np.isfinite(a) & (a >= 0))
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"{name}[{k}] must be a finite number of 0 or more, not {a[k]!r}")
    return a


def _observer_cells(observers):
    try:
        a = np.asarray(observers)
    except (TypeError, ValueError):
        raise ValueError("observers must be an (N, 2) array of cells or a list of (row, col) pairs") from None
    if a.size == 0:
        a = a.reshape(0, 2)
    if a.ndim != 2 or a.shape[1] != 2:
        raise ValueError(f"observers must be an (N, 2) array of cells (row, col), not an array of shape {a.shape}")
    if a.dtype.kind == "f":
        if not np.all(np.isfinite(a) & (a == np.round(a))):
            raise ValueError("observers must hold whole numbers of rows and columns")
    elif a.dtype.kind not in "iu":
        raise ValueError(f"observers must hold whole numbers of rows and columns, not {a.dtype}")
    return a.astype(np.int64)


def _cumulative(dem, cells, heights, radii, share, s, progress):
    """The counts, and with share the shares, of one DEM and its observers
    (the shared step of cumulative() and the Dask tasks)."""
    counts, covering, _visible, _status, nodata = _core.cumulative(
        dem, cells, heights, radii if radii is not None else np.zeros(0), radii is not None, s, progress)
    return counts, covering, nodata.view(bool)


def _shares(counts, covering, nodata):
    with np.errstate(invalid="ignore", divide="ignore"):
        out = np.where(covering > 0, counts.astype(np.float64) / covering, 0.0).astype(np.float32)
    out[nodata] = np.nan
    return out


def cumulative(dem, observers, *, method="los", pixel_size=(1.0, 1.0), observer_height=2.0, heights=None,
               target_height=0.0, curvature=0.85714, max_distance=None, radii=None, share=False, nodata=None,
               threads=0, progress=None, **limits):
    """How many of the observers see each cell of the terrain DEM.

    Returns uint32 counts of DEM's shape (0 on nodata cells), or with
    share=True float32 shares: the count over the number of observers whose
    range (radius and limits) covers the cell, 0 to 1 (0 where none covers
    it, NaN on nodata cells).

    dem                     a 2-D numpy array as for viewshed()
    observers               an (N, 2) array of cells or a list of (row, col);
                            observers outside the grid or on nodata are skipped
    heights=[...]           each observer's height above its cell (default:
                            observer_height for all)
    radii=[...]             each observer's range in metres, 0 for none
                            (default: max_distance for all)

    The other options are those of viewshed(): method, pixel_size,
    observer_height, target_height, curvature, max_distance, nodata, threads,
    progress (the share of observers done) and the limits of the view
    (min_distance, start_angle, end_angle, low_pitch, high_pitch). The counts
    are those of `harnolt cumulative` with the same observers and options,
    for any number of threads.
    """
    dem = _dem(dem)
    s = _settings(method, "visibility", pixel_size, observer_height, target_height, curvature, max_distance, nodata,
                  threads, limits, allow_nodata_value=False)
    cells = _observer_cells(observers)
    n = len(cells)
    h = _per_observer("heights", heights, n, s["observer_height"])
    r = None if radii is None else _per_observer("radii", radii, n, 0.0)
    if r is not None and s["method"] == "walk" and r.any():
        raise ValueError("radii apply to method='los' only; the walk has no limits of the view")
    counts, covering, mask = _cumulative(dem, cells, h, r, share, s, _progress(progress))
    counts[mask] = 0
    return _shares(counts, covering, mask) if share else counts


# ---------------------------------------------------------------------------
# The command line on files: the options become the command's arguments and
# the installed program runs them, so that the files are the command's own.


def program() -> str:
    """The harnolt program the file helpers run: $HARNOLT_PROGRAM, else the one
    installed with this package, else `harnolt` on PATH."""
    named = os.environ.get("HARNOLT_PROGRAM")
    if named:
        return named
    bundled = os.path.join(os.path.dirname(__file__), "_program", "harnolt")
    if os.path.exists(bundled):
        return bundled
    found = shutil.which("harnolt")
    if found:
        return found
    raise RuntimeError("no harnolt program found: install the package with pip, put harnolt on PATH "
                       "or name it in HARNOLT_PROGRAM")


# Python names of the command's options that differ from the option's name.
_ALIASES = {"curvature": "curvature_coefficient", "observer": "cell", "creation_options": "co"}


def _arguments(options):
    args = []
    for key, value in options.items():
        key = _ALIASES.get(key, key)
        flag = ("-" if len(key) == 1 else "--") + key.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            args.append(flag)
        elif isinstance(value, (list, tuple)) and value and all(isinstance(v, str) for v in value):
            for v in value:  # a repeated option (--co NAME=VALUE)
                args += [flag, v]
        elif isinstance(value, (list, tuple, np.ndarray)):
            args += [flag, ",".join(_word(v) for v in value)]
        else:
            args += [flag, _word(value)]
    return args


def _word(v):
    if isinstance(v, (float, np.floating)):
        return repr(float(v))  # the shortest text that reads back as the same double
    return str(v)


def _run(command, input, output, options):
    progress = _progress(options.pop("progress", None))
    args = [program(), command, *_arguments(options), "--", os.fspath(input), os.fspath(output)]
    if progress is None and "quiet" not in options:
        args.insert(2, "--quiet")
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    text = bytearray()
    steps = 0  # the progress line's steps of 2.5 %: a dot or the first digit of a number
    try:
        while True:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            text += chunk
            if progress is not None:
                line = text.split(b"\n", 1)[0].split(b" - ", 1)[0]
                done = len(re.findall(rb"\d+|\.", line)) if re.fullmatch(rb"[\d.]*", line) else 0
                if done > steps:
                    steps = done
                    if progress(min(1.0, (steps - 1) / 40)) is False:
                        raise Cancelled("cancelled: the run was stopped before it was done")
        status = proc.wait()
    except BaseException:
        # Interrupted (Ctrl-C, progress): the program removes its temporaries
        # on SIGINT, as from a terminal, and leaves nothing under OUTPUT.
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        proc.wait()
        raise
    finally:
        proc.stderr.close()
    if status == 0:
        return None
    lines = [l for l in text.decode(errors="replace").splitlines() if l.startswith("harnolt: ")
             and not l.startswith("harnolt: warning:")]
    message = lines[0][len("harnolt: "):] if lines else f"harnolt {command} ended with status {status}"
    if status == 2:
        raise ValueError(message)
    raise RuntimeError(message)


def view_file(input, output, **options):
    """`harnolt view [OPTIONS] INPUT OUTPUT`: one viewshed from file to file.

    Each keyword is the command's option of that name, "_" for "-":
    cell=(226, 96) is --cell 226,96, observer_height=2 --observer-height 2,
    overwrite=True --overwrite, co=["COMPRESS=LZW"] --co COMPRESS=LZW
    (a list of texts repeats the option), b=2 -b 2; curvature= stands for
    --curvature-coefficient and observer= for --cell. `harnolt view --help`
    lists them all; the result is the command's file, written as it writes
    it. progress=f is called with the share done (from the command's
    progress line) and may return False to stop; without it the command
    runs quietly.

    The program run is harnolt.program(). Raises ValueError when the command
    line is wrong (status 2), RuntimeError when the run fails (status 1),
    each with the command's message; nothing is then left under OUTPUT.
    """
    return _run("view", input, output, dict(options))


def cumulative_file(input, output, **options):
    """`harnolt cumulative [OPTIONS] INPUT OUTPUT`: many observers from file to file.

    Keywords become the command's options as for view_file():
    observers="sites.gpkg" is --observers sites.gpkg, observer_spacing=50
    --observer-spacing 50, share=True --share, report="runs.csv"
    --report runs.csv. `harnolt cumulative --help` lists them all. Raises
    ValueError when the command line is wrong, RuntimeError when the run
    fails, with the command's message.
    """
    return _run("cumulative", input, output, dict(options))


def __getattr__(name):
    # harnolt.dask, imported on first use: Dask takes a while to import.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'harnolt' has no attribute {name!r}")
