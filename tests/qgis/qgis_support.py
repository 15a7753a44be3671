"""Support of the QGIS plugin's tests: the real qgis_process with the plugin
installed from its zip into a throwaway profile, the fixtures (a GeoTIFF in
UTM and a GeoPackage of points in WGS 84), and the comparison of rasters."""

import os
import shutil
import subprocess
import sys
import importlib.util

import numpy as np
from osgeo import gdal, ogr, osr

gdal.UseExceptions()
ogr.UseExceptions()

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
ZIP_SCRIPT = os.path.join(REPO, "tools", "qgis_plugin_zip.py")
PLUGIN = "harnolt_qgis"


def qgis_process():
    """The qgis_process to run, or None. Debian's /usr/bin/qgis_process is a
    shell wrapper that passes --noversioncheck, an option its 3.22 binary
    refuses ("Command --noversioncheck not known!"), so the binary beside it
    is run when there is one."""
    found = shutil.which("qgis_process")
    if found is None:
        return None
    binary = found + ".bin"
    return binary if os.access(binary, os.X_OK) else found


def install_from_zip(zip_path, plugins):
    """Unpacks the zip with QGIS's own installer routine, as "Install from
    ZIP" does, and returns the plugin's folder name found as QGIS finds it
    (the folder of the first metadata.txt)."""
    import zipfile
    with zipfile.ZipFile(zip_path) as archive:
        metadata = sorted(n for n in archive.namelist() if n.endswith("metadata.txt"))
    name = os.path.split(metadata[0])[0] if metadata else None
    installer = "/usr/share/qgis/python/pyplugin_installer/unzip.py"
    found = importlib.util.spec_from_file_location("qgis_installer_unzip", installer)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.unzip(zip_path, plugins)
    return name


class Qgis:
    """qgis_process with the plugin from the zip, in a profile of its own."""

    def __init__(self, root, package_path):
        self.root = root
        self.binary = qgis_process()
        self.zip = os.path.join(root, "harnolt_qgis.zip")
        subprocess.run([sys.executable, ZIP_SCRIPT, self.zip], check=True, stdout=subprocess.DEVNULL)
        self.plugins = os.path.join(root, "plugins")
        self.plugin_name = install_from_zip(self.zip, self.plugins)
        home = os.path.join(root, "home")
        runtime = os.path.join(root, "runtime")
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "QGIS_PLUGINPATH": self.plugins,
            "QGIS_CUSTOM_CONFIG_PATH": os.path.join(root, "profile"),
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "PYTHONNOUSERSITE": "1",
            "PYTHONPATH": package_path,
        })
        self.enable = self.run_raw(["plugins", "enable", PLUGIN], self.env)

    def run_raw(self, arguments, env):
        return subprocess.run([self.binary] + arguments, env=env, capture_output=True,
                              text=True, timeout=600)

    def run(self, algorithm, parameters, env=None):
        """qgis_process run ALGORITHM -- NAME=VALUE ...; the completed process."""
        arguments = ["run", algorithm, "--"]
        for name, value in parameters.items():
            arguments.append("{}={}".format(name, value))
        return self.run_raw(arguments, env or self.env)


def package_importable(env):
    """Whether QGIS's Python (the system's) imports harnolt with ENV."""
    probe = subprocess.run(["/usr/bin/python3", "-c", "import harnolt"], env=env,
                           capture_output=True)
    return probe.returncode == 0


def harnolt_has(binary, command, option=None):
    """Whether this build's program has COMMAND (and OPTION in its help):
    the algorithms are compared with the command only where it exists."""
    run = subprocess.run([binary, command, "--help"], capture_output=True, text=True)
    text = run.stdout + run.stderr
    if "unknown command" in text:
        return False
    return option is None or option in text


def distinct_values(cells):
    values = cells[~np.isnan(cells)] if np.issubdtype(cells.dtype, np.floating) else cells
    return len(np.unique(values))


def run_harnolt(binary, arguments):
    return subprocess.run([binary] + arguments, capture_output=True, text=True, timeout=600)


# Fixtures ------------------------------------------------------------------

UTM = 32633
ORIGIN = (500000.0, 4100000.0)
PIXEL = 30.0
NODATA = -32768


