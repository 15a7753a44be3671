#!/usr/bin/env bash
# The whole program against gdal_viewshed, side by side in one run: each case
# is timed best of three on every binary given and on gdal_viewshed, observer
# and target height 0, and the ratios printed. Peak resident memory and bytes
# per cell come from /usr/bin/time.
#
#   bench/walk_peers.sh [BUILD]  (default build; HARNOLT_ALSO="label=path ..."
#                                 adds other binaries, e.g. an older build)
# Then the phases of each case in-process (bench/phase_bench.cpp; PHASES_ALSO
# ="label=path ..." adds other builds of it), the best of REPS by their sum.
# CASES="summit2000 ..." picks cases; REPS sets the repetitions; PEERS_DIR the
# folder of the generated DEMs (default BUILD/peers).
set -euo pipefail
BUILD=${1:-build}
REPS=${REPS:-3}
CASES=${CASES:-"summit2000 summit4000 flat2000c flat2000k centre2000 centre4000 centre8000"}
root=$(cd "$(dirname "$0")/.." && pwd)
mk="$root/$BUILD/tools/make_sample"
work=${PEERS_DIR:-$root/$BUILD/peers}
mkdir -p "$work/images/peers"
declare -a labels=(harnolt) bins=("$root/$BUILD/harnolt")
for lb in ${HARNOLT_ALSO:-}; do labels+=("${lb%%=*}"); bins+=("$(realpath "${lb#*=}")"); done
gdal=$(command -v gdal_viewshed || true)
declare -a plabels=(harnolt) pbins=("$root/$BUILD/bench/harnolt_phases")
for lb in ${PHASES_ALSO:-}; do plabels+=("${lb%%=*}"); pbins+=("$(realpath "${lb#*=}")"); done

now() { date +%s.%N; }

# Makes the DEM of a case; prints "rows cols row col".
make_case() {
  local name=$1 n=$2 kind=$3 base="$work/images/peers/$1"
  local r c
  if [[ $kind == flat* ]]; then
    [[ -f ${base}_m2.raw ]] || head -c $((n * n * 2)) /dev/zero >"${base}_m2.raw"
    printf '%s\n' "$n" "$n" 2 0 0 25 >"${base}_m2.txt"
    if [[ $kind == flatk ]]; then r=0 c=0; else r=$((n / 2)) c=$((n / 2)); fi
  else
    local out
    out=$("$mk" --rows "$n" --cols "$n" "$work/images/peers" "$name")
    if [[ $kind == summit ]]; then
      read -r r c < <(sed -n 's/^highest cell: row \([0-9]*\) column \([0-9]*\)$/\1 \2/p' <<<"$out")
    else r=$((n / 2)) c=$((n / 2)); fi
  fi
  if [[ -n $gdal && ! -f $base.tif ]]; then
    printf 'ENVI\nsamples = %d\nlines = %d\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 12\ninterleave = bsq\nbyte order = 0\n' \
      "$n" "$n" >"${base}_m2.hdr"
    gdal_translate -q -of GTiff -a_ullr 0 0 "$n" "-$n" "${base}_m2.raw" "$base.tif"
  fi
  echo "$n $n $r $c"
}

# Best wall time of REPS runs and the peak RSS (KB) of the best; "secs kb".
best_of() {
  local best=1e9 kb=0 t0 t1 m
  for ((k = 0; k < REPS; ++k)); do
    t0=$(now)
    /usr/bin/time -o "$work/rss" -f '%M' "$@" >/dev/null 2>&1
    t1=$(now)
    m=$(tail -1 "$work/rss")
    if awk -v a="$t1" -v b="$t0" -v c="$best" 'BEGIN{exit !((a-b)<c)}'; then
      best=$(awk -v a="$t1" -v b="$t0" 'BEGIN{printf "%.3f", a-b}'); kb=$m
    fi
  done
  echo "$best $kb"
}

run_harnolt() {  # folder bin name row col
  cd "$1" && shift
  "$1" >/dev/null <<ANSWERS
3
peers
$2
0
0
$3
$4
0
ANSWERS
}
export -f run_harnolt

case_of() {  # case -> "n kind dem"
  local cs=$1 n kind dem
  case $cs in
    summit*) n=${cs#summit} kind=summit ;;
    centre*) n=${cs#centre} kind=frac ;;
    flat*c) n=${cs#flat}; n=${n%c} kind=flatc ;;
    flat*k) n=${cs#flat}; n=${n%k} kind=flatk ;;
    *) echo "unknown case $cs" >&2; exit 2 ;;
  esac
  dem=frac$n
  [[ $kind == flat* ]] && dem=flat$n
  echo "$n $kind $dem"
}

printf '%-11s %5s %11s' case side observer
for l in "${labels[@]}"; do printf ' %9s %7s %5s' "$l s" "MB" "B/c"; done
[[ -n $gdal ]] && printf ' %9s %7s' "gdal s" "MB"
for l in "${labels[@]}"; do [[ -n $gdal ]] && printf ' %10s' "$l/gdal"; done
echo
for cs in $CASES; do
  read -r n kind dem < <(case_of "$cs")
  read -r rows cols r c < <(make_case "$dem" "$n" "$kind")
  printf '%-11s %5d %11s' "$cs" "$n" "$r,$c"
  declare -a hs=()
  for b in "${bins[@]}"; do
    read -r s kb < <(best_of bash -c 'run_harnolt "$@"' _ "$work" "$b" "$dem" "$r" "$c")
    hs+=("$s")
    awk -v s="$s" -v kb="$kb" -v cells=$((rows * cols)) 'BEGIN{printf " %9.3f %7.1f %5.2f", s, kb/1024, kb*1024/cells}'
  done
  if [[ -n $gdal ]]; then
    read -r gs gkb < <(best_of "$gdal" -q -ox "$c.5" -oy "-$r.5" -oz 0 -tz 0 "$work/images/peers/$dem.tif" "$work/vs.tif")
    awk -v s="$gs" -v kb="$gkb" 'BEGIN{printf " %9.3f %7.1f", s, kb/1024}'
    for s in "${hs[@]}"; do awk -v a="$s" -v b="$gs" 'BEGIN{printf " %10.2f", a/b}'; done
  fi
  echo
done

echo
printf '%-11s %-8s %9s %9s %9s %9s %14s\n' case build allocate load sweep save handled
for cs in $CASES; do
  read -r n kind dem < <(case_of "$cs")
  read -r rows cols r c < <(make_case "$dem" "$n" "$kind")
  for ((p = 0; p < ${#pbins[@]}; ++p)); do
    best="" bsum=1e9
    for ((k = 0; k < REPS; ++k)); do
      line=$("${pbins[p]}" "$work/images/peers/" "$dem" "$r" "$c")
      sum=$(awk '{print $1+$2+$3+$4}' <<<"$line")
      if awk -v a="$sum" -v b="$bsum" 'BEGIN{exit !(a<b)}'; then bsum=$sum best=$line; fi
    done
    read -r a l w v h <<<"$best"
    printf '%-11s %-8s %9s %9s %9s %9s %14s\n' "$cs" "${plabels[p]}" "$a" "$l" "$w" "$v" "$h"
  done
done
