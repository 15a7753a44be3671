#!/usr/bin/env bash
# What the command line costs over the dialogue on the same cells: the same
# make_sample fractal as the dialogue's raw pair (16-bit cells and their
# descriptor) and as a 16-bit tiled GeoTIFF, the walk from the centre run
# by the dialogue (its answers on stdin) and by `harnolt view --method walk`
# side by side, best of REPS each, with peak memory; then the ratio.
# `harnolt view` is timed with its default output (a compressed, tiled
# GeoTIFF) and with the raw pair, which isolates the reading of the GeoTIFF;
# then the line of sight's time and peak memory on the same GeoTIFF, with
# its default output, for the memory the command line holds for it.
#
#   bench/cli_overhead.sh [BUILD]     (default build)
#   environment: SIZES="4000 8000"  REPS=5  THREADS=  (empty: all cores)
#   ALSO="label=path ..." adds other harnolt binaries (an older build, say);
#   BEFORE=PATH is the same as ALSO="before=PATH"
#   WORK=FOLDER: where the DEMs and results go (default BUILD/bench-cli-overhead)
set -euo pipefail
BUILD=${1:-build}
SIZES=${SIZES:-4000 8000}
REPS=${REPS:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
case $BUILD in /*) build=$BUILD ;; *) build=$root/$BUILD ;; esac
build=$(cd "$build" && pwd)
make_sample=$build/tools/make_sample
[[ -x $build/harnolt && -x $make_sample ]] || { echo "bench: build $BUILD first (make build)" >&2; exit 1; }
command -v gdal_translate >/dev/null || { echo "bench: needs gdal-bin (gdal_translate)" >&2; exit 1; }
work=${WORK:-$build/bench-cli-overhead}
mkdir -p "$work/images/oh"
declare -a labels=(harnolt) bins=("$build/harnolt")
also=${ALSO:-}
[[ -n ${BEFORE:-} ]] && also="before=$BEFORE $also"
for lb in $also; do labels+=("${lb%%=*}"); bins+=("$(realpath "${lb#*=}")"); done
threads=()
[[ -n ${THREADS:-} ]] && threads=(--threads "$THREADS")

now() { date +%s.%N; }

# Best wall seconds of REPS runs and the peak resident KB of that run.
best_of() {
  local best=1e9 kb=0 t0 t1 m
  for ((k = 0; k < REPS; ++k)); do
    t0=$(now)
    /usr/bin/time -o "$work/rss" -f '%M' "$@" >/dev/null 2>"$work/stderr" || {
      echo "bench: failed: $*" >&2
      cat "$work/stderr" >&2
      exit 1
    }
    t1=$(now)
    m=$(tail -1 "$work/rss")
    if awk -v a="$t1" -v b="$t0" -v c="$best" 'BEGIN{exit !((a-b)<c)}'; then
      best=$(awk -v a="$t1" -v b="$t0" 'BEGIN{printf "%.3f", a-b}')
      kb=$m
    fi
  done
  echo "$best $kb"
}

# The dialogue in English on images/oh/NAME from the cell ROW,COL, background 0.
dialogue() {  # folder binary name row col
  cd "$1"
  printf '3\noh\n%s\n0\n0\n%s\n%s\n0\n' "$3" "$4" "$5" | "$2"
}
export -f dialogue

echo "harnolt's command line against its dialogue: the walk from the centre, best of $REPS, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf '%-6s %-10s %9s %8s %9s %8s %7s %9s %8s %7s %9s %8s\n' side build dialogue MB "view tif" MB ratio "view raw" MB ratio "los tif" MB
for n in $SIZES; do
  name=frac$n
  dem=$work/images/oh/$name
  if [[ ! -f $dem.tif ]]; then
    "$make_sample" --rows "$n" --cols "$n" "$work/images/oh" "$name" >/dev/null
    printf 'ENVI\nsamples = %d\nlines = %d\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 12\ninterleave = bsq\nbyte order = 0\n' \
      "$n" "$n" >"${dem}_m2.hdr"
    gdal_translate -q -of GTiff -co TILED=YES -a_srs EPSG:32633 \
      -a_ullr 500000 4200000 $((500000 + 25 * n)) $((4200000 - 25 * n)) "${dem}_m2.raw" "$dem.tif"
    rm -f "${dem}_m2.hdr" "${dem}_m2.raw.aux.xml"
  fi
  r=$((n / 2)) c=$((n / 2))
  for ((b = 0; b < ${#bins[@]}; ++b)); do
    bin=${bins[b]}
    read -r ds dkb < <(best_of bash -c 'dialogue "$@"' _ "$work" "$bin" "$name" "$r" "$c")
    read -r vs vkb < <(best_of "$bin" view --method walk --cell "$r,$c" "${threads[@]}" --overwrite -q \
      "$dem.tif" "$work/out.tif")
    read -r ws wkb < <(best_of "$bin" view --method walk --cell "$r,$c" "${threads[@]}" --of raw --overwrite -q \
      "$dem.tif" "$work/out.raw")
    read -r ls lkb < <(best_of "$bin" view --method los --cell "$r,$c" "${threads[@]}" --overwrite -q \
      "$dem.tif" "$work/out.tif")
    awk -v n="$n" -v l="${labels[b]}" -v ds="$ds" -v dkb="$dkb" -v vs="$vs" -v vkb="$vkb" -v ws="$ws" -v wkb="$wkb" \
      -v ls="$ls" -v lkb="$lkb" \
      'BEGIN{printf "%-6d %-10s %9.3f %8.1f %9.3f %8.1f %7.2f %9.3f %8.1f %7.2f %9.3f %8.1f\n", n, l, ds, dkb/1024, vs, vkb/1024, vs/ds, ws, wkb/1024, ws/ds, ls, lkb/1024}'
  done
done
echo "ratio: the command line's wall time over the dialogue's; MB: peak resident memory (MiB); los: harnolt view --method los"
