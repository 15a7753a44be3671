"""harnolt.viewshed and harnolt.cumulative against the command line on the
same cells, their errors, cancellation and the GIL."""

import signal
import threading
import time

import numpy as np
import pytest

import harnolt
from conftest import needs_gdal, needs_options, read_raster, run, terrain, write_raster

ROWS, COLS = 90, 110


def command_grid(tmp_path, dem, observer, args, pixel=(1.0, 1.0), nodata=None, floats=False, nodata_value=None):
    """`harnolt view` on dem written as a GeoTIFF: 1 visible, 0 other (or the
    float values, NaN where the result has no value)."""
    src = write_raster(tmp_path / "dem.tif", dem, pixel, nodata)
    out = tmp_path / "out.tif"
    values = [] if floats else ["--visible-value", 1, "--invisible-value", 0]
    if nodata_value is not None:
        values += ["--nodata-value", nodata_value]
    run("view", "-q", "--overwrite", "--cell", f"{observer[0]},{observer[1]}", *values, *args, src, out)
    cells, nd = read_raster(out)
    if floats and nd is not None and not np.isnan(nd):
        cells = np.where(cells == nd, np.nan, cells)
    return cells


# Each case: the DEM's cell type, the observer, the keywords of viewshed and
# the same run's options of `harnolt view`, the pixel size.
CASES = [
    ("walk on 16-bit cells", np.int16, (40, 50), dict(method="walk"), ["--method", "walk"], (1.0, 1.0)),
    ("walk rounds float cells to the nearest", np.float64, (12, 90), dict(method="walk"), ["--method", "walk"],
     (1.0, 1.0)),
    ("los, an eye 2 m up", np.float32, (40, 50), dict(observer_height=2), ["--method", "los", "--observer-height", 2],
     (1.0, 1.0)),
    ("los on unsigned cells, flat earth, target up", np.uint16, (70, 20),
     dict(observer_height=5, target_height=1.5, curvature=0), ["--method", "los", "--observer-height", 5,
                                                               "--target-height", 1.5, "--curvature-coefficient", 0],
     (30.0, 30.0)),
    ("los on 32-bit cells, rectangular pixels, a range", np.int32, (45, 55),
     dict(observer_height=2, max_distance=1200), ["--method", "los", "--observer-height", 2, "--max-distance", 1200],
     (20.0, 35.0)),
    ("los on doubles, strong curvature", np.float64, (5, 5), dict(observer_height=2.5, curvature=3),
     ["--method", "los", "--observer-height", 2.5, "--curvature-coefficient", 3], (500.0, 500.0)),
]


@needs_gdal
@pytest.mark.parametrize("name,dtype,observer,kwargs,args,pixel", CASES, ids=[c[0] for c in CASES])
def test_viewshed_equals_the_command(tmp_path, name, dtype, observer, kwargs, args, pixel):
    dem = terrain(ROWS, COLS, dtype)
    if name.startswith("walk rounds"):
        dem[::3, ::4] = np.floor(dem[::3, ::4]) + 0.5  # halves round away from zero, as the command's
    got = harnolt.viewshed(dem, observer, pixel_size=pixel, **kwargs)
    assert got.dtype == np.uint8 and got.shape == dem.shape
    assert 0 < got.sum() < got.size
    np.testing.assert_array_equal(got, command_grid(tmp_path, dem, observer, args, pixel))


@needs_gdal
def test_nodata_cells_and_their_value(tmp_path):
    # A nodata square in the middle and a nodata value in the cells: the
    # result gives nodata_value there, by either method.
    dem = terrain(ROWS, COLS, np.int32)
    dem[30:45, 60:80] = -9999
    for kwargs, args in [(dict(method="walk"), ["--method", "walk"]),
                         (dict(observer_height=2), ["--method", "los", "--observer-height", 2])]:
        got = harnolt.viewshed(dem, (40, 20), nodata=-9999, nodata_value=7, **kwargs)
        assert (got[30:45, 60:80] == 7).all()
        np.testing.assert_array_equal(got, command_grid(tmp_path, dem, (40, 20), args, nodata=-9999, nodata_value=7))
        default = harnolt.viewshed(dem, (40, 20), nodata=-9999, **kwargs)
        assert (default[30:45, 60:80] == 0).all()


