"""harnolt.dask.cumulative on a real LocalCluster of worker processes: the
counts of harnolt.cumulative on the whole DEM, also when a worker dies."""

import os
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed", reason="python3-distributed is not installed")
pytest.importorskip("osgeo.gdal", reason="python3-gdal is not installed")

import harnolt  # noqa: E402
import harnolt.dask  # noqa: E402
from conftest import needs_options, read_raster, run, terrain, write_raster  # noqa: E402

ROWS, COLS = 400, 500
PIXEL = 10.0


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=3, threads_per_worker=2, processes=True, dashboard_address=None,
                                  silence_logs=40) as c, distributed.Client(c) as client:
        yield client


def observers(n, seed):
    rng = np.random.default_rng(seed)
    cells = np.column_stack([rng.integers(-5, ROWS + 5, n), rng.integers(-5, COLS + 5, n)])
    return cells, rng.uniform(0, 20, n), rng.choice([0.0, 300.0, 800.0, 1500.0], n)


@pytest.fixture(scope="module")
def dem(tmp_path_factory):
    # 16-bit centimetres with a scale and offset, and a nodata lake: the
    # tasks convert them as the command line does.
    cells = np.round(terrain(ROWS, COLS) * 100).astype(np.int16)
    cells[100:140, 200:260] = -32768
    path = write_raster(tmp_path_factory.mktemp("dem") / "dem.tif", cells, (PIXEL, PIXEL), nodata=-32768, scale=0.01,
                        offset=5)
    return path, cells


def whole_dem(cells):
    z = np.where(cells == -32768, np.nan, cells * 0.01 + 5).astype(np.float32)
    return z


CASES = [
    ("mixed heights and radii", dict(), 60),
    ("one radius for all, a sector", dict(max_distance=700.0, start_angle=45, end_angle=270), 40),
    ("shares", dict(share=True), 50),
    ("the walk", dict(method="walk"), 12),
]


@pytest.mark.parametrize("name,kwargs,n", CASES, ids=[c[0] for c in CASES])
def test_equals_the_whole_dem_on_a_cluster_and_here(cluster, dem, name, kwargs, n):
    path, cells = dem
    obs, heights, radii = observers(n, seed=n)
    if "max_distance" in kwargs or kwargs.get("method") == "walk":
        radii = None
    want = harnolt.cumulative(whole_dem(cells), obs, pixel_size=PIXEL, heights=heights, radii=radii, **kwargs)
    for client, batch in ((cluster, 1), (None, 7)):
        got = harnolt.dask.cumulative(path, obs, client=client, batch=batch, heights=heights, radii=radii, **kwargs)
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)


def test_windows_hold_each_observers_box():
    # The engine's box for an observer is the cells within range plus one,
    # clipped: every batch's window holds it, or is the whole grid.
    desc = {"rows": 300, "cols": 200, "pixel": (10.0, 25.0)}
    obs, _, radii = observers(80, seed=4)
    obs = np.clip(obs, 0, [299, 199])
    batches = harnolt.dask.plan(desc, obs, radii, "los", 1) + harnolt.dask.plan(desc, obs, radii, "los", 9)
    for idx, (r0, c0, nr, nc) in batches:
        for k in idx:
            hr, hc = np.floor(radii[k] / 25.0) + 1, np.floor(radii[k] / 10.0) + 1
            if radii[k] == 0:
                assert (r0, c0, nr, nc) == (0, 0, 300, 200)
                continue
            assert r0 <= max(0, obs[k, 0] - hr) and r0 + nr >= min(299, obs[k, 0] + hr) + 1
            assert c0 <= max(0, obs[k, 1] - hc) and c0 + nc >= min(199, obs[k, 1] + hc) + 1


def test_output_is_a_georeferenced_geotiff(cluster, dem, tmp_path):
    path, cells = dem
    obs, heights, radii = observers(30, seed=9)
    out = tmp_path / "counts.tif"
    got = harnolt.dask.cumulative(path, obs, client=cluster, heights=heights, radii=radii, output=out)
    written, nodata = read_raster(out)
    from osgeo import gdal

    assert gdal.Open(str(out)).GetGeoTransform() == gdal.Open(path).GetGeoTransform()
    assert written.dtype == np.uint16 and nodata == 65535
    assert (written[cells == -32768] == 65535).all()
    np.testing.assert_array_equal(written[cells != -32768], got[cells != -32768])
    with pytest.raises(ValueError, match="exists; overwrite=True replaces it"):
        harnolt.dask.cumulative(path, obs, client=cluster, output=out)
    assert [p.name for p in tmp_path.iterdir()] == ["counts.tif"]


