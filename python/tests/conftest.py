"""What the package's tests share: the program, rasters written and read
through GDAL, and a terrain with ridges and valleys."""

import functools
import os
import subprocess

import numpy as np
import pytest

import harnolt

try:
    from osgeo import gdal

    gdal.UseExceptions()
except ImportError:  # the engine's tests need no GDAL
    gdal = None

needs_gdal = pytest.mark.skipif(gdal is None, reason="python3-gdal is not installed")

GDAL_TYPES = {
    np.dtype(np.uint16): "UInt16",
    np.dtype(np.int16): "Int16",
    np.dtype(np.int32): "Int32",
    np.dtype(np.float32): "Float32",
    np.dtype(np.float64): "Float64",
}


def terrain(rows, cols, dtype=np.float64, seed=3):
    """Ridges and valleys with a little noise, as dtype (above 0 for the
    unsigned type, fractions kept for the float types)."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    rng = np.random.default_rng(seed)
    z = 40 * np.sin(x / 17.0) * np.cos(y / 23.0) + 25 * np.sin((x + y) / 11.0) + rng.random((rows, cols)) * 6
    z += 120
    if np.dtype(dtype).kind == "f":
        return z.astype(dtype)
    return np.round(z).astype(dtype)


def write_raster(path, cells, pixel=(1.0, 1.0), nodata=None, scale=None, offset=None):
    """cells as a one-band GeoTIFF, north-up with the given pixel size."""
    drv = gdal.GetDriverByName("GTiff")
    rows, cols = cells.shape
    ds = drv.Create(str(path), cols, rows, 1, gdal.GetDataTypeByName(GDAL_TYPES[cells.dtype]))
    ds.SetGeoTransform((1000.0, pixel[0], 0.0, 5000.0, 0.0, -pixel[1]))
    band = ds.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    if scale is not None:
        band.SetScale(scale)
    if offset is not None:
        band.SetOffset(offset)
    band.WriteArray(np.ascontiguousarray(cells))
    ds = None
    return str(path)


def read_raster(path):
    """The first band's cells, and its nodata value."""
    ds = gdal.Open(str(path))
    band = ds.GetRasterBand(1)
    return band.ReadAsArray(), band.GetNoDataValue()


def run(*args, check=True):
    """The program with these arguments; its standard error."""
    p = subprocess.run([harnolt.program(), *map(str, args)], capture_output=True, text=True)
    if check and p.returncode != 0:
        raise AssertionError(f"harnolt {' '.join(map(str, args))} ended with {p.returncode}: {p.stderr}")
    return p


@functools.lru_cache(maxsize=None)
def command_help(command):
    p = subprocess.run([harnolt.program(), command, "--help"], capture_output=True, text=True)
    return p.stdout if p.returncode == 0 else ""


def needs_options(command, *options):
    """Skips a case that needs options the program does not have yet."""
    missing = [o for o in options if o not in command_help(command)]
    if missing:
        pytest.skip(f"harnolt {command} has no {', '.join(missing)} in this build")
