"""harnolt's algorithms run headless by the real qgis_process, with the
plugin installed from its zip, against `harnolt view` and `harnolt
cumulative` on the same GeoTIFF and GeoPackage: the same cells, type,
nodata, geotransform and CRS."""

import os

import pytest

import qgis_support as qs

HARNOLT = os.environ.get("HARNOLT_PROGRAM", os.path.join(qs.REPO, "build", "harnolt"))
PACKAGE_PATH = os.environ.get("HARNOLT_PYTHONPATH", "")

ROWS, COLS = 90, 120


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("qgis"))
    qgis = qs.Qgis(root, PACKAGE_PATH)
    assert qgis.enable.returncode == 0, qgis.enable.stdout + qgis.enable.stderr
    grid = qs.terrain(ROWS, COLS)
    dem = qs.write_dem(os.path.join(root, "dem.tif"), grid)
    return {"root": root, "qgis": qgis, "dem": dem, "grid": grid}


def test_the_zip_installs_as_one_plugin_folder(world):
    # "Install from ZIP" names the plugin after the folder of metadata.txt,
    # and QGIS imports it under that name: it must not be "harnolt", the
    # package's name, or the plugin would hide the package.
    assert world["qgis"].plugin_name == qs.PLUGIN
    listed = world["qgis"].run_raw(["list"], world["qgis"].env)
    assert "harnolt:viewshed" in listed.stdout and "harnolt:cumulative" in listed.stdout


# One observer: the parameters in QGIS and the same run on the command line.
# The observer is a cell; QGIS gets it as a point in the CRS named (the DEM's
# or WGS 84, transformed by QGIS), the command line as the cell centre in the
# DEM's CRS.
VIEWSHED_CASES = [
    ("line of sight, the eye 2 m up, observer in the DEM's CRS",
     (45, 60), "utm",
     {"METHOD": 0, "OBSERVER_HEIGHT": 2, "TARGET_HEIGHT": 0},
     ["--method", "los", "--observer-height", "2", "--target-height", "0",
      "--curvature-coefficient", "0.85714"]),
    ("line of sight, observer in lon/lat, a target height, no curvature, a range, own values",
     (70, 25), "wgs84",
     {"METHOD": 0, "OBSERVER_HEIGHT": 10, "TARGET_HEIGHT": 1.5, "CURVATURE": 0,
      "MAX_DISTANCE": 1500, "VISIBLE_VALUE": 1, "INVISIBLE_VALUE": 2,
      "OUT_OF_RANGE_VALUE": 3, "NODATA_VALUE": 9},
     ["--method", "los", "--observer-height", "10", "--target-height", "1.5",
      "--curvature-coefficient", "0", "--max-distance", "1500", "--visible-value", "1",
      "--invisible-value", "2", "--out-of-range-value", "3", "--nodata-value", "9"]),
    ("the walk, observer in lon/lat",
     (10, 100), "wgs84",
     {"METHOD": 1},
     ["--method", "walk", "--visible-value", "255", "--invisible-value", "0"]),
    ("the least visible height above the ground, a sector through north",
     (45, 60), "wgs84",
     {"METHOD": 0, "MODE": 1, "OBSERVER_HEIGHT": 2, "START_ANGLE": 300, "END_ANGLE": 40},
     ["--method", "los", "--mode", "ground", "--observer-height", "2", "--target-height", "0",
      "--curvature-coefficient", "0.85714", "--start-angle", "300", "--end-angle", "40"]),
    ("the vertical angle, a ring and pitch limits",
     (70, 25), "utm",
     {"METHOD": 0, "MODE": 3, "OBSERVER_HEIGHT": 5, "MIN_DISTANCE": 150, "MAX_DISTANCE": 2500,
      "LOW_PITCH": -8, "HIGH_PITCH": 3},
     ["--method", "los", "--mode", "angle", "--observer-height", "5", "--target-height", "0",
      "--curvature-coefficient", "0.85714", "--min-distance", "150", "--max-distance", "2500",
      "--low-pitch", "-8", "--high-pitch", "3"]),
]


def observer_parameter(cell, crs):
    if crs == "utm":
        x, y = qs.cell_centre(*cell)
        return "{!r},{!r} [EPSG:{}]".format(x, y, qs.UTM)
    lon, lat = qs.lonlat_of_cell(*cell)
    return "{!r},{!r} [EPSG:4326]".format(lon, lat)


@pytest.mark.parametrize("title,cell,crs,parameters,arguments", VIEWSHED_CASES,
                         ids=[case[0] for case in VIEWSHED_CASES])
def test_viewshed_equals_harnolt_view(world, title, cell, crs, parameters, arguments):
    if "--mode" in arguments and not qs.harnolt_has(HARNOLT, "view", "--mode"):
        pytest.skip("this build's harnolt view has no --mode")
    root = world["root"]
    name = "view_{}".format(VIEWSHED_CASES.index(next(c for c in VIEWSHED_CASES if c[0] == title)))
    from_qgis = os.path.join(root, name + "_qgis.tif")
    from_cli = os.path.join(root, name + "_cli.tif")
    run = world["qgis"].run("harnolt:viewshed", dict(
        INPUT=world["dem"], BAND=1, OBSERVER=observer_parameter(cell, crs),
        OUTPUT=from_qgis, **parameters))
    assert run.returncode == 0, run.stdout + run.stderr
    x, y = qs.cell_centre(*cell)
    cli = qs.run_harnolt(HARNOLT, ["view", "-q", "--pos", "{!r},{!r}".format(x, y)] + arguments
                         + [world["dem"], from_cli])
    assert cli.returncode == 0, cli.stderr
    result = qs.assert_same_raster(from_qgis, from_cli)
    # Not one value everywhere: the comparison says something.
    assert qs.distinct_values(result["cells"]) >= 2