def test_equals_the_command(cluster, dem, tmp_path):
    needs_options("cumulative", "--observers", "--radius-field")
    path, _ = dem
    obs, heights, radii = observers(25, seed=11)
    inside = (obs[:, 0] >= 0) & (obs[:, 0] < ROWS) & (obs[:, 1] >= 0) & (obs[:, 1] < COLS)
    obs, heights, radii = obs[inside], heights[inside], radii[inside]
    points = tmp_path / "points.csv"
    points.write_text("X,Y,h,r\n" + "".join(f"{1000 + (c + 0.5) * PIXEL},{5000 - (r + 0.5) * PIXEL},{h!r},{d!r}\n"
                                           for (r, c), h, d in zip(obs, heights, radii)))
    run("cumulative", "-q", "--method", "los", "--observers", points, "--height-field", "h", "--radius-field", "r",
        path, tmp_path / "cmd.tif")
    want, nodata = read_raster(tmp_path / "cmd.tif")
    got = harnolt.dask.cumulative(path, obs, client=cluster, heights=heights, radii=radii,
                                  output=tmp_path / "dask.tif")
    written, _ = read_raster(tmp_path / "dask.tif")
    np.testing.assert_array_equal(written, want)
    np.testing.assert_array_equal(got[want != nodata], want[want != nodata])


def test_a_worker_killed_while_it_works(cluster, dem):
    # The first batch done kills a worker process that holds tasks: Dask
    # runs them again on another, and the counts are those of a whole run.
    path, cells = dem
    obs, heights, radii = observers(120, seed=5)
    radii = np.maximum(radii, 800.0)
    want = harnolt.cumulative(whole_dem(cells), obs, pixel_size=PIXEL, heights=heights, radii=radii)
    before = cluster.run(os.getpid)
    killed = []
    lock = threading.Lock()

    def kill_a_busy_worker():
        with lock:
            if not killed:
                busy = [w for w, keys in cluster.processing().items() if keys and w in before]
                if busy:
                    killed.append(before[busy[0]])
                    os.kill(before[busy[0]], signal.SIGKILL)

    def progress(share):
        kill_a_busy_worker()

    # Also looked for from the moment the tasks are out, so that a loaded
    # machine that finishes them between two reports still loses a worker.
    done = threading.Event()

    def watch():
        while not killed and not done.is_set():
            kill_a_busy_worker()
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        got = harnolt.dask.cumulative(path, obs, client=cluster, batch=2, heights=heights, radii=radii,
                                      progress=progress)
    finally:
        done.set()
        watcher.join()
    assert killed, "no worker was busy when the first batch came back"
    cluster.wait_for_workers(3, timeout=60)
    assert killed[0] not in cluster.run(os.getpid).values()
    np.testing.assert_array_equal(got, want)


def test_errors(dem, tmp_path):
    path, cells = dem
    from osgeo import gdal, osr

    degrees = write_raster(tmp_path / "degrees.tif", cells, (0.001, 0.001))
    ds = gdal.Open(degrees, gdal.GA_Update)
    ds.SetProjection(osr.SRS_WKT_WGS84_LAT_LONG)
    ds = None
    for kwargs, message in [
        (dict(path=tmp_path / "none.tif"), "no such file"),
        (dict(path=degrees), "is in degrees of longitude and latitude"),
        (dict(band=2), "has 1 band; there is no band 2"),
        (dict(batch=0), "batch must be a whole number of 1 or more"),
        (dict(method="walk", radii=[100.0]), "radii apply to method='los' only"),
        (dict(observer_height=-1), "observer_height must be 0 or more"),
    ]:
        args = dict(path=path, observers=[(10, 10)], client=None)
        args.update(kwargs)
        with pytest.raises(ValueError) as e:
            harnolt.dask.cumulative(args.pop("path"), args.pop("observers"), **args)
        assert message in str(e.value)


def test_a_running_client_is_used_when_none_is_given(cluster, dem):
    # The fixture's client is the current one: the batches run as its tasks.
    path, cells = dem
    obs, heights, radii = observers(10, seed=3)
    with distributed.get_task_stream(client=cluster) as stream:
        got = harnolt.dask.cumulative(path, obs, heights=heights, radii=radii, batch=3)
    assert sum(t["key"].startswith("harnolt-batch-") for t in stream.data) == 4
    want = harnolt.cumulative(whole_dem(cells), obs, pixel_size=PIXEL, heights=heights, radii=radii)
    np.testing.assert_array_equal(got, want)
