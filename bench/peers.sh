#!/usr/bin/env bash
# End to end against the peers: `harnolt view` and gdal_viewshed on the same
# generated 4000 x 4000 16-bit GeoTIFF, from the centre and from the highest
# cell, observer and target height 0, no curvature. Each run is timed side by
# side in this one run, best of three, with its peak resident memory.
#
#   bench/peers.sh [BUILD]        (make bench-peers)
#   SIZE=2000 REPS=1 bench/peers.sh build     a shorter run
set -euo pipefail
build=${1:-build}
size=${SIZE:-4000}
reps=${REPS:-3}
harnolt=$(realpath "$build/harnolt")
make_sample=$(realpath "$build/tools/make_sample")
for tool in gdal_translate gdal_viewshed; do
  command -v $tool >/dev/null || { echo "peers.sh: $tool is missing (apt-get install gdal-bin)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "peers.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

bench_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The terrain: fractal relief, 25 m cells, georeferenced.
. "$bench_dir/peer_dem.sh"
threads=$(nproc)

# best_of NAME COMMAND...: the least wall time and the largest peak memory
# of the repetitions, in seconds and kilobytes.
best_of() {
  local name=$1 best="" peak=0 t m
  shift
  for ((k = 0; k < reps; k++)); do
    rm -f out.tif
    /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null 2>run.err || { cat run.err >&2; exit 1; }
    read -r t m <time.txt
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    ((m > peak)) && peak=$m
  done
  echo "$name $best $peak"
}

# The fixed cost of a process (libraries, GDAL's drivers), measured on a
# 2 x 2 grid, so that the bytes per cell can be read net of it.
gdal_translate -q -srcwin 0 0 2 2 dem.tif tiny.tif
read -r _ _ base_m < <(best_of tiny "$harnolt" view -q --cell 0,0 tiny.tif out.tif)
read -r _ _ gbase_m < <(best_of tiny gdal_viewshed -q -ox $((x0 + 1)) -oy $((y0 - 1)) tiny.tif out.tif)
echo "harnolt view against gdal_viewshed: $size x $size cells, 16-bit GeoTIFF, $threads hardware threads, best of $reps"
echo "observer height 0, target height 0, no curvature (gdal_viewshed -cc 0)"
echo "peak MB: peak resident memory; net B/cell: beyond the process's fixed cost on a 2 x 2 grid" \
  "($(awk "BEGIN{printf \"%.1f\", $base_m / 1024}") MB for harnolt, $(awk "BEGIN{printf \"%.1f\", $gbase_m / 1024}") MB for gdal_viewshed)"
printf '%-8s %-26s %8s %9s %11s %10s %8s\n' observer program "wall s" "peak MB" "net B/cell" "time/gdal" "agree %"
for obs in centre highest; do
  if [ $obs = centre ]; then row=$((size / 2)) col=$((size / 2)); else read -r row col <<<"$highest"; fi
  x=$(awk "BEGIN{printf \"%.3f\", $x0 + ($col + 0.5) * $px}")
  y=$(awk "BEGIN{printf \"%.3f\", $y0 - ($row + 0.5) * $px}")
  read -r _ g_t g_m < <(best_of gdal gdal_viewshed -q -oz 0 -tz 0 -cc 0 -vv 255 -iv 0 -ox "$x" -oy "$y" dem.tif out.tif)
  cp out.tif gdal.tif
  for method in walk los; do
    read -r _ h_t h_m < <(best_of harnolt "$harnolt" view -q --method $method --cell "$row,$col" \
      $([ $method = los ] && echo --curvature-coefficient 0) dem.tif out.tif)
    # The share of cells where the peer gives the same verdict.
    agree=$(gdal_calc.py --quiet 2>/dev/null -A gdal.tif -B out.tif --outfile=same.tif --calc='A==B' --type=Byte >/dev/null 2>&1 &&
      gdalinfo -stats same.tif 2>/dev/null | sed -n 's/.*STATISTICS_MEAN=\(.*\)/\1/p' | awk '{printf "%.1f", 100 * $1}' || echo -)
    rm -f same.tif same.tif.aux.xml
    printf '%-8s %-26s %8.2f %9.1f %11.2f %10.2f %8s\n' "$obs" "harnolt view --method $method" "$h_t" \
      "$(awk "BEGIN{print $h_m / 1024}")" "$(awk "BEGIN{print ($h_m - $base_m) * 1024 / $cells}")" \
      "$(awk "BEGIN{print $h_t / $g_t}")" "${agree:--}"
  done
  printf '%-8s %-26s %8.2f %9.1f %11.2f %10s %8s\n' "$obs" "gdal_viewshed" "$g_t" \
    "$(awk "BEGIN{print $g_m / 1024}")" "$(awk "BEGIN{print ($g_m - $gbase_m) * 1024 / $cells}")" 1.00 100.0
done
