#!/usr/bin/env bash
# One gdal_viewshed command line run as it stands by gdal_viewshed (GDAL 3.6
# and the newest GDAL) and by `harnolt view`, on the same GeoTIFF: whether the
# files agree in size, georeferencing, CRS, data type and nodata value, how
# many cells agree and the Jaccard index of the visible cells, and the times
# side by side (best of REPS, as ratios to harnolt's). A second table checks
# that harnolt's line of sight with no mode or limit given runs no slower
# than the program built from BEFORE (where --method los had to be named).
#
#   bench/gdal_command_line.sh BUILD_DIR
#   environment: SIZES="1000 4000"  REPS=3  BEFORE=f3fee26  JOBS=8
#   NEWEST_GDAL=SCRIPT: a script that runs a newer GDAL's programs as
#   `SCRIPT gdal_viewshed ARGS` (its rows are left out without it)
#
# The DEM: a make_sample fractal of 25 m cells in UTM 33N, with its lowest
# cells declared nodata (a lake), the observer 2 m above its highest cell.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/gdal_command_line.sh BUILD_DIR}
sizes=${SIZES:-1000 4000}
reps=${REPS:-3}
before_ref=${BEFORE:-f3fee26}
jobs=${JOBS:-8}
py=/usr/bin/python3
command -v gdal_viewshed >/dev/null || { echo "bench: gdal_viewshed is not installed" >&2; exit 1; }
[[ -x $build/harnolt && -x $build/tools/make_sample ]] || { echo "bench: build $build first (make build)" >&2; exit 1; }
$py -c 'from osgeo import gdal; import numpy' 2>/dev/null || { echo "bench: needs python3-gdal and python3-numpy" >&2; exit 1; }
newest=${NEWEST_GDAL:-}
have_newest=0
[[ -n $newest && -x $newest ]] && have_newest=1

work=$build/bench-gdal-cmdline
mkdir -p "$work"
work=$(cd "$work" && pwd)
harnolt_bin=$(cd "$build" && pwd)/harnolt
make_sample=$(cd "$build" && pwd)/tools/make_sample

before_commit=$(git rev-parse --short "$before_ref")
before_dir=$work/before-$before_commit
if [[ ! -x $before_dir/build/harnolt ]]; then
  echo "== building $before_ref ($before_commit) for the before column"
  rm -rf "$before_dir"
  mkdir -p "$before_dir/src"
  git archive "$before_ref" | tar -x -C "$before_dir/src"
  cmake -S "$before_dir/src" -B "$before_dir/build" -DCMAKE_BUILD_TYPE=Release -DHARNOLT_TESTS=OFF \
    -DHARNOLT_BENCH=OFF -DHARNOLT_TOOLS=OFF >/dev/null
  cmake --build "$before_dir/build" -j "$jobs" --target harnolt harnolt_cli >/dev/null
fi
before_bin=$before_dir/build/harnolt

# Best seconds of $reps runs of a command.
best() {
  local b="" r s
  for ((r = 0; r < reps; r++)); do
    /usr/bin/time -f "%e" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
      echo "bench: failed: $*" >&2
      cat "$work/stderr.txt" >&2
      exit 1
    }
    s=$(cat "$work/time.txt")
    if [[ -z $b ]] || awk -v a="$s" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$s; fi
  done
  echo "$b"
}

# What two results have in common: "size geotransform crs type nodata agree jaccard".
compare() {
  $py - "$1" "$2" <<'PY'
import sys
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
a, b = (gdal.Open(p) for p in sys.argv[1:3])
ba, bb = a.GetRasterBand(1), b.GetRasterBand(1)
same = lambda x, y: "same" if x == y else "DIFFERS"
sa, sb = osr.SpatialReference(a.GetProjection()), osr.SpatialReference(b.GetProjection())
ga, gb = np.array(a.GetGeoTransform()), np.array(b.GetGeoTransform())
va, vb = ba.ReadAsArray() == 255, bb.ReadAsArray() == 255
agree = 100.0 * np.mean(va == vb)
union = np.sum(va | vb)
jac = 100.0 * np.sum(va & vb) / union if union else 100.0
print(same((a.RasterXSize, a.RasterYSize), (b.RasterXSize, b.RasterYSize)),
      "same" if np.allclose(ga, gb, rtol=0, atol=1e-9) else "DIFFERS",
      "same" if sa.IsSame(sb) else "DIFFERS",
      same(gdal.GetDataTypeName(ba.DataType), gdal.GetDataTypeName(bb.DataType)) + ":" + gdal.GetDataTypeName(bb.DataType),
      same(ba.GetNoDataValue(), bb.GetNoDataValue()) + ":" + str(bb.GetNoDataValue()),
      "%.3f" % agree, "%.3f" % jac)
PY
}

echo "machine: $(nproc) cores, shared; harnolt on every core, gdal_viewshed as it runs by default"
printf '\n%-6s %-14s %-5s %-5s %-5s %-14s %-18s %-8s %-8s %-9s %-9s\n' size peer size gt crs type nodata agree% jaccard% peer_s ratio
for size in $sizes; do
  dir=$work/$size
  mkdir -p "$dir"
  cd "$dir"
  if [[ ! -f lake.tif || ! -f lake.v2 ]]; then
    rm -f lake.tif dem.tif
    # shellcheck source=bench/peer_dem.sh
    source "$OLDPWD/bench/peer_dem.sh"
    echo "$highest" >highest.txt
    # The lowest tenth of a percent of the cells: nodata.
    low=$($py -c "from osgeo import gdal; import numpy as np; a=gdal.Open('dem.tif').ReadAsArray(); print(int(np.percentile(a, 0.1)))")
    $py - "$low" <<'PY'