@needs_gdal
def test_any_strides_give_the_grid_of_the_contiguous_copy(tmp_path):
    # Every other row of a Fortran-ordered array, and a transposed view: the
    # engine reads them at their strides.
    base = np.asfortranarray(terrain(2 * ROWS, COLS, np.float32))
    views = [base[::2, :], terrain(COLS, ROWS, np.int16).T, terrain(ROWS, 2 * COLS, np.float64)[:, 1::2]]
    for dem in views:
        assert not dem.flags.c_contiguous
        for kwargs, args in [(dict(method="walk"), ["--method", "walk"]),
                             (dict(observer_height=3), ["--method", "los", "--observer-height", 3])]:
            got = harnolt.viewshed(dem, (33, 44), **kwargs)
            np.testing.assert_array_equal(got, harnolt.viewshed(np.ascontiguousarray(dem), (33, 44), **kwargs))
            np.testing.assert_array_equal(got, command_grid(tmp_path, np.ascontiguousarray(dem), (33, 44), args))


MODE_CASES = [
    ("ground", dict(mode="ground"), ["--mode", "ground"]),
    ("dem", dict(mode="dem"), ["--mode", "dem"]),
    ("angle", dict(mode="angle"), ["--mode", "angle"]),
    ("ground within a ring", dict(mode="ground", min_distance=10, max_distance=40),
     ["--mode", "ground", "--min-distance", 10, "--max-distance", 40]),
    ("a sector through north", dict(start_angle=300, end_angle=40), ["--start-angle", 300, "--end-angle", 40]),
    ("a band of pitch", dict(low_pitch=-10, high_pitch=5), ["--low-pitch", -10, "--high-pitch", 5]),
]


@needs_gdal
@pytest.mark.parametrize("name,kwargs,args", MODE_CASES, ids=[c[0] for c in MODE_CASES])
def test_modes_and_limits_equal_the_command(tmp_path, name, kwargs, args):
    needs_options("view", *[a for a in args if isinstance(a, str) and a.startswith("--")])
    dem = terrain(ROWS, COLS, np.float32)
    dem[10:20, 10:30] = np.nan
    got = harnolt.viewshed(dem, (50, 50), observer_height=2, pixel_size=(2.0, 2.0), **kwargs)
    floats = kwargs.get("mode", "visibility") != "visibility"
    assert got.dtype == (np.float32 if floats else np.uint8)
    want = command_grid(tmp_path, dem, (50, 50), ["--method", "los", "--observer-height", 2, *args], (2.0, 2.0),
                        floats=floats)
    np.testing.assert_array_equal(got, want)


def test_float_modes_agree_with_the_verdicts():
    # ground gives the least target height seen: a cell is visible exactly
    # where it is 0 (the target at ground level), and nodata is NaN in
    # every float mode, as is anything beyond the range.
    dem = terrain(ROWS, COLS, np.float32)
    dem[60:70, 5:15] = np.nan
    seen = harnolt.viewshed(dem, (40, 50), max_distance=45)
    ground = harnolt.viewshed(dem, (40, 50), max_distance=45, mode="ground")
    dem_mode = harnolt.viewshed(dem, (40, 50), max_distance=45, mode="dem")
    angle = harnolt.viewshed(dem, (40, 50), max_distance=45, mode="angle")
    y, x = np.mgrid[0:ROWS, 0:COLS]
    beyond = np.hypot(y - 40, x - 50) > 45
    for values in (ground, dem_mode, angle):
        assert values.dtype == np.float32
        assert np.isnan(values[60:70, 5:15]).all() and np.isnan(values[beyond]).all()
    inside = ~beyond & ~np.isnan(dem)
    np.testing.assert_array_equal(seen[inside] == 1, ground[inside] == 0)
    np.testing.assert_allclose(dem_mode[inside], dem[inside] + ground[inside], rtol=1e-6)
    assert np.isnan(angle[inside & (seen == 0)]).all() and not np.isnan(angle[seen == 1]).any()


