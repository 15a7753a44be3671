#!/usr/bin/env bash
# Many observers end to end: `harnolt cumulative` against the newest GDAL's
# gdal_viewshed -om ACCUM, side by side in this one run, then harnolt alone on
# the larger cases.
#
#   accum  the same generated SIZE x SIZE (4000) GeoTIFF of 25 m cells, a grid
#          of observers every SPACING (200) cells (400 on 4000), eye 2 m:
#          gdal_viewshed -om ACCUM -os 200 -j THREADS against harnolt with
#          curvature on (GDAL's cumulative mode ignores it) and off; wall time,
#          peak memory, the share of cells on which "seen by at least one
#          observer" agrees, and the processor time
#   many   OBSERVERS (10000) random points from a GeoPackage with a RANGE
#          (5000 m) on a BIG x BIG (8000) DEM of 25 m cells: wall time and
#          observers a second on 1 thread and on THREADS
#   every  the visibility index --every EVERY (16) on an EVERY_SIZE (2000)
#          DEM: wall time
#
#   bench/cumulative_peers.sh [BUILD]          (make bench-cumulative)
#   PARTS="accum" SIZE=2000 bench/cumulative_peers.sh build     a shorter run
#   BEFORE=other/build bench/cumulative_peers.sh build          each harnolt
#          case with the other build's harnolt first, then this one's, in
#          this one run, and whether the two wrote the same counts (every
#          part: accum's at each curvature, many's, every's)
set -euo pipefail
build=${1:-build}
size=${SIZE:-4000}
spacing=${SPACING:-200}
big=${BIG:-8000}
observers=${OBSERVERS:-10000}
range=${RANGE:-5000}
every=${EVERY:-16}
every_size=${EVERY_SIZE:-2000}
threads=${THREADS:-$(nproc)}
parts=${PARTS:-accum many every}
harnolt=$(realpath "$build/harnolt")
# The builds compared: "before" (BEFORE, when given) and this one.
if [ -n "${BEFORE:-}" ]; then
  names=(before after)
  programs=("$(realpath "$BEFORE/harnolt")" "$harnolt")
else
  names=("")
  programs=("$harnolt")
