#!/usr/bin/env bash
# The picture of docs/cli.md's cumulative example: on the sample terrain, 80
# observers every 40 cells, 10 m up, 4 km of range; their count raster drawn
# over the relief with a colour ramp (no colour: seen by none; dark blue: by
# one; through green to yellow: by the most), the observers as red dots, into
# docs/cumulative.png at twice the size. Needs python3-gdal and python3-numpy.
#   tools/cumulative_picture.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tools/cumulative_picture.sh BUILD_DIR}
folder=images/sample
dem=$folder/valley_m2.raw
[[ -f $dem ]] || "$build/tools/make_sample" "$folder" valley
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/harnolt" cumulative -q --observer-spacing 40 --observer-height 10 --max-distance 4000 \
  --report "$out/towers.csv" "$dem" "$out/count.tif"
/usr/bin/python3 - "$dem" "$folder/valley_m2.txt" "$out/count.tif" "$out/towers.csv" docs/cumulative.png <<'PY'
import csv, sys
import numpy
from osgeo import gdal

dem_path, descr_path, count_path, report_path, png_path = sys.argv[1:]
rows, cols = (int(v) for v in open(descr_path).read().split()[:2])
z = numpy.fromfile(dem_path, dtype="<u2").reshape(rows, cols).astype(numpy.float64)

# Grey relief lit from the north-west at 45 degrees.
dy, dx = numpy.gradient(z, 25.0)
slope = numpy.arctan(numpy.hypot(dx, dy))
aspect = numpy.arctan2(-dx, dy)
sun_az, sun_alt = numpy.radians(315.0), numpy.radians(45.0)
shade = numpy.sin(sun_alt) * numpy.cos(slope) + numpy.cos(sun_alt) * numpy.sin(slope) * numpy.cos(sun_az - aspect)
grey = numpy.clip(60 + 195 * shade, 0, 255)

ds = gdal.Open(count_path)
band = ds.GetRasterBand(1)
count = band.ReadAsArray().astype(numpy.float64)
nodata = band.GetNoDataValue()
seen = count > 0
if nodata is not None:
    seen &= count != nodata
top = count[seen].max() if seen.any() else 1

# The ramp: dark blue, teal, green, yellow, by the share of the most.
stops = numpy.array([[40, 30, 140], [30, 140, 150], [90, 200, 80], [250, 230, 40]], dtype=numpy.float64)
t = numpy.where(seen, (count - 1) / max(top - 1, 1), 0) * (len(stops) - 1)
k = numpy.minimum(t.astype(int), len(stops) - 2)
f = (t - k)[..., None]
ramp = stops[k] * (1 - f) + stops[k + 1] * f
rgb = numpy.repeat(grey[..., None], 3, axis=2)
alpha = 0.7
rgb = numpy.where(seen[..., None], (1 - alpha) * rgb + alpha * ramp, rgb)

for line in csv.DictReader(open(report_path)):
    if line["status"] != "ran":
        continue
    r, c = int(line["row"]), int(line["col"])
    rgb[max(r - 1, 0):r + 2, max(c - 1, 0):c + 2] = [255, 255, 255]
    rgb[r, c] = [230, 20, 20]

rgb = numpy.repeat(numpy.repeat(rgb, 2, axis=0), 2, axis=1).astype(numpy.uint8)
mem = gdal.GetDriverByName("MEM").Create("", rgb.shape[1], rgb.shape[0], 3, gdal.GDT_Byte)
for b in range(3):
    mem.GetRasterBand(b + 1).WriteArray(rgb[..., b])
gdal.GetDriverByName("PNG").CreateCopy(png_path, mem, options=["ZLEVEL=9"])
print("%s: counts 0 to %d over %d x %d cells" % (png_path, top, rows, cols))
PY
rm -f docs/cumulative.png.aux.xml
