"""harnolt.view_file and harnolt.cumulative_file: the command's files, its
messages as exceptions, and nothing left under OUTPUT when stopped."""

import os

import numpy as np
import pytest

import harnolt
from conftest import gdal, needs_options, read_raster, run, terrain, write_raster

pytestmark = pytest.mark.skipif(gdal is None, reason="python3-gdal is not installed")


@pytest.fixture()
def dem(tmp_path):
    cells = terrain(120, 140, np.float32)
    cells[5:10, 5:10] = -1
    return write_raster(tmp_path / "dem.tif", cells, (25.0, 25.0), nodata=-1)


def same_rasters(a, b):
    da, db = gdal.Open(str(a)), gdal.Open(str(b))
    assert da.GetGeoTransform() == db.GetGeoTransform()
    assert da.GetProjection() == db.GetProjection()
    ca, na = read_raster(a)
    cb, nb = read_raster(b)
    assert ca.dtype == cb.dtype and na == nb
    np.testing.assert_array_equal(ca, cb)


# The keywords of view_file and the command's arguments for the same run.
CASES = [
    ("walk", dict(method="walk", cell=(60, 70)), ["--method", "walk", "--cell", "60,70"]),
    ("los with values and a range", dict(method="los", observer=(60, 70), observer_height=2.5, max_distance=900.0,
                                         visible_value=9, invisible_value=4, out_of_range_value=1, nodata_value=200),
     ["--method", "los", "--cell", "60,70", "--observer-height", 2.5, "--max-distance", 900, "--visible-value", 9,
      "--invisible-value", 4, "--out-of-range-value", 1, "--nodata-value", 200]),
    ("los by position, curvature, creation options", dict(method="los", pos=(2000.5, 3000.25), observer_height=2,
                                                           curvature=0, co=["COMPRESS=LZW", "TILED=NO"], threads=2),
     ["--method", "los", "--pos", "2000.5,3000.25", "--observer-height", 2, "--curvature-coefficient", 0, "--co",
      "COMPRESS=LZW", "--co", "TILED=NO", "--threads", 2]),
]


@pytest.mark.parametrize("name,kwargs,args", CASES, ids=[c[0] for c in CASES])
def test_view_file_writes_the_commands_file(tmp_path, dem, name, kwargs, args):
    out = tmp_path / "py.tif"
    assert harnolt.view_file(dem, out, **kwargs) is None
    run("view", "-q", *args, dem, tmp_path / "cmd.tif")
    same_rasters(out, tmp_path / "cmd.tif")
    if "co" in kwargs:
        assert gdal.Info(str(out)).count("LZW") >= 1


def test_view_file_replaces_only_with_overwrite(tmp_path, dem):
    out = tmp_path / "out.tif"
    harnolt.view_file(dem, out, method="walk", cell=(60, 70))
    with pytest.raises(RuntimeError, match="exists; --overwrite replaces it"):
        harnolt.view_file(dem, out, method="walk", cell=(10, 20))
    harnolt.view_file(dem, out, method="walk", cell=(10, 20), overwrite=True)
    run("view", "-q", "--method", "walk", "--cell", "10,20", dem, tmp_path / "cmd.tif")
    same_rasters(out, tmp_path / "cmd.tif")


ERRORS = [
    ("an unknown option", dict(method="walk", cell=(1, 1), colour="red"), ValueError, "unknown option '--colour'"),
    ("a malformed value", dict(method="walk", cell=(1,)), ValueError, "--cell needs ROW,COL"),
    ("no observer", dict(method="walk"), ValueError, "the observer is missing"),
    ("observer outside", dict(method="walk", cell=(500, 1)), RuntimeError, "lies outside the grid"),
    ("observer on nodata", dict(method="walk", cell=(6, 6)), RuntimeError, "6,6"),
]


@pytest.mark.parametrize("name,kwargs,error,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_view_file_raises_the_commands_message(tmp_path, dem, name, kwargs, error, message):
    out = tmp_path / "out.tif"
    with pytest.raises(error) as e:
        harnolt.view_file(dem, out, **kwargs)
    assert message in str(e.value) and not str(e.value).startswith("harnolt:")
    assert not out.exists()


def test_view_file_on_a_missing_input(tmp_path):
    with pytest.raises(RuntimeError, match="no such file"):
        harnolt.view_file(tmp_path / "none.tif", tmp_path / "out.tif", method="walk", cell=(1, 1))


def test_view_file_progress_and_stopping_it(tmp_path):
    # The command's progress line read as shares; returning False stops the
    # program, which leaves nothing under OUTPUT nor beside it.
    src = write_raster(tmp_path / "big.tif", (np.random.default_rng(2).random((2500, 2500)) * 80).astype(np.float32))
    shares = []
    harnolt.view_file(src, tmp_path / "whole.tif", method="los", cell=(1250, 1250), observer_height=2, threads=1,
                      progress=shares.append)
    assert shares == sorted(shares) and shares[0] == 0 and shares[-1] == 1.0 and len(shares) > 5

    def stop(share):
        return share < 0.1

    with pytest.raises(harnolt.Cancelled):
        harnolt.view_file(src, tmp_path / "stopped.tif", method="los", cell=(1250, 1250), observer_height=2,
                          threads=1, progress=stop)
    assert sorted(os.listdir(tmp_path)) == ["big.tif", "whole.tif"]


def test_cumulative_file_writes_the_commands_file(tmp_path, dem):
    needs_options("cumulative", "--observer-spacing")
    harnolt.cumulative_file(dem, tmp_path / "py.tif", method="los", observer_height=2, observer_spacing=30,
                            max_distance=1000.0)
    run("cumulative", "-q", "--method", "los", "--observer-height", 2, "--observer-spacing", 30, "--max-distance",
        1000, dem, tmp_path / "cmd.tif")
    same_rasters(tmp_path / "py.tif", tmp_path / "cmd.tif")
    with pytest.raises(ValueError, match="unknown option"):
        harnolt.cumulative_file(dem, tmp_path / "x.tif", observer_spacing=30, colour="red")
