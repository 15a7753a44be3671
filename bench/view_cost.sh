#!/usr/bin/env bash
# The whole `harnolt view` (GeoTIFF in, its default compressed GeoTIFF out)
# against gdal_viewshed on the same files, per core and on all cores: the
# line of sight and the walk on one thread (pinned to one core) and on every
# thread, the newest GDAL pinned to one core and on its own pool, and the
# system's GDAL. Fractal 16-bit DEMs of 25 m cells, seen from the centre, the
# highest cell and a corner, eye 2 m, targets on the ground, curvature
# 0.85714 (the walk counts in cells and has neither). Best of REPS wall
# seconds, with the CPU seconds and peak memory of that run; ratios are to
# GDAL 3.13 with as many cores (1 core, or its pool) and to GDAL 3.6. The
# machine may be shared: only the ratios of one run mean much. With BEFORE,
# the two builds' runs alternate.
#
#   bench/view_cost.sh [BUILD]          (make bench-view-cost)
#   environment: SIZES="4000 8000"  REPS=3  CORE=0  NEWEST_GDAL=SCRIPT
#                BEFORE=PATH: another harnolt binary timed beside this one
set -euo pipefail
build=${1:-build}
sizes=${SIZES:-4000 8000}
reps=${REPS:-3}
core=${CORE:-0}
newest=${NEWEST_GDAL:-}
harnolt=$(realpath "$build/harnolt")
make_sample=$(realpath "$build/tools/make_sample")
before=${BEFORE:+$(realpath "$BEFORE")}
for tool in gdal_translate gdal_viewshed taskset; do
  command -v $tool >/dev/null || { echo "view_cost.sh: $tool is missing" >&2; exit 1; }
done
[[ -n $newest && -x $newest ]] || newest=""

bench_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# run LABEL REPS COMMAND...: prints "wall cpu peak_kB" of the best run.
run() {
  local n=$1 best="" cpu=0 peak=0 t u s m
  shift
  for ((k = 0; k < n; k++)); do
    /usr/bin/time -f '%e %U %S %M' -o time.txt "$@" >/dev/null 2>run.err || { cat run.err >&2; exit 1; }
    read -r t u s m <time.txt
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then
      best=$t
      cpu=$(awk "BEGIN{print $u + $s}")
      peak=$m
    fi
  done
  echo "$best $cpu $peak"
}

ratio() { awk "BEGIN{ if ($2 > 0) printf \"%.2f\", $1 / $2; else print \"-\" }"; }

echo "harnolt view against gdal_viewshed: fractal 16-bit GeoTIFF, 25 m cells, eye 2 m, target 0, curvature 0.85714"
echo "$(nproc) hardware threads; best of $reps; one core: taskset -c $core; newest GDAL: ${newest:-not given}"
printf '%-5s %-8s %-22s %8s %8s %8s %7s %9s %9s %9s\n' size observer program "wall s" "cpu s" "peak MB" B/cell "/ 3.13" "/ 3.6" "MB / 3.13"
for size in $sizes; do
  . "$bench_dir/peer_dem.sh"
  for obs in centre highest corner; do
    case $obs in
      centre) row=$((size / 2)) col=$((size / 2)) ;;
      highest) read -r row col <<<"$highest" ;;
      corner) row=0 col=0 ;;
    esac
    x=$(awk "BEGIN{printf \"%.3f\", $x0 + ($col + 0.5) * $px}")
    y=$(awk "BEGIN{printf \"%.3f\", $y0 - ($row + 0.5) * $px}")
    gargs=(-q -oz 2 -tz 0 -cc 0.85714 -vv 255 -iv 0 -ox "$x" -oy "$y" dem.tif g.tif)
    read -r g1_t g1_c g1_m < <(if [ -n "$newest" ]; then run "$reps" taskset -c "$core" "$newest" gdal_viewshed "${gargs[@]}"; else echo "0 0 0"; fi)
    read -r gp_t gp_c gp_m < <(if [ -n "$newest" ]; then run "$reps" "$newest" gdal_viewshed "${gargs[@]}"; else echo "0 0 0"; fi)
    read -r g6_t g6_c g6_m < <(run "$reps" gdal_viewshed "${gargs[@]}")
    line() {  # LABEL WALL CPU PEAK GDAL313 GDAL36
      printf '%-5s %-8s %-22s %8.2f %8.2f %8.1f %7.2f %9s %9s %9s\n' "$size" "$obs" "$1" "$2" "$3" \
        "$(awk "BEGIN{print $4 / 1024}")" "$(awk "BEGIN{print $4 * 1024 / $cells}")" "$(ratio "$2" "$5")" "$(ratio "$2" "$6")" \
        "$(ratio "$4" "$gp_m")"
    }
    # This build and BEFORE's alternate run by run, so that both meet the
    # same moments of a shared machine; the best of each is kept.
    for method in los walk; do
      for cores in 1 all; do
        best_now="" best_before=""
        for ((k = 0; k < reps; k++)); do
          for bin in "$harnolt" ${before:+"$before"}; do
            read -r t c m < <(run 1 $([ $cores = 1 ] && echo taskset -c "$core") "$bin" view -q --overwrite \
              $([ $cores = 1 ] && echo --threads 1) --method $method \
              $([ $method = los ] && echo --observer-height 2) --cell "$row,$col" dem.tif h.tif)
            if [ "$bin" = "$harnolt" ]; then
              if [ -z "$best_now" ] || awk "BEGIN{exit !($t < ${best_now%% *})}"; then best_now="$t $c $m"; fi
            elif [ -z "$best_before" ] || awk "BEGIN{exit !($t < ${best_before%% *})}"; then
              best_before="$t $c $m"
            fi
          done
        done
        peer_t=$([ $cores = 1 ] && echo "$g1_t" || echo "$gp_t")
        read -r t c m <<<"$best_now"
        line "harnolt $method $cores" "$t" "$c" "$m" "$peer_t" "$g6_t"
        if [ -n "$before" ]; then
          read -r t c m <<<"$best_before"
          line "harnolt $method $cores (before)" "$t" "$c" "$m" "$peer_t" "$g6_t"
        fi
      done
    done
    if [ -n "$newest" ]; then
      line "gdal 3.13, 1 core" "$g1_t" "$g1_c" "$g1_m" "$g1_t" "$g6_t"
      line "gdal 3.13, its pool" "$gp_t" "$gp_c" "$gp_m" "$gp_t" "$g6_t"
    fi
    line "gdal 3.6" "$g6_t" "$g6_c" "$g6_m" "${gp_t}" "$g6_t"
  done
  rm -f dem.tif h.tif g.tif
done
echo "ratios: wall time over GDAL 3.13's with as many cores (one core for the 1-thread rows, its pool for"
echo "the others) and over GDAL 3.6's; B/cell: peak memory over the cells, the process's own fixed cost included;"
echo "MB / 3.13: peak memory over GDAL 3.13's on its pool"