def terrain(rows, cols, seed=7):
    """Hills and a ridge, whole metres, with a block of nodata cells: enough
    relief that views end at crests in every direction."""
    rng = np.random.default_rng(seed)
    r, c = np.mgrid[0:rows, 0:cols].astype(np.float64)
    z = 300.0 + 0.8 * r
    for _ in range(9):
        cr, cc = rng.uniform(0, rows), rng.uniform(0, cols)
        height, width = rng.uniform(40, 160), rng.uniform(5, 20)
        z += height * np.exp(-((r - cr) ** 2 + (c - cc) ** 2) / (2 * width ** 2))
    z += 90.0 * np.exp(-((c - 0.6 * cols - 0.3 * (r - rows / 2)) ** 2) / 18.0)
    grid = np.round(z).astype(np.int16)
    grid[rows // 5: rows // 5 + 4, cols // 6: cols // 6 + 5] = NODATA
    return grid


def write_dem(path, grid):
    driver = gdal.GetDriverByName("GTiff")
    rows, cols = grid.shape
    dataset = driver.Create(path, cols, rows, 1, gdal.GDT_Int16)
    dataset.SetGeoTransform((ORIGIN[0], PIXEL, 0.0, ORIGIN[1], 0.0, -PIXEL))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(UTM)
    dataset.SetProjection(srs.ExportToWkt())
    band = dataset.GetRasterBand(1)
    band.SetNoDataValue(NODATA)
    band.WriteArray(grid)
    dataset.FlushCache()
    dataset = None
    return path


def to_wgs84():
    source, target = osr.SpatialReference(), osr.SpatialReference()
    source.ImportFromEPSG(UTM)
    target.ImportFromEPSG(4326)
    for srs in (source, target):
        srs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return osr.CoordinateTransformation(source, target)


def cell_centre(row, col):
    return ORIGIN[0] + (col + 0.5) * PIXEL, ORIGIN[1] - (row + 0.5) * PIXEL


def lonlat_of_cell(row, col):
    x, y = cell_centre(row, col)
    lon, lat, _ = to_wgs84().TransformPoint(x, y)
    return lon, lat


def write_points(path, points):
    """A GeoPackage of points in EPSG:4326: (lon, lat, height or None,
    radius or None) each, fields h and r."""
    driver = ogr.GetDriverByName("GPKG")
    source = driver.CreateDataSource(path)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    layer = source.CreateLayer("observers", srs, ogr.wkbPoint)
    for name in ("h", "r"):
        layer.CreateField(ogr.FieldDefn(name, ogr.OFTReal))
    for lon, lat, height, radius in points:
        feature = ogr.Feature(layer.GetLayerDefn())
        if height is not None:
            feature.SetField("h", height)
        if radius is not None:
            feature.SetField("r", radius)
        point = ogr.Geometry(ogr.wkbPoint)
        point.AddPoint_2D(lon, lat)
        feature.SetGeometry(point)
        layer.CreateFeature(feature)
    source = None
    return path


# Comparing results ---------------------------------------------------------

def raster(path):
    """The cells, type, nodata, geotransform and CRS of a one-band raster."""
    dataset = gdal.Open(path)
    band = dataset.GetRasterBand(1)
    srs = osr.SpatialReference()
    srs.ImportFromWkt(dataset.GetProjection())
    return {
        "cells": band.ReadAsArray(),
        "type": gdal.GetDataTypeName(band.DataType),
        "nodata": band.GetNoDataValue(),
        "geotransform": dataset.GetGeoTransform(),
        "srs": srs,
        "size": (dataset.RasterYSize, dataset.RasterXSize),
    }


def assert_same_raster(actual_path, expected_path):
    actual, expected = raster(actual_path), raster(expected_path)
    assert actual["size"] == expected["size"]
    assert actual["type"] == expected["type"]
    assert actual["geotransform"] == expected["geotransform"]
    assert actual["srs"].IsSame(expected["srs"]), actual["srs"].ExportToWkt()
    same_nodata = (actual["nodata"] == expected["nodata"]
                   or (actual["nodata"] is not None and expected["nodata"] is not None
                       and np.isnan(actual["nodata"]) and np.isnan(expected["nodata"])))
    assert same_nodata, (actual["nodata"], expected["nodata"])
    a, e = actual["cells"], expected["cells"]
    if np.issubdtype(e.dtype, np.floating):
        assert np.array_equal(a, e, equal_nan=True), np.argwhere(~((a == e) | (np.isnan(a) & np.isnan(e))))[:5]
    else:
        assert np.array_equal(a, e), np.argwhere(a != e)[:5]
    return actual
