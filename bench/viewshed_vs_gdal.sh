#!/usr/bin/env bash
# The whole program against gdal_viewshed, side by side in one run: fractal
# DEMs from tools/make_sample, the observer on the highest cell, the dialogue
# answered from a script. "before" is the program built from another commit
# (main by default), "after" this tree; both must write the same bytes.
#
#   bench/viewshed_vs_gdal.sh BUILD_DIR
#   environment: SIZES="1000 2000 4000 8000"  BEFORE=47428a0  REPS=N (default 3
#   below 4000 cells a side, 1 from there)  BEFORE_MAX=8000 (largest size the
#   before program is run on)  JOBS=8
#
# gdal_viewshed gets the same DEM as a GeoTIFF (gdal_translate from an ENVI
# header), observer and target heights 0, no curvature, the same cell.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/viewshed_vs_gdal.sh BUILD_DIR}
sizes=${SIZES:-1000 2000 4000 8000}
# By default "before" is the last commit before the sweep learned to skip.
before_ref=${BEFORE:-47428a0}
before_max=${BEFORE_MAX:-8000}
jobs=${JOBS:-8}
command -v gdal_viewshed >/dev/null || { echo "bench: gdal_viewshed is not installed" >&2; exit 1; }
[[ -x $build/harnolt && -x $build/tools/make_sample ]] || { echo "bench: build $build first (make build)" >&2; exit 1; }

work=$build/bench-gdal
mkdir -p "$work"
work=$(cd "$work" && pwd)
after_bin=$(cd "$build" && pwd)/harnolt

# The before program, built once per commit.
before_commit=$(git rev-parse --short "$before_ref")
before_dir=$work/before-$before_commit
if [[ ! -x $before_dir/build/harnolt ]]; then
  echo "== building $before_ref ($before_commit) for the before column"
  rm -rf "$before_dir"
  mkdir -p "$before_dir/src"
  git archive "$before_ref" | tar -x -C "$before_dir/src"
  cmake -S "$before_dir/src" -B "$before_dir/build" -DCMAKE_BUILD_TYPE=Release -DHARNOLT_TESTS=OFF \
    -DHARNOLT_BENCH=OFF -DHARNOLT_TOOLS=OFF >/dev/null
  cmake --build "$before_dir/build" -j "$jobs" --target harnolt >/dev/null
fi
before_bin=$before_dir/build/harnolt

# Seconds and peak memory (kB) of one run, "S KB", best time of $2 runs.
timed() {
  local reps=$1
  shift
  local best="" kb=0 r
  for ((r = 0; r < reps; r++)); do
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
      echo "bench: failed: $*" >&2
      cat "$work/stderr.txt" >&2
      exit 1
    }
    read -r s k <"$work/time.txt"
    if [[ -z $best ]] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
    kb=$k
  done
  echo "$best $kb"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else printf "-" }'; }

cpus=$(nproc)
results=$work/results.md
{
  echo "whole program, fractal DEM (tools/make_sample, seed 1), observer on the highest cell, $cpus hardware threads"
  echo "before: $before_ref ($before_commit); after: this tree ($(git rev-parse --short HEAD)$(git diff --quiet HEAD -- harnolt || echo ', modified'))"
  echo
  echo "| DEM | before | after | gdal_viewshed | before / gdal | after / gdal | before / after | same grid | peak memory after / before | pyramids, bytes per cell |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
} | tee "$results"

for n in $sizes; do
  reps=${REPS:-$((n < 4000 ? 3 : 1))}
  dir=$work/run
  mkdir -p "$dir/images/fractal"
  name=f$n
  dem=$dir/images/fractal/${name}_m2.raw
  if [[ ! -f $dem ]]; then
    "$build/tools/make_sample" --rows "$n" --cols "$n" "$dir/images/fractal" "$name" >"$work/make_sample_$n.txt"
  fi
  read -r row col < <(sed -n 's/^highest cell: row \([0-9]*\) column \([0-9]*\)$/\1 \2/p' "$work/make_sample_$n.txt")
  tif=$dir/$name.tif
  if [[ ! -f $tif ]]; then
    cat >"$dir/images/fractal/${name}_m2.hdr" <<HDR
ENVI
samples = $n
lines = $n
bands = 1
header offset = 0
file type = ENVI Standard
data type = 12
interleave = bsq
byte order = 0
HDR
    # Cells of 25 m as the descriptor says, north up.
    gdal_translate -q -of GTiff -a_ullr 0 $((n * 25)) $((n * 25)) 0 "$dem" "$tif"
  fi
  answers=$dir/answers.txt
  printf '3\nfractal\n%s\n0\n0\n%d\n%d\n1\n' "$name" "$row" "$col" >"$answers"
  result=$dir/images/fractal/${name}_harnolt.raw

  read -r t_after kb_after < <(cd "$dir" && timed "$reps" sh -c "'$after_bin' <'$answers'")
  cp "$result" "$dir/after.raw"
  if ((n <= before_max)); then
    read -r t_before kb_before < <(cd "$dir" && timed "$reps" sh -c "'$before_bin' <'$answers'")
    same=$(cmp -s "$result" "$dir/after.raw" && echo yes || echo NO)
    mem=$(awk -v a="$kb_after" -v b="$kb_before" 'BEGIN { printf "%.2f", a / b }')
  else
    t_before=- kb_before=- same=- mem=-
  fi
  # Unmarked bits (2 bytes) per block of 4 x 4 cells; a count of unfinished
  # sub-blocks (1 byte) per block of 8 x 8, 16 x 16, ... up to one block;
  # highest elevation (4 bytes) from 16 x 16 up; clearance and its refresh
  # copy (2 bytes) per block of 8 x 8.
  pyr=$(awk -v n="$n" 'BEGIN { b = 0; for (s = 4; ; s *= 2) { m = int((n + s - 1) / s); b += (s == 4 ? 2 : s == 8 ? 3 : 5) * m * m; if (m <= 1) break }
                               printf "%.2f", b / (n * n) }')
  x=$(awk -v c="$col" 'BEGIN { printf "%.1f", (c + 0.5) * 25 }')
  y=$(awk -v r="$row" -v n="$n" 'BEGIN { printf "%.1f", (n - r - 0.5) * 25 }')
  read -r t_gdal _ < <(timed "$reps" gdal_viewshed -q -oz 0 -tz 0 -cc 0 -ox "$x" -oy "$y" "$tif" "$dir/gdal_$name.tif")

  echo "| $n x $n | ${t_before} s | ${t_after} s | ${t_gdal} s | $(ratio "$t_before" "$t_gdal") | $(ratio "$t_after" "$t_gdal") | $(ratio "$t_before" "$t_after") | $same | $mem | $pyr |" |
    tee -a "$results"
done
echo
echo "(times: best of the runs, wall clock, each program alone; peak memory from /usr/bin/time)"
echo "table also in $results"
