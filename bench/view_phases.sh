#!/usr/bin/env bash
# Where the time of one `harnolt view` goes, phase by phase: the reading,
# the line of sight's block maxima, its slope bounds, the sweep (with the
# spread of the threads' ends and the time its threads spent in the
# rows-final calls, waiting for the band writer among them), the band
# writer's thread, the read-back and the commit, and the whole run; wall and
# processor seconds. The timers (bench/view_phases.patch, printing when
# HARNOLT_PHASES is set) are patched into a copy of each revision's sources,
# built apart: the program itself has none. The revisions' runs alternate;
# the best whole run of REPS is kept. Fractal 16-bit GeoTIFFs as in
# bench/view_cost.sh, from the centre, the highest cell and a corner.
#
#   bench/view_phases.sh
#   environment: REVS="359d8b7 HEAD" (default HEAD)  SIZES="4000 8000"
#                THREADS="1 4 8 15"  REPS=3  METHOD=los|walk
#                WORK=FOLDER (kept; default a temporary one)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
revs=${REVS:-HEAD}
sizes=${SIZES:-4000 8000}
threads=${THREADS:-1 4 8 15}
reps=${REPS:-3}
method=${METHOD:-los}
for tool in gdal_translate patch cmake; do
  command -v $tool >/dev/null || { echo "view_phases.sh: $tool is missing" >&2; exit 1; }
done
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

# Each revision's sources with the timers, built into $work/REV/build.
for rev in $revs; do
  src=$work/$rev
  if [ ! -x "$src/build/harnolt" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    git -C "$repo" archive "$rev" | tar -x -C "$src"
    (cd "$src" && patch -p1 -s --fuzz=1 <"$repo/bench/view_phases.patch") ||
      { echo "view_phases.sh: the timers do not apply to $rev" >&2; exit 1; }
    cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$src/build" -j "${JOBS:-4}" --target harnolt harnolt_plain make_sample >/dev/null
  fi
done
first=$(echo $revs | cut -d' ' -f1)
make_sample=$work/$first/build/tools/make_sample

bench_dir=$repo/bench
cd "$work"
echo "harnolt view --method $method, phases timed in-process: wall s (processor s); best of $reps by the whole run"
echo "$(nproc) hardware threads; load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' size observer threads revision read \
  "prepare" "slope bounds" sweep "threads' ends" "rows-final calls" "read back, commit" "whole run"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for size in $sizes; do
  . "$bench_dir/peer_dem.sh"
  for obs in centre highest corner; do
    case $obs in
      centre) cell=$((size / 2)),$((size / 2)) ;;
      highest) read -r row col <<<"$highest"; cell=$row,$col ;;
      corner) cell=0,0 ;;
    esac
    for t in $threads; do
      for rev in $revs; do rm -f "best.$rev"; done
      for ((k = 0; k < reps; k++)); do
        for rev in $revs; do
          HARNOLT_PHASES=1 /usr/bin/time -f "TOTAL %e %U %S" "$work/$rev/build/harnolt" view -q --overwrite --threads "$t" \
            --method "$method" $([ "$method" = los ] && echo --observer-height 2) --cell "$cell" dem.tif out.tif 2>run.txt
          now=$(awk '/^TOTAL/{print $2}' run.txt)
          if [ ! -f "best.$rev" ] || awk "BEGIN{exit !($now < $(awk '/^TOTAL/{print $2}' "best.$rev"))}"; then
            cp run.txt "best.$rev"
          fi
        done
      done
      for rev in $revs; do
        awk -v s="$size" -v o="$obs" -v t="$t" -v r="$rev" '
          function wc(w, c) { return sprintf("%.3f (%.3f)", w, c) }
          /^PHASE read16/ || /^PHASE read / { rd = wc($4, $6) }
          /^PHASE prepare/ { pr = wc($4, $6) }
          /^PHASE rise ctor/ { ri = wc($5, $7) }
          /^PHASE (los|walk) sweep/ { sw = wc($5, $7) }
          /sweep tail/ { tail = $7; sub(",", "", tail); hook = $NF }
          /^PHASE out.finish/ { fin = wc($4, $6) }
          /^TOTAL/ { tot = wc($2, $3 + $4) }
          END { printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", s, o, t, r, rd, pr, ri, sw, tail, hook, fin, tot }
        ' "best.$rev"
      done
    done
  done
  rm -f dem.tif out.tif
done