fi
# label BASE K: BASE, with the build's name when two are compared.
label() { if [ -n "${names[$2]}" ]; then echo "$1, ${names[$2]}"; else echo "$1"; fi; }
# same_counts A B: whether two results hold the same cells.
same_counts() {
  "$py" -c 'import sys, numpy
from osgeo import gdal
ds = [gdal.Open(p) for p in sys.argv[1:3]]
a, b = (d.GetRasterBand(1).ReadAsArray() for d in ds)
print("yes" if numpy.array_equal(a, b) else "NO")' "$1" "$2"
}
make_sample=$(realpath "$build/tools/make_sample")
# The newest GDAL's wrapper, in shared/tools beside the repository unless told.
newest=${NEWEST_GDAL:-$(cd "$(dirname "$0")/../.." && pwd)/shared/tools/newest-gdal.sh}
py=/usr/bin/python3
"$py" -c 'import numpy; from osgeo import gdal, ogr' 2>/dev/null || { echo "cumulative_peers.sh: needs python3-gdal and python3-numpy" >&2; exit 1; }
command -v gdal_translate >/dev/null || { echo "cumulative_peers.sh: gdal_translate is missing (apt-get install gdal-bin)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "cumulative_peers.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

[ -x "$newest" ] || { echo "cumulative_peers.sh: no $newest (set NEWEST_GDAL to the newest GDAL's wrapper)" >&2; exit 1; }
bench_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# timed COMMAND...: "wall_seconds peak_kB cpu_seconds" of one run.
timed() {
  /usr/bin/time -f '%e %M %U %S' -o time.txt "$@" >/dev/null 2>run.err || { cat run.err >&2; exit 1; }
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' time.txt
}

# agree A B: percent of cells where "seen by at least one" (above 0, not
# nodata) agrees between the two results.
agree() {
  "$py" - "$1" "$2" <<'PY'
import sys, numpy
from osgeo import gdal
def seen(path):
    ds = gdal.Open(path)
    b = ds.GetRasterBand(1)
    a = b.ReadAsArray().astype(numpy.float64)
    nd = b.GetNoDataValue()
    v = a > 0
    if nd is not None:
        v &= a != nd
    return v
print("%.2f" % (100.0 * numpy.mean(seen(sys.argv[1]) == seen(sys.argv[2]))))
PY
}

echo "machine: $(nproc) hardware threads, load $(cut -d' ' -f1-3 /proc/loadavg) at the start; each program run once"

if [[ " $parts " == *" accum "* ]]; then
  mkdir -p accum && cd accum
  . "$bench_dir/peer_dem.sh"
  n_obs=$(( ((size + spacing - 1) / spacing) * ((size + spacing - 1) / spacing) ))
  echo
  echo "accum: $size x $size cells of 25 m, observers every $spacing cells ($n_obs), eye 2 m, target 0 m, $threads threads"
  # The processor time beside the wall: on a busy machine the wall of one
  # program moves with the load, its processor time much less.
  printf '%-42s %8s %9s %11s %9s %8s\n' program "wall s" "peak MB" "/ GDAL wall" "agree %" "cpu s"
  read -r g_t g_m g_c < <(timed "$newest" gdal_viewshed -q -om ACCUM -os "$spacing" -oz 2 -tz 0 -j "$threads" dem.tif g.tif)
  printf '%-42s %8.2f %9.0f %11s %9s %8.1f\n' "gdal_viewshed 3.13 -om ACCUM" "$g_t" "$(awk "BEGIN{print $g_m / 1024}")" 1.00 - "$g_c"
  for cc in 0.85714 0; do
    for k in "${!programs[@]}"; do
      read -r h_t h_m h_c < <(timed "${programs[$k]}" cumulative -q --overwrite --threads "$threads" --observer-spacing "$spacing" \
        --observer-height 2 --curvature-coefficient "$cc" dem.tif "h$cc.$k.tif")
      printf '%-42s %8.2f %9.0f %11.2f %9s %8.1f\n' "$(label "harnolt cumulative -cc $cc" "$k")" "$h_t" "$(awk "BEGIN{print $h_m / 1024}")" \
        "$(awk "BEGIN{print $h_t / $g_t}")" "$(agree "h$cc.$k.tif" g.tif)" "$h_c"
    done
    [ "${#programs[@]}" -eq 1 ] || echo "  the same counts before and after (-cc $cc): $(same_counts "h$cc.0.tif" "h$cc.1.tif")"
  done
  cd ..
fi

if [[ " $parts " == *" many "* ]]; then
  mkdir -p many && cd many
  size=$big
  . "$bench_dir/peer_dem.sh"
  # Random points over the DEM, seeded, in its coordinate reference system.
  "$py" - "$observers" "$x0" "$y0" "$((size * px))" <<'PY'
import sys, random
from osgeo import ogr, osr
n, x0, y0, side = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
srs = osr.SpatialReference(); srs.ImportFromEPSG(32633)
ds = ogr.GetDriverByName("GPKG").CreateDataSource("towers.gpkg")
layer = ds.CreateLayer("towers", srs, ogr.wkbPoint)
rng = random.Random(20261219)
layer.StartTransaction()
for k in range(n):
    f = ogr.Feature(layer.GetLayerDefn())
    f.SetGeometry(ogr.CreateGeometryFromWkt("POINT (%.3f %.3f)" % (x0 + rng.random() * side, y0 - rng.random() * side)))
    layer.CreateFeature(f)
layer.CommitTransaction()
ds = None
PY
  echo
  echo "many: $observers observers from a GeoPackage, range $range m, on $size x $size cells of 25 m, eye 2 m, curvature on"
  # The processor time shows how much of a speed-up under 15 is the cores
  # other jobs held (cpu over wall) and how much more work a viewshed took.
  printf '%-8s %8s %8s %9s %12s %9s %8s %10s\n' build threads "wall s" "peak MB" "observers/s" speed-up "cpu s" "cpu / wall"
  # Both builds on one thread first, then both on all: each pair of runs
  # alternated, so that a change in the machine's load falls on both.
  declare -A one
  for t in 1 "$threads"; do
    for k in "${!programs[@]}"; do
      read -r h_t h_m h_c < <(timed "${programs[$k]}" cumulative -q --overwrite --threads "$t" --observers towers.gpkg \
        --max-distance "$range" dem.tif "many$t.$k.tif")
      [ -n "${one[$k]:-}" ] || one[$k]=$h_t
      printf '%-8s %8s %8.2f %9.0f %12.1f %9.2f %8.1f %10.2f\n' "${names[$k]:--}" "$t" "$h_t" "$(awk "BEGIN{print $h_m / 1024}")" \
        "$(awk "BEGIN{print $observers / $h_t}")" "$(awk "BEGIN{print ${one[$k]} / $h_t}")" "$h_c" "$(awk "BEGIN{print $h_c / $h_t}")"
    done
    echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
  for k in "${!programs[@]}"; do
    cmp -s "many1.$k.tif" "many$threads.$k.tif" && echo "the same counts on 1 and $threads threads$([ -z "${names[$k]}" ] || echo " (${names[$k]})"): yes" ||
      echo "the same counts on 1 and $threads threads$([ -z "${names[$k]}" ] || echo " (${names[$k]})"): NO"
  done
  [ "${#programs[@]}" -eq 1 ] || echo "the same counts before and after: $(same_counts many1.0.tif many1.1.tif)"
  cd ..
fi

if [[ " $parts " == *" every "* ]]; then
  mkdir -p every && cd every
  size=$every_size
  . "$bench_dir/peer_dem.sh"
  n_obs=$(( ((size + every - 1) / every) * ((size + every - 1) / every) ))
  echo
  echo "every: the visibility index --every $every ($n_obs observers, no range) on $size x $size cells of 25 m, $threads threads"
  for k in "${!programs[@]}"; do
    read -r h_t h_m _ < <(timed "${programs[$k]}" cumulative -q --threads "$threads" --every "$every" dem.tif "index.$k.tif")
    printf '%s%8.2f s, %.0f MB, %.1f observers/s\n' "$([ -z "${names[$k]}" ] || printf '%-8s' "${names[$k]}")" "$h_t" \
      "$(awk "BEGIN{print $h_m / 1024}")" "$(awk "BEGIN{print $n_obs / $h_t}")"
  done
  [ "${#programs[@]}" -eq 1 ] || echo "  the same counts before and after: $(same_counts index.0.tif index.1.tif)"
  cd ..
fi
