#!/usr/bin/env bash
# The walk's cost per core, whole program against gdal_viewshed, side by side
# in one run: `harnolt view --method walk` on one thread pinned to one core
# and on every core, the newest GDAL (NEWEST_GDAL, a script run as `SCRIPT
# gdal_viewshed ARGS`) pinned to the same core and on its own pool, and the
# system's GDAL. Fractal 16-bit GeoTIFFs (bench/peer_dem.sh), seen from the
# centre, the highest cell and a corner; GDAL's eye 2 m up, curvature
# 0.85714. Best wall seconds of REPS, peak resident memory of the best run;
# ratios to GDAL's matching column; "same" when harnolt's results on one
# thread and on all are the same bytes. The machine may be shared: only the
# ratios of one run mean much.
#
#   bench/walk_cost.sh [BUILD]   environment: SIZES="4000 8000" REPS=3 CORE=2
#                                NEWEST_GDAL=../shared/tools/newest-gdal.sh
#                                HARNOLT_ALSO="label=path ..." (other binaries, one thread)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
sizes=${SIZES:-4000 8000}
reps=${REPS:-3}
core=${CORE:-2}
newest=${NEWEST_GDAL:-$root/../shared/tools/newest-gdal.sh}
[[ -x $newest ]] || newest=
make_sample=$build/tools/make_sample
[[ -x $build/harnolt && -x $make_sample ]] || { echo "bench: build $build first" >&2; exit 1; }
command -v gdal_viewshed >/dev/null || { echo "bench: gdal_viewshed is not installed" >&2; exit 1; }
work=${WORK:-$build/bench-walk-cost}
mkdir -p "$work"
declare -a also_labels=() also_bins=()
for lb in ${HARNOLT_ALSO:-}; do also_labels+=("${lb%%=*}"); also_bins+=("$(realpath "${lb#*=}")"); done

# "seconds peak_MB" of the best of $reps runs of a command.
best() {
  local b="" mb=0 t0 t1 s
  for ((r = 0; r < reps; r++)); do
    t0=$(date +%s.%N)
    /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/err" || {
      echo "bench: failed: $*" >&2
      cat "$work/err" >&2
      exit 1
    }
    t1=$(date +%s.%N)
    s=$(awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.3f", a - b }')
    if [[ -z $b ]] || awk -v a="$s" -v b="$b" 'BEGIN { exit !(a < b) }'; then
      b=$s
      mb=$(tail -1 "$work/rss" | awk '{ printf "%.0f", $1 / 1024 }')
    fi
  done
  echo "$b $mb"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); one-core runs on core $core; best of $reps"
echo
printf '| DEM, observer | harnolt 1 thr | GDAL 3.13 1 core | ratio | harnolt all | GDAL 3.13 pool | ratio | GDAL 3.6 | ratio | peak MB harnolt 1 / GDAL 3.13 1 | harnolt B/cell | 1 thr = all |'
for l in "${also_labels[@]}"; do printf ' %s 1 thr | ratio |' "$l"; done
echo
printf '|---|---|---|---|---|---|---|---|---|---|---|---|'
for l in "${also_labels[@]}"; do printf -- '---|---|'; done
echo
for size in $sizes; do
  dir=$work/$size
  mkdir -p "$dir"
  (
    cd "$dir"
    if [[ ! -f dem.tif || ! -f highest ]]; then
      make_sample=$make_sample size=$size
      # shellcheck source=bench/peer_dem.sh
      source "$root/bench/peer_dem.sh"
      echo "$highest" >highest
    fi
  )
  read -r hr hc <"$dir/highest"
  cells=$((size * size))
  for obs in centre highest corner; do
    case $obs in
      centre) r=$((size / 2)) c=$((size / 2)) ;;
      highest) r=$hr c=$hc ;;
      corner) r=0 c=0 ;;
    esac
    x=$(awk -v c="$c" 'BEGIN { printf "%.1f", 500000 + 25 * (c + 0.5) }')
    y=$(awk -v r="$r" 'BEGIN { printf "%.1f", 4200000 - 25 * (r + 0.5) }')
    gargs=(-q -ox "$x" -oy "$y" -oz 2 -cc 0.85714)
    read -r h1 m1 < <(best taskset -c "$core" "$build/harnolt" view -q --overwrite --method walk --threads 1 --cell "$r,$c" "$dir/dem.tif" "$dir/h1.tif")
    read -r ha _ < <(best "$build/harnolt" view -q --overwrite --method walk --cell "$r,$c" "$dir/dem.tif" "$dir/ha.tif")
    g1=- gm1=- gp=-
    if [[ -n $newest ]]; then
      read -r g1 gm1 < <(best sh -c "rm -f '$dir/g1.tif'; exec taskset -c $core '$newest' gdal_viewshed ${gargs[*]} '$dir/dem.tif' '$dir/g1.tif'")
      read -r gp _ < <(best sh -c "rm -f '$dir/gp.tif'; exec '$newest' gdal_viewshed ${gargs[*]} '$dir/dem.tif' '$dir/gp.tif'")
    fi
    read -r g36 _ < <(best sh -c "rm -f '$dir/g36.tif'; exec gdal_viewshed ${gargs[*]} '$dir/dem.tif' '$dir/g36.tif'")
    r1=- rp=-
    [[ $g1 != - ]] && r1=$(ratio "$h1" "$g1") && rp=$(ratio "$ha" "$gp")
    same=same
    cmp -s "$dir/h1.tif" "$dir/ha.tif" || same=DIFFER
    printf '| %s², %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s | %s | %s |' "$size" "$obs" "$h1" "$g1" "$r1" "$ha" "$gp" "$rp" \
      "$g36" "$(ratio "$ha" "$g36")" "$m1" "$gm1" "$(awk -v m="$m1" -v n="$cells" 'BEGIN { printf "%.2f", m * 1048576 / n }')" "$same"
    for b in "${also_bins[@]}"; do
      read -r t _ < <(best taskset -c "$core" "$b" view -q --overwrite --method walk --threads 1 --cell "$r,$c" "$dir/dem.tif" "$dir/o.tif")
      printf ' %s | %s |' "$t" "$([[ $g1 != - ]] && ratio "$t" "$g1" || echo -)"
    done
    echo
  done
done