ERRORS = [
    ("a 1-D array", dict(dem=np.zeros(10, np.float32)), "2-D"),
    ("a list", dict(dem=[[1, 2], [3, 4]]), "numpy array"),
    ("8-bit cells", dict(dem=np.zeros((5, 5), np.int8)), "uint16, int16, int32, float32 or float64"),
    ("no cells", dict(dem=np.zeros((0, 5), np.float32)), "no cells"),
    ("observer below the grid", dict(observer=(ROWS, 3)), "lies outside the grid (rows 0 to 89, columns 0 to 109)"),
    ("observer left of the grid", dict(observer=(3, -1)), "lies outside the grid"),
    ("observer on nodata", dict(observer=(0, 0), nodata=-1.0), "has no elevation"),
    ("observer not a pair", dict(observer=(1, 2, 3)), "pair (row, col)"),
    ("observer not whole", dict(observer=(1.5, 2)), "whole number"),
    ("negative pixel size", dict(pixel_size=(-1.0, 1.0)), "pixel_size's width must be more than 0"),
    ("zero pixel height", dict(pixel_size=(1.0, 0.0)), "pixel_size's height must be more than 0"),
    ("infinite pixel size", dict(pixel_size=float("inf")), "finite"),
    ("unknown method", dict(method="bresenham"), "method must be one of 'los', 'walk'"),
    ("unknown mode", dict(mode="height"), "mode must be one of"),
    ("negative eye", dict(observer_height=-2), "observer_height must be 0 or more"),
    ("NaN curvature", dict(curvature=float("nan")), "curvature must be a finite number"),
    ("negative range", dict(max_distance=-5), "max_distance must be 0 or more"),
    ("pitch above 90", dict(high_pitch=95), "high_pitch must lie between -90 and 90"),
    ("pitches crossed", dict(low_pitch=10, high_pitch=0), "low_pitch (10) must not be above high_pitch (0)"),
    ("a range with the walk", dict(method="walk", max_distance=10), "max_distance applies to method='los' only"),
    ("a sector with the walk", dict(method="walk", start_angle=10, end_angle=20), "start_angle applies"),
    ("a float mode with the walk", dict(method="walk", mode="ground"), "mode='ground' applies to method='los'"),
    ("negative threads", dict(threads=-1), "threads must be 0 or more"),
    ("nodata value beyond a byte", dict(nodata_value=256), "nodata_value must be from 0 to 255"),
    ("progress not callable", dict(progress=3), "progress must be a callable"),
]


