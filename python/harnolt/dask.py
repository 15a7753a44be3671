"""harnolt.dask: many observers over a Dask cluster.

    cumulative(path, observers, *, client=None, batch=None, output=None, **options)

The observers are split into batches of neighbours; each batch is a Dask
task that opens the DEM itself (a path or URL GDAL reads, the same for every
worker), reads only the window its observers' ranges cover, counts there and
returns the window's counts. They are summed into one grid as they arrive.
Dask schedules the tasks, retries one whose worker dies and shows them on
its dashboard; harnolt runs no scheduler of its own.
"""

from __future__ import annotations

import math
import os
import tempfile

import numpy as np

import harnolt

__all__ = ["cumulative", "plan", "describe"]


def _gdal():
    try:
        from osgeo import gdal
    except ImportError:
        raise ImportError("harnolt.dask reads rasters through GDAL's Python bindings (python3-gdal)") from None
    gdal.UseExceptions()
    return gdal


# The band types read as they are stored (the engine takes them, and the
# command line converts them from there); the others are read as doubles,
# as the command line reads them.
_NATIVE = {"Byte": np.uint16, "UInt16": np.uint16, "Int16": np.int16, "Int32": np.int32, "Float32": np.float32}


def _open(path, band):
    gdal = _gdal()
    try:
        ds = gdal.OpenEx(path, gdal.OF_RASTER | gdal.OF_READONLY)
    except RuntimeError as e:
        if "://" not in path and not os.path.exists(path):
            raise ValueError(f"cannot open {path}: no such file") from None
        raise ValueError(f"cannot open {path} as a raster: {e}") from None
    if not 1 <= band <= ds.RasterCount:
        raise ValueError(f"{path} has {ds.RasterCount} band{'s' if ds.RasterCount != 1 else ''}; there is no band {band}")
    return ds, ds.GetRasterBand(band)


def describe(path, band=1):
    """What every task needs to know of the DEM, read once by the caller:
    its size, pixel size, nodata, scale and offset, and georeferencing."""
    gdal = _gdal()
    ds, b = _open(path, band)
    gt = ds.GetGeoTransform(can_return_null=True)
    scale, offset = b.GetScale(), b.GetOffset()
    scale = 1.0 if scale is None else scale
    offset = 0.0 if offset is None else offset
    if not (math.isfinite(scale) and math.isfinite(offset) and scale != 0):
        raise ValueError(f"band {band} of {path} has a scale of {scale!r} and an offset of {offset!r}; elevations "
                         "need a finite scale other than 0 and a finite offset")
    kind = gdal.GetDataTypeName(b.DataType)
    if kind.startswith("C"):
        raise ValueError(f"band {band} of {path} holds complex values ({kind}); elevations are real numbers")
    pixel = (math.hypot(gt[1], gt[4]), math.hypot(gt[2], gt[5])) if gt else None
    wkt = ds.GetProjection()
    if wkt and pixel:
        from osgeo import osr

        srs = osr.SpatialReference(wkt=wkt)
        if srs.IsGeographic():
            raise ValueError(f"{path} is in degrees of longitude and latitude; harnolt.dask measures distances by "
                             "the pixel size: reproject it first (gdalwarp -t_srs with a projected CRS)")
        # A projected CRS in feet (or any unit): the pixel size in metres, as
        # the command line converts it.
        unit = srs.GetLinearUnits() if srs.IsProjected() else 1.0
        if unit > 0 and unit != 1:
            pixel = (pixel[0] * unit, pixel[1] * unit)
    return {
        "path": path, "band": band, "rows": ds.RasterYSize, "cols": ds.RasterXSize, "type": kind,
        "geotransform": gt, "projection": ds.GetProjection(), "nodata": b.GetNoDataValue(), "scale": scale,
        "offset": offset,
        # The ground length of a column's and a row's step, as the command line takes them.
        "pixel": pixel,
    }


