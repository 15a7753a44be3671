#!/usr/bin/env bash
# The line of sight end to end against the peers: `harnolt view --method los`,
# gdal_viewshed and, when GRASS is installed (grass-core), r.viewshed, on the
# same generated 4000 x 4000 16-bit GeoTIFF, from the centre and from the
# highest cell, observer height 2, target height 0, curvature and refraction
# on. Timed side by side in this one run, best of three (r.viewshed: REPS_GRASS,
# default 1, its own run time without the import), with peak resident memory
# and the share of cells where each peer gives harnolt's verdict.
#
#   bench/los_peers.sh [BUILD]        (make bench-los-peers)
#   SIZE=2000 REPS=1 bench/los_peers.sh build     a shorter run
set -euo pipefail
build=${1:-build}
size=${SIZE:-4000}
reps=${REPS:-3}
reps_grass=${REPS_GRASS:-1}
harnolt=$(realpath "$build/harnolt")
make_sample=$(realpath "$build/tools/make_sample")
for tool in gdal_translate gdal_viewshed; do
  command -v $tool >/dev/null || { echo "los_peers.sh: $tool is missing (apt-get install gdal-bin)" >&2; exit 1; }
done
have_grass=0
command -v grass >/dev/null && have_grass=1
py=/usr/bin/python3
"$py" -c 'import numpy; from osgeo import gdal' 2>/dev/null || py=""

bench_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The terrain: fractal relief, 25 m cells, georeferenced.
. "$bench_dir/peer_dem.sh"

# best_of REPS COMMAND...: least wall time and largest peak memory (kB).
best_of() {
  local n=$1 best="" peak=0 t m
  shift
  for ((k = 0; k < n; k++)); do
    /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null 2>run.err || { cat run.err >&2; exit 1; }
    read -r t m <time.txt
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    ((m > peak)) && peak=$m
  done
  echo "$best $peak"
}

# agree A B: percent of cells where "visible" (nonzero and not null) agrees.
agree() {
  [ -n "$py" ] || { echo -; return; }
  "$py" - "$1" "$2" <<'PY'
import sys, numpy
from osgeo import gdal
def seen(path):
    ds = gdal.Open(path)  # the band lives only as long as its dataset
    b = ds.GetRasterBand(1)
    a = b.ReadAsArray().astype(numpy.float64)
    nd = b.GetNoDataValue()
    v = numpy.isfinite(a) & (a != 0)
    if nd is not None:
        v &= a != nd
    return v
print("%.2f" % (100.0 * numpy.mean(seen(sys.argv[1]) == seen(sys.argv[2]))))
PY
}

# The fixed cost of a harnolt process, for the bytes per cell beyond it.
gdal_translate -q -srcwin 0 0 2 2 dem.tif tiny.tif
read -r _ base_m < <(best_of 1 "$harnolt" view -q --method los --cell 0,0 tiny.tif tiny_out.tif)

echo "line of sight: $size x $size cells, 16-bit GeoTIFF, 25 m cells, eye 2 m, target 0 m, curvature 0.85714"
echo "$(nproc) hardware threads; best of $reps (r.viewshed: $reps_grass)"
printf '%-8s %-22s %8s %9s %11s %12s %9s\n' observer program "wall s" "peak MB" "net B/cell" "/ harnolt" "agree %"
for obs in centre highest; do
  if [ $obs = centre ]; then row=$((size / 2)) col=$((size / 2)); else read -r row col <<<"$highest"; fi
  x=$(awk "BEGIN{printf \"%.3f\", $x0 + ($col + 0.5) * $px}")
  y=$(awk "BEGIN{printf \"%.3f\", $y0 - ($row + 0.5) * $px}")
  read -r h_t h_m < <(best_of "$reps" "$harnolt" view -q --overwrite --method los --observer-height 2 --cell "$row,$col" dem.tif h.tif)
  read -r g_t g_m < <(best_of "$reps" gdal_viewshed -q -oz 2 -tz 0 -cc 0.85714 -vv 255 -iv 0 -ox "$x" -oy "$y" dem.tif g.tif)
  printf '%-8s %-22s %8.2f %9.1f %11.2f %12s %9s\n' "$obs" "harnolt los" "$h_t" "$(awk "BEGIN{print $h_m / 1024}")" \
    "$(awk "BEGIN{print ($h_m - $base_m) * 1024 / $cells}")" 1.00 100.00
  printf '%-8s %-22s %8.2f %9.1f %11s %12.2f %9s\n' "$obs" "gdal_viewshed" "$g_t" "$(awk "BEGIN{print $g_m / 1024}")" - \
    "$(awk "BEGIN{print $g_t / $h_t}")" "$(agree h.tif g.tif)"
  if ((have_grass)); then
    cat >grass.sh <<SH
set -e
r.in.gdal --quiet input=$work/dem.tif output=dem
g.region raster=dem
for k in \$(seq $reps_grass); do
  /usr/bin/time -f '%e %M' -a -o $work/grass_time.txt r.viewshed --quiet --overwrite -c -r -b input=dem output=vs \
    coordinates=$x,$y observer_elevation=2 target_elevation=0 refraction_coeff=0.14286 memory=8000
done
r.out.gdal --quiet --overwrite input=vs output=$work/r.tif format=GTiff
SH
    rm -f grass_time.txt
    grass --tmp-location dem.tif --exec bash grass.sh >/dev/null 2>grass.err || { cat grass.err >&2; exit 1; }
    read -r r_t r_m < <(sort -n grass_time.txt | head -1)
    printf '%-8s %-22s %8.2f %9.1f %11s %12.2f %9s\n' "$obs" "r.viewshed" "$r_t" "$(awk "BEGIN{print $r_m / 1024}")" - \
      "$(awk "BEGIN{print $r_t / $h_t}")" "$(agree h.tif r.tif)"
  fi
done