@pytest.mark.parametrize("name,change,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_bad_input_raises_value_error(name, change, message):
    kwargs = dict(dem=terrain(ROWS, COLS, np.float32), observer=(10, 10))
    kwargs["dem"][0, 0] = -1
    kwargs.update(change)
    with pytest.raises(ValueError) as e:
        harnolt.viewshed(kwargs.pop("dem"), kwargs.pop("observer"), **kwargs)
    assert message in str(e.value)


def test_an_unknown_keyword_is_a_type_error():
    with pytest.raises(TypeError, match="'max_range'"):
        harnolt.viewshed(terrain(5, 5), (1, 1), max_range=10)


# ---------------------------------------------------------------------------
# Many observers.

OBSERVERS = [(10, 10), (45, 55), (80, 100), (3, 107), (60, 20), (44, 70), (200, 3), (-1, 4), (30, 65)]


@pytest.mark.parametrize("method", ["los", "walk"])
def test_cumulative_equals_the_sum_of_single_viewsheds(method):
    # Mixed heights and radii, observers outside and one on nodata: each
    # kept observer's viewshed added, the others skipped; any thread count.
    dem = terrain(ROWS, COLS, np.float32)
    dem[28:33, 62:68] = np.nan  # under the observer (30, 65)
    los = method == "los"
    heights = [2, 0, 10, 1.5, 30, 2, 2, 2, 2]
    radii = [0, 40, 25, 60, 0, 15, 10, 10, 10] if los else None
    want = np.zeros(dem.shape, np.uint32)
    for k, obs in enumerate(OBSERVERS):
        if not (0 <= obs[0] < ROWS and 0 <= obs[1] < COLS) or np.isnan(dem[obs]):
            continue
        kw = dict(observer_height=heights[k], max_distance=radii[k] or None) if los else {}
        want += harnolt.viewshed(dem, obs, method=method, **kw)
    want[np.isnan(dem)] = 0
    for threads in (1, 4):
        got = harnolt.cumulative(dem, OBSERVERS, method=method, heights=heights if los else None, radii=radii,
                                 threads=threads)
        assert got.dtype == np.uint32
        np.testing.assert_array_equal(got, want)


def test_cumulative_shares_divide_by_the_covering_observers():
    # Two observers with ranges: cells in one range only are 0 or 1, cells
    # in both 0, 0.5 or 1, cells in none 0, nodata NaN.
    dem = terrain(ROWS, COLS, np.float32)
    dem[0:3, 0:3] = np.nan
    obs = np.array([[40, 40], [40, 60]])
    radii = [20.0, 20.0]
    shares = harnolt.cumulative(dem, obs, radii=radii, observer_height=60, share=True)
    counts = harnolt.cumulative(dem, obs, radii=radii, observer_height=60)
    y, x = np.mgrid[0:ROWS, 0:COLS]
    covering = (np.hypot(y - 40, x - 40) <= 20).astype(int) + (np.hypot(y - 40, x - 60) <= 20)
    assert shares.dtype == np.float32 and np.isnan(shares[0:3, 0:3]).all()
    valid = ~np.isnan(dem)
    np.testing.assert_array_equal(shares[valid & (covering == 0)], 0)
    both = valid & (covering == 2)
    np.testing.assert_array_equal(shares[both], counts[both] / 2)
    assert set(np.unique(shares[both])) == {0.0, 0.5, 1.0}


@needs_gdal
def test_cumulative_equals_the_command(tmp_path):
    needs_options("cumulative", "--observers")
    dem = terrain(ROWS, COLS, np.float32)
    src = write_raster(tmp_path / "dem.tif", dem, (10.0, 10.0))
    points = tmp_path / "points.csv"
    cells = [(10, 10), (45, 55), (80, 100), (60, 20)]
    # Cell centres in the raster's coordinates (origin 1000, 5000).
    points.write_text("X,Y\n" + "".join(f"{1000 + (c + 0.5) * 10},{5000 - (r + 0.5) * 10}\n" for r, c in cells))
    run("cumulative", "-q", "--method", "los", "--observer-height", 2, "--max-distance", 400, "--observers", points,
        src, tmp_path / "counts.tif")
    got = harnolt.cumulative(dem, cells, pixel_size=10.0, observer_height=2, max_distance=400)
    want, _ = read_raster(tmp_path / "counts.tif")
    np.testing.assert_array_equal(got, want)


def test_cumulative_errors():
    dem = terrain(20, 20, np.float32)
    for kwargs, message in [
        (dict(observers=[(1, 2, 3)]), "(N, 2)"),
        (dict(observers=[(1.5, 2)]), "whole numbers"),
        (dict(observers=[(1, 2)], heights=[1, 2]), "heights must hold one value per observer (1)"),
        (dict(observers=[(1, 2)], radii=[-1]), "radii[0] must be a finite number of 0 or more"),
        (dict(observers=[(1, 2)], heights=[float("nan")]), "heights[0]"),
        (dict(observers=[(1, 2)], method="walk", radii=[5]), "radii apply to method='los' only"),
    ]:
        with pytest.raises(ValueError) as e:
            harnolt.cumulative(dem, **kwargs)
        assert message in str(e.value)


# ---------------------------------------------------------------------------
# Cancellation, Ctrl-C and the GIL, on a run long enough to stop halfway.

BIG = 3000


@pytest.fixture(scope="module")
def big():
    rng = np.random.default_rng(7)
    return (rng.random((BIG, BIG)) * 50).astype(np.float32)


def test_progress_grows_to_one_in_the_calling_thread(big):
    calls = []
    out = harnolt.viewshed(big[:800, :800], (400, 400), threads=2,
                           progress=lambda s: calls.append((s, threading.get_ident())))
    assert out.shape == (800, 800)
    shares = [s for s, _ in calls]
    assert shares == sorted(shares) and shares[-1] == 1.0
    assert {t for _, t in calls} == {threading.get_ident()}


@pytest.mark.parametrize("how", ["returns False", "raises"])
def test_progress_stops_a_large_run(big, how):
    seen = []

    class Stop(Exception):
        pass

    def progress(share):
        seen.append(share)
        if share > 0:
            if how == "raises":
                raise Stop("enough")
            return False
        return True

    with pytest.raises(harnolt.Cancelled if how == "returns False" else Stop):
        harnolt.viewshed(big, (1500, 1500), threads=2, progress=progress)
    assert max(seen) < 0.5
    small = harnolt.viewshed(big[:50, :50], (25, 25))
    np.testing.assert_array_equal(small, harnolt.viewshed(big[:50, :50].copy(), (25, 25)))


@pytest.mark.parametrize("method", ["los", "walk"])
def test_ctrl_c_stops_a_large_run_and_the_interpreter_goes_on(big, method):
    # SIGINT sent by another thread once the run is under way: the run ends
    # in KeyboardInterrupt well before its end, and the next run is whole.
    started = threading.Event()
    seen = []

    def progress(share):
        seen.append(share)
        started.set()

    def interrupt():
        started.wait(30)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    # Python raises KeyboardInterrupt only where SIGINT was not ignored when
    # it started (a shell's background job ignores it): asked for here.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sender = threading.Thread(target=interrupt)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            harnolt.viewshed(big, (1500, 1500), method=method, threads=2, progress=progress)
    finally:
        sender.join()
        signal.signal(signal.SIGINT, previous)
    assert seen and max(seen) < 0.5
    part = big[:300, :300]
    np.testing.assert_array_equal(harnolt.viewshed(part, (150, 150), method=method),
                                  harnolt.viewshed(part.copy(), (150, 150), method=method, threads=1))


def test_the_gil_is_released_while_a_run_goes_on(big):
    # While one thread's run goes on (no progress callback: no Python at
    # all in that thread meanwhile), this thread runs Python and a second
    # run of its own, and finds the first still going. Both results equal
    # those of runs made one at a time.
    entering = threading.Event()
    outcome = {}

    def long_run():
        entering.set()
        outcome["grid"] = harnolt.viewshed(big, (1500, 1500), threads=2)

    worker = threading.Thread(target=long_run)
    worker.start()
    assert entering.wait(30)
    time.sleep(0.05)  # lets the worker into the computation
    total = sum(i * i for i in range(200000))  # pure Python, needs the GIL
    part = big[:400, :400]
    here = harnolt.viewshed(part, (200, 200), threads=2)
    still_running = worker.is_alive()
    worker.join()
    assert total > 0 and still_running
    np.testing.assert_array_equal(here, harnolt.viewshed(part.copy(), (200, 200), threads=1))
    np.testing.assert_array_equal(outcome["grid"][1400:1600, 1400:1600],
                                  harnolt.viewshed(big, (1500, 1500), threads=4)[1400:1600, 1400:1600])


def test_two_threads_at_once_give_the_grids_of_one_at_a_time(big):
    part = big[:1000, :1000]
    results = {}

    def one(k, obs):
        results[k] = harnolt.viewshed(part, obs, threads=3)

    observers = [(100, 200), (700, 800)]
    threads = [threading.Thread(target=one, args=(k, o)) for k, o in enumerate(observers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, obs in enumerate(observers):
        np.testing.assert_array_equal(results[k], harnolt.viewshed(part, obs, threads=1))