import sys
import numpy as np
from osgeo import gdal
src = gdal.Open("dem.tif")
# The sample's cells are UInt16 and never 0: 0 is free for nodata.
a = src.ReadAsArray()
a[a <= int(sys.argv[1])] = 0
out = gdal.GetDriverByName("GTiff").CreateCopy("lake.tif", src, options=["TILED=YES"])
out.GetRasterBand(1).WriteArray(a)
out.GetRasterBand(1).SetNoDataValue(0)
out = None
PY
    touch lake.v2
  fi
  read -r hr hc <highest.txt
  gt=$($py -c "from osgeo import gdal; print(*gdal.Open('lake.tif').GetGeoTransform())")
  read -r x0 px _ y0 _ py_ <<<"$gt"
  ox=$(awk -v a="$x0" -v p="$px" -v c="$hc" 'BEGIN { printf "%.3f", a + (c + 0.5) * p }')
  oy=$(awk -v a="$y0" -v p="$py_" -v r="$hr" 'BEGIN { printf "%.3f", a + (r + 0.5) * p }')
  # No -md: gdal_viewshed crops its result to the window of the distance,
  # where harnolt keeps INPUT's size.
  args=(-ox "$ox" -oy "$oy" -oz 2 -tz 0 -q)
  rm -f h.tif g36.tif gnew.tif
  th=$(best "$harnolt_bin" view --overwrite "${args[@]}" lake.tif h.tif)
  t36=$(best sh -c "rm -f g36.tif; exec gdal_viewshed $(printf '%q ' "${args[@]}") lake.tif g36.tif")
  read -r s g c t n ag j <<<"$(compare g36.tif h.tif)"
  printf '%-6s %-14s %-5s %-5s %-5s %-14s %-18s %-8s %-8s %-9s %-9s\n' "$size" "GDAL 3.6" "$s" "$g" "$c" "$t" "$n" "$ag" "$j" "$t36" \
    "$(awk -v a="$t36" -v b="$th" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  if ((have_newest)); then
    tn=$(best sh -c "rm -f gnew.tif; exec $(printf '%q' "$newest") gdal_viewshed $(printf '%q ' "${args[@]}") lake.tif gnew.tif")
    read -r s g c t n ag j <<<"$(compare gnew.tif h.tif)"
    printf '%-6s %-14s %-5s %-5s %-5s %-14s %-18s %-8s %-8s %-9s %-9s\n' "$size" "GDAL newest" "$s" "$g" "$c" "$t" "$n" "$ag" "$j" "$tn" \
      "$(awk -v a="$tn" -v b="$th" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  fi
  printf '%-6s %-14s harnolt view, the same command line: %s s\n' "$size" "" "$th"
  if ((have_newest)); then
    # -om GROUND: the least visible target height, both with the same line.
    rm -f hg.tif gg.tif
    "$harnolt_bin" view "${args[@]}" -om GROUND lake.tif hg.tif
    "$newest" gdal_viewshed "${args[@]}" -om GROUND lake.tif gg.tif
    $py - <<'PY'
import numpy as np
from osgeo import gdal
# The datasets kept open: a band outlives its dataset only until a crash.
gd, hd = gdal.Open("gg.tif"), gdal.Open("hg.tif")
g, h = gd.GetRasterBand(1), hd.GetRasterBand(1)
x, y = g.ReadAsArray().astype(float), h.ReadAsArray().astype(float)
valid = y != h.GetNoDataValue()
print("%-6s -om GROUND: GDAL newest %s nodata %s, harnolt %s nodata %s; of %d cells with a value in both, "
      "%.2f %% within 1 m, %.2f %% agree on 0 (seen at the ground), median difference %.3f m"
      % ("", gdal.GetDataTypeName(g.DataType), g.GetNoDataValue(), gdal.GetDataTypeName(h.DataType),
         h.GetNoDataValue(), valid.sum(), 100 * np.mean(np.abs(x[valid] - y[valid]) <= 1),
         100 * np.mean((x[valid] == 0) == (y[valid] == 0)), np.median(np.abs(x[valid] - y[valid]))))
PY
  fi
  cd "$OLDPWD"
done

echo
echo "harnolt's line of sight with no mode or limit, against $before_ref where it had to be named (best of $reps, interleaved):"
printf '%-6s %-10s %-10s %-8s\n' size before_s after_s after/before
for size in $sizes; do
  dir=$work/$size
  read -r hr hc <"$dir/highest.txt"
  # Interleaved, one run of each in turn: the load of a shared machine
  # changes over a minute more than the two programs differ.
  tb="" ta=""
  for ((k = 0; k < reps; k++)); do
    t=$(reps=1 best "$before_bin" view -q --overwrite --method los --observer-height 2 --cell "$hr,$hc" "$dir/lake.tif" "$dir/b.tif")
    [[ -z $tb ]] || awk -v a="$t" -v b="$tb" 'BEGIN { exit !(a < b) }' && tb=$t
    t=$(reps=1 best "$harnolt_bin" view -q --overwrite --cell "$hr,$hc" "$dir/lake.tif" "$dir/a.tif")
    [[ -z $ta ]] || awk -v a="$t" -v b="$ta" 'BEGIN { exit !(a < b) }' && ta=$t
  done
  cmp -s <($py -c "from osgeo import gdal; import sys; sys.stdout.buffer.write(gdal.Open('$dir/b.tif').ReadAsArray().tobytes())") \
    <($py -c "from osgeo import gdal; import sys; sys.stdout.buffer.write(gdal.Open('$dir/a.tif').ReadAsArray().tobytes())") ||
    echo "bench: note: before and after differ on $size (the nodata crossing rule changed in between)"
  printf '%-6s %-10s %-10s %-8s\n' "$size" "$tb" "$ta" "$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