def _read(desc, r0, c0, rows, cols):
    """The window's stored values, in the type the command line reads."""
    gdal = _gdal()
    _ds, b = _open(desc["path"], desc["band"])
    native = _NATIVE.get(desc["type"])
    buf = gdal.GetDataTypeByName("Float64") if native is None else gdal.GetDataTypeByName(
        {np.uint16: "UInt16", np.int16: "Int16", np.int32: "Int32", np.float32: "Float32"}[native])
    cells = b.ReadAsArray(c0, r0, cols, rows, buf_type=buf)
    if cells is None:
        raise RuntimeError(f"cannot read {desc['path']} at rows {r0} to {r0 + rows - 1}")
    return cells


def _task_threads(threads):
    # 0: the worker's share of its machine's processors, so that a worker
    # running several tasks at once does not run more threads than it has.
    if threads:
        return threads
    try:
        from distributed import get_worker

        slots = get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        return 0
    return max(1, harnolt._core.hardware_threads() // max(1, slots))


def _run_batch(desc, settings, window, cells, heights, radii, share):
    """One task: the batch's window read, its observers counted there. The
    window's counts (and covering counts for shares) come back with it."""
    r0, c0, rows, cols = window
    stored = _read(desc, r0, c0, rows, cols)
    s = dict(settings, threads=_task_threads(settings["threads"]))
    counts, covering, nodata = harnolt._cumulative(stored, cells - np.array([r0, c0]), heights, radii, share, s, None)
    counts[nodata] = 0
    return window, counts, covering if share else None


def _nodata_strip(desc, settings, r0, rows):
    """One task: which cells of rows r0 .. r0+rows-1 have no elevation (NaN
    or the band's nodata value, compared before scale and offset), packed."""
    stored = _read(desc, r0, 0, rows, desc["cols"])
    mask = np.isnan(stored) if stored.dtype.kind == "f" else np.zeros(stored.shape, bool)
    if settings["nodata"] is not None:
        mask |= stored == settings["nodata"]
    return r0, np.packbits(mask, axis=None), mask.shape


def _box(at, half, n):
    # The engine's box for an observer with a range: its cells within range
    # plus one, clipped to the grid (harnolt/engine/cumulative.cpp).
    lo = int(max(0.0, at - half))
    return lo, int(min(n - 1.0, at + half)) + 1


def plan(desc, cells, radii, method, batch):
    """The batches: arrays of observer indices, neighbours together, and the
    window (first row, first column, rows, columns) each one reads.

    A window holds the box the engine works on for each of its observers
    (on the whole grid: the cells in range plus one), so that the engine
    works on the same cells from the same corner in the window as in the
    whole grid, and gives the same verdicts to the last tie."""
    rows, cols = desc["rows"], desc["cols"]
    pw, ph = desc["pixel"] or (1.0, 1.0)
    n = len(cells)
    if n == 0:
        return []
    whole = (0, 0, rows, cols)
    half = np.zeros((n, 2))
    boxed = np.zeros(n, bool)  # whether the engine takes a box, not the whole grid, for the observer
    if method != "walk" and radii is not None:
        half[:, 0] = np.floor(radii / ph) + 1
        half[:, 1] = np.floor(radii / pw) + 1
        boxed = (radii > 0) & ~((half[:, 0] >= rows) & (half[:, 1] >= cols))
    # Neighbours together: tiles about a box wide, in a snake's order.
    tile = int(max(64, np.median(2 * np.minimum(half[:, 0], rows)))) if boxed.any() else max(rows, cols)
    tr, tc = cells[:, 0] // tile, cells[:, 1] // tile
    order = np.lexsort((np.where(tr % 2 == 0, tc, -tc), tr))
    batches = []
    for start in range(0, n, batch):
        idx = order[start:start + batch]
        if not boxed[idx].all():
            batches.append((idx, whole))
            continue
        rb = [_box(cells[k, 0], half[k, 0], rows) for k in idx]
        cb = [_box(cells[k, 1], half[k, 1], cols) for k in idx]
        r0, r1 = min(b[0] for b in rb), max(b[1] for b in rb)
        c0, c1 = min(b[0] for b in cb), max(b[1] for b in cb)
        # On a window no wider than an observer's half box the engine takes
        # the whole window, from its corner: only the box's own corner will do.
        if any(half[k, 0] >= r1 - r0 and half[k, 1] >= c1 - c0 and (rb[j][0], cb[j][0]) != (r0, c0)
               for j, k in enumerate(idx)):
            batches.append((idx, whole))
            continue
        batches.append((idx, (r0, c0, r1 - r0, c1 - c0)))
    return batches


def _current_client(client):
    if client is not None:
        return client
    try:
        from distributed import default_client

        return default_client()
    except (ImportError, ValueError):
        return None


def cumulative(path, observers, *, client=None, batch=None, output=None, method="los", band=1, observer_height=2.0,
               heights=None, target_height=0.0, curvature=0.85714, max_distance=None, radii=None, share=False,
               threads=0, retries=0, overwrite=False, progress=None, **limits):
    """How many observers see each cell of the DEM at path, over a Dask cluster.

    path                    a raster GDAL reads (GeoTIFF, COG, VRT, /vsicurl/,
                            /vsis3/ ...), the same name on every worker
    observers               an (N, 2) array of cells (row, col), or a list;
                            observers outside the grid or on nodata are skipped
    client=                 a distributed.Client (default: the current one; with
                            none the batches run here, one after the other)
    batch=N                 observers per task (default: about four tasks per
                            worker thread, at most 256 observers)
    output=FILE             also written there as a GeoTIFF with the DEM's
                            georeferencing (UInt16 counts, UInt32 above 65535
                            observers, Float32 shares), nodata on the DEM's
                            nodata cells; overwrite=True replaces a file
    band=N                  the DEM's band (default 1)
    threads=N               engine threads per task (default: the worker's
                            processors over its thread slots)
    retries=N               further tries of a task that raised (a task whose
                            worker died is retried by Dask in any case)
    progress=f              f(share) with the share of batches done

    The other options are those of harnolt.cumulative(): method,
    observer_height, heights, target_height, curvature, max_distance, radii,
    share and the limits of the view. The DEM's cells are converted as the
    command line converts them (its nodata, scale and offset), and the pixel
    size is the geotransform's. Returns the counts (uint32, 0 on nodata) or
    the shares (float32, NaN on nodata), equal cell for cell to
    harnolt.cumulative on the whole DEM and to `harnolt cumulative`.
    """
    path = os.fspath(path)
    desc = describe(path, band)
    if desc["pixel"] is None and method != "walk":
        raise ValueError(f"the line of sight needs the pixel size of {path}, which has none")
    s = harnolt._settings(method, "visibility", desc["pixel"] or (1.0, 1.0), observer_height, target_height,
                          curvature, max_distance, desc["nodata"], threads, limits, allow_nodata_value=False)
    s["scale"], s["offset"] = desc["scale"], desc["offset"]
    cells = harnolt._observer_cells(observers)
    n = len(cells)
    h = harnolt._per_observer("heights", heights, n, s["observer_height"])
    r = harnolt._per_observer("radii", radii, n, s["max_distance"]) if (radii is not None or s["max_distance"]) \
        else None
    if r is not None and s["method"] == "walk" and r.any():
        raise ValueError("radii apply to method='los' only; the walk has no limits of the view")
    if output is not None:
        output = os.fspath(output)
        if os.path.exists(output) and not overwrite:
            raise ValueError(f"{output} exists; overwrite=True replaces it")
    inside = (cells[:, 0] >= 0) & (cells[:, 0] < desc["rows"]) & (cells[:, 1] >= 0) & (cells[:, 1] < desc["cols"])
    keep = np.flatnonzero(inside)
    cells, h = cells[keep], h[keep]
    r = None if r is None else r[keep]

    client = _current_client(client)
    if batch is None:
        slots = sum(client.nthreads().values()) if client is not None else 1
        batch = max(1, min(256, math.ceil(len(cells) / (4 * slots))))
    elif isinstance(batch, bool) or not isinstance(batch, int) or batch < 1:
        raise ValueError(f"batch must be a whole number of 1 or more, not {batch!r}")
    batches = plan(desc, cells, r, s["method"], batch)

    counts = np.zeros((desc["rows"], desc["cols"]), np.uint32)
    covering = np.zeros_like(counts) if share else None

    def add(result):
        (r0, c0, nr, nc), part, cover = result
        counts[r0:r0 + nr, c0:c0 + nc] += part
        if share:
            covering[r0:r0 + nr, c0:c0 + nc] += cover

    def args_of(idx, window):
        return (desc, s, window, cells[idx], h[idx], None if r is None else r[idx], share)

    needs_mask = share or output is not None
    strip = 512
    strips = list(range(0, desc["rows"], strip)) if needs_mask else []
    mask = np.zeros(counts.shape, bool) if needs_mask else None

    def add_mask(result):
        r0, packed, shape = result
        mask[r0:r0 + shape[0]] = np.unpackbits(packed, count=shape[0] * shape[1]).reshape(shape).astype(bool)

    total = len(batches) + len(strips)
    done = 0

    def advance():
        nonlocal done
        done += 1
        if progress is not None and progress(done / total) is False:
            raise harnolt.Cancelled("cancelled: the computation was stopped before it was done")

    if client is None:
        for idx, window in batches:
            add(_run_batch(*args_of(idx, window)))
            advance()
        for r0 in strips:
            add_mask(_nodata_strip(desc, s, r0, min(strip, desc["rows"] - r0)))
            advance()
    else:
        from distributed import as_completed

        token = os.urandom(4).hex()
        futures = {client.submit(_run_batch, *args_of(idx, window), key=f"harnolt-batch-{k}-{token}",
                                 retries=retries): add for k, (idx, window) in enumerate(batches)}
        futures.update({client.submit(_nodata_strip, desc, s, r0, min(strip, desc["rows"] - r0),
                                      key=f"harnolt-nodata-{r0}-{token}", retries=retries): add_mask
                        for r0 in strips})
        try:
            for future in as_completed(list(futures)):
                futures[future](future.result())
                future.release()
                advance()
        finally:
            client.cancel(list(futures))

    if needs_mask:
        counts[mask] = 0
    result = harnolt._shares(counts, covering, mask) if share else counts
    if output is not None:
        _write(output, desc, result, mask, len(cells), share)
    return result


def _write(output, desc, values, mask, observers, share):
    """The result as a GeoTIFF beside OUTPUT under a temporary name, put in
    place once complete."""
    gdal = _gdal()
    if share:
        kind, nodata = "Float32", float("nan")
    elif observers > 65535:
        kind, nodata = "UInt32", 4294967295
    else:
        kind, nodata = "UInt16", 65535
    folder = os.path.dirname(os.path.abspath(output))
    fd, temporary = tempfile.mkstemp(prefix=".harnolt-", suffix=".tif", dir=folder)
    os.close(fd)
    try:
        drv = gdal.GetDriverByName("GTiff")
        ds = drv.Create(temporary, desc["cols"], desc["rows"], 1, gdal.GetDataTypeByName(kind),
                        ["COMPRESS=DEFLATE", "TILED=YES", "BIGTIFF=IF_SAFER"])
        if desc["geotransform"]:
            ds.SetGeoTransform(desc["geotransform"])
        if desc["projection"]:
            ds.SetProjection(desc["projection"])
        b = ds.GetRasterBand(1)
        b.SetNoDataValue(nodata)
        out = values.astype(np.float32 if share else np.uint16 if kind == "UInt16" else np.uint32)
        if not share:
            out[mask] = nodata
        b.WriteArray(out)
        ds.FlushCache()
        ds = None
        os.replace(temporary, output)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