# Runs that fail: one message naming the cause, no result.
FAILING = [
    ("an observer outside the DEM", "harnolt:viewshed",
     {"OBSERVER": "0,0 [EPSG:{}]".format(qs.UTM)}, "outside"),
    ("the walk with a float output", "harnolt:viewshed",
     {"OBSERVER": "{!r},{!r} [EPSG:{}]".format(*qs.cell_centre(5, 5), qs.UTM), "METHOD": 1,
      "MODE": 1}, "visibility only"),
    ("a sector with one end", "harnolt:viewshed",
     {"OBSERVER": "{!r},{!r} [EPSG:{}]".format(*qs.cell_centre(5, 5), qs.UTM),
      "START_ANGLE": 30}, "both its start and its end"),
    ("observers twice", "harnolt:cumulative", {"OBSERVERS": "@points", "SPACING": 10},
     "not both"),
    ("no observers", "harnolt:cumulative", {}, "observers are missing"),
]


@pytest.mark.parametrize("title,algorithm,parameters,message", FAILING,
                         ids=[case[0] for case in FAILING])
def test_failures_say_why_and_write_nothing(world, points, title, algorithm, parameters, message):
    output = os.path.join(world["root"], "failed.tif")
    parameters = {k: (points if v == "@points" else v) for k, v in parameters.items()}
    run = world["qgis"].run(algorithm, dict(INPUT=world["dem"], BAND=1, OUTPUT=output,
                                            **parameters))
    assert run.returncode != 0
    assert message in run.stdout + run.stderr, run.stdout + run.stderr
    assert not os.path.exists(output)


def test_without_the_package_the_algorithms_say_how_to_install_it(world):
    env = dict(world["qgis"].env, PYTHONPATH="")
    if qs.package_importable(env):
        pytest.skip("harnolt's package is installed for the system's Python: it cannot be missing")
    output = os.path.join(world["root"], "nopackage.tif")
    x, y = qs.cell_centre(45, 60)
    run = world["qgis"].run("harnolt:viewshed", dict(
        INPUT=world["dem"], BAND=1, OBSERVER="{!r},{!r}".format(x, y), OUTPUT=output), env)
    assert run.returncode != 0
    assert "harnolt's Python package is not installed" in run.stdout + run.stderr
    assert "pip install --no-build-isolation" in run.stdout + run.stderr
    assert not os.path.exists(output)


# Many observers: a GeoPackage in WGS 84 on the UTM DEM, with per-point
# heights and radii, some empty (the command's values then), one point off
# the DEM and one on its nodata block (both skipped).
POINT_CELLS = [
    ((45, 60), 2.0, None),
    ((70, 25), None, 900.0),
    ((10, 100), 15.0, 2000.0),
    ((30, 30), None, None),
    ((80, 110), 5.0, 600.0),
    ((55, 5), 1.0, 1200.0),
    ((ROWS // 5 + 1, COLS // 6 + 2), 2.0, None),  # on the nodata block
]


@pytest.fixture(scope="module")
def points(world):
    rows = [qs.lonlat_of_cell(*cell) + (height, radius) for cell, height, radius in POINT_CELLS]
    lon, lat = qs.lonlat_of_cell(-40, 60)  # north of the DEM
    rows.append((lon, lat, None, None))
    return qs.write_points(os.path.join(world["root"], "points.gpkg"), rows)


CUMULATIVE_CASES = [
    ("points with height and radius fields",
     {"OBSERVERS": "@points", "HEIGHT_FIELD": "h", "RADIUS_FIELD": "r",
      "OBSERVER_HEIGHT": 3, "MAX_DISTANCE": 1500},
     ["--observers", "@points", "--height-field", "h", "--radius-field", "r",
      "--observer-height", "3", "--max-distance", "1500"]),
    ("points, no fields, shares",
     {"OBSERVERS": "@points", "OBSERVER_HEIGHT": 2, "MAX_DISTANCE": 1000, "SHARE": True},
     ["--observers", "@points", "--observer-height", "2", "--max-distance", "1000", "--share"]),
    ("an observer every 25 cells",
     {"SPACING": 25, "OBSERVER_HEIGHT": 2},
     ["--observer-spacing", "25", "--observer-height", "2"]),
]


@pytest.mark.parametrize("title,parameters,arguments", CUMULATIVE_CASES,
                         ids=[case[0] for case in CUMULATIVE_CASES])
def test_cumulative_equals_harnolt_cumulative(world, points, title, parameters, arguments):
    if not qs.harnolt_has(HARNOLT, "cumulative"):
        pytest.skip("this build's harnolt has no cumulative command to compare with")
    root = world["root"]
    name = "cumulative_{}".format(CUMULATIVE_CASES.index(
        next(c for c in CUMULATIVE_CASES if c[0] == title)))
    from_qgis = os.path.join(root, name + "_qgis.tif")
    from_cli = os.path.join(root, name + "_cli.tif")
    parameters = {k: (points if v == "@points" else v) for k, v in parameters.items()}
    run = world["qgis"].run("harnolt:cumulative", dict(
        INPUT=world["dem"], BAND=1, OUTPUT=from_qgis, **parameters))
    assert run.returncode == 0, run.stdout + run.stderr
    if "OBSERVERS" in parameters:
        assert "1 of them outside the DEM and 1 on its nodata cells: skipped" in run.stdout
    arguments = [points if a == "@points" else a for a in arguments]
    cli = qs.run_harnolt(HARNOLT, ["cumulative", "-q", "--method", "los"] + arguments
                         + [world["dem"], from_cli])
    assert cli.returncode == 0, cli.stderr
    result = qs.assert_same_raster(from_qgis, from_cli)
    assert result["cells"].max() > 0
