"""Many observers with a range on a large DEM: in this process (no Dask)
against a LocalCluster of 1, 2 and 4 worker processes, side by side in one
run. Wall time, and the peak memory of the caller and of each worker.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/scaling.py [--size 8000] [--observers 2000]

Each configuration runs in a process of its own, so that the peaks are its
own; all must give the same counts.
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def make_dem(path, size, pixel):
    # Ridges of several wavelengths with noise, 16-bit metres, tiled so that
    # a window reads only its blocks.
    from osgeo import gdal

    gdal.UseExceptions()
    ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 1, gdal.GDT_Int16, ["TILED=YES", "BLOCKXSIZE=256",
                                                                                    "BLOCKYSIZE=256"])
    ds.SetGeoTransform((500000.0, pixel, 0.0, 4100000.0, 0.0, -pixel))
    rng = np.random.default_rng(1)
    x = np.arange(size, dtype=np.float64)
    for r0 in range(0, size, 1000):
        y = np.arange(r0, min(size, r0 + 1000), dtype=np.float64)[:, None]
        z = (300 * np.sin(x / 900.0) * np.cos(y / 1300.0) + 120 * np.sin((x + y) / 260.0)
             + 40 * np.sin(x / 57.0) * np.sin(y / 83.0) + rng.random((len(y), size)) * 8 + 600)
        ds.GetRasterBand(1).WriteArray(np.round(z).astype(np.int16), 0, r0)
    ds = None


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def one(config, path, observers, radius, size):
    import harnolt
    import harnolt.dask

    rng = np.random.default_rng(2)
    cells = np.column_stack([rng.integers(0, size, observers), rng.integers(0, size, observers)])
    start = time.perf_counter()
    workers, cpu = [], 0.0
    if config == "in-process":
        cpu0 = cpu_s()
        counts = harnolt.dask.cumulative(path, cells, client=None, max_distance=radius)
        cpu = cpu_s() - cpu0
    else:
        import distributed

        n = int(config)
        with distributed.LocalCluster(n_workers=n, threads_per_worker=3, processes=True, dashboard_address=None,
                                      silence_logs=40) as cluster, distributed.Client(cluster) as client:
            client.wait_for_workers(n)
            cpu0 = sum(client.run(cpu_s).values())
            start = time.perf_counter()
            # One engine thread a task: the workers' thread slots are the parallelism.
            counts = harnolt.dask.cumulative(path, cells, client=client, max_distance=radius, threads=1)
            wall = time.perf_counter() - start
            workers = list(client.run(peak_mb).values())
            cpu = sum(client.run(cpu_s).values()) - cpu0
    if config == "in-process":
        wall = time.perf_counter() - start
    return {"config": config, "wall": wall, "cpu": cpu, "load": os.getloadavg()[0], "caller_mb": peak_mb(), "worker_mb": max(workers) if workers else None,
            "sum": int(counts.sum(dtype=np.uint64)), "digest": hashlib.sha1(counts.tobytes()).hexdigest()[:12]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=8000)
    ap.add_argument("--observers", type=int, default=2000)
    ap.add_argument("--radius", type=float, default=5000.0)
    ap.add_argument("--pixel", type=float, default=25.0)
    ap.add_argument("--dem")
    ap.add_argument("--one")
    args = ap.parse_args()
    if args.one:
        print(json.dumps(one(args.one, args.dem, args.observers, args.radius, args.size)))
        return
    folder = tempfile.mkdtemp(prefix="harnolt-scaling-")
    dem = os.path.join(folder, "dem.tif")
    make_dem(dem, args.size, args.pixel)
    print(f"{args.observers} observers, {args.radius:g} m radius, {args.size}x{args.size} DEM of {args.pixel:g} m "
          f"cells, {os.cpu_count()} cores (shared machine)")
    print(f"{'run':<34} {'wall s':>8} {'CPU s':>7} {'caller MB':>10} {'peak MB a worker':>17} {'load':>5}  counts")
    rows = []
    for config in ["in-process", "1", "2", "4"]:
        out = subprocess.run([sys.executable, __file__, "--one", config, "--dem", dem, "--size", str(args.size),
                              "--observers", str(args.observers), "--radius", str(args.radius)],
                             capture_output=True, text=True, check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        rows.append(r)
        name = "no Dask (batches here, 15 threads)" if config == "in-process" else \
            f"LocalCluster {config} worker{'s' if config != '1' else ''} x 3 threads"
        worker = f"{r['worker_mb']:.0f}" if r["worker_mb"] else "-"
        print(f"{name:<34} {r['wall']:>8.1f} {r['cpu']:>7.0f} {r['caller_mb']:>10.0f} {worker:>17} {r['load']:>5.0f}  "
              f"{r['digest']}", flush=True)
    assert len({r["digest"] for r in rows}) == 1, "the configurations disagree"
    os.unlink(dem)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
