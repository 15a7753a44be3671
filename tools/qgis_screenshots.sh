#!/usr/bin/env bash
# The QGIS plugin in a real QGIS under Xvfb: the viewshed algorithm's dialog
# and a result over the relief, shot from the X screen into
# docs/qgis_dialog.png and docs/qgis_result.png.
#   tools/qgis_screenshots.sh BUILD_DIR
# Needs qgis, python3-qgis, xvfb, imagemagick and gdal-bin, and the Python
# package built in BUILD_DIR (make build with python3-pybind11 installed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: tools/qgis_screenshots.sh BUILD_DIR}" && pwd)
for tool in Xvfb qgis import gdal_translate gdaldem; do
  command -v $tool >/dev/null || { echo "qgis_screenshots: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
xvfb=
# HARNOLT_SHOTS_KEEP=1 keeps the work folder (QGIS's log) for a look.
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null
  if [[ -n ${HARNOLT_SHOTS_KEEP:-} ]]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The sample terrain as a GeoTIFF in UTM zone 33N (docs/cli.md), and its relief.
"$build/tools/make_sample" "$work" valley >/dev/null
printf '%s\n' ENVI 'samples = 400' 'lines = 300' 'bands = 1' 'header offset = 0' \
  'file type = ENVI Standard' 'data type = 12' 'interleave = bsq' 'byte order = 0' \
  > "$work/valley_m2.hdr"
gdal_translate -q -a_srs EPSG:32633 -a_ullr 500000 4100000 510000 4092500 \
  "$work/valley_m2.raw" "$work/valley.tif"
gdaldem hillshade -q -multidirectional -z 2 "$work/valley.tif" "$work/relief.tif"

# The plugin from its zip, enabled in a profile of its own.
tools/qgis_plugin_zip.py "$work/harnolt_qgis.zip" >/dev/null
mkdir -p "$work/profiles/profiles/default/python/plugins" "$work/profiles/profiles/default/QGIS" "$work/runtime"
chmod 700 "$work/runtime"
(cd "$work/profiles/profiles/default/python/plugins" && python3 -m zipfile -e "$work/harnolt_qgis.zip" .)
cat > "$work/profiles/profiles/default/QGIS/QGIS3.ini" <<'INI'
[PythonPlugins]
harnolt_qgis=true
[qgis]
checkVersion=false
showTips322=false
INI

display=:$(( 90 + RANDOM % 100 ))
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 2
export DISPLAY=$display XDG_RUNTIME_DIR=$work/runtime HOME=$work PYTHONNOUSERSITE=1
export PYTHONPATH=$build/python HARNOLT_PROGRAM=$build/harnolt
export HARNOLT_SHOTS_DEM=$work/valley.tif HARNOLT_SHOTS_RELIEF=$work/relief.tif
export HARNOLT_SHOTS_OUT=$PWD/docs HARNOLT_SHOTS_WORK=$work
timeout 240 qgis --nologo --noversioncheck --profiles-path "$work/profiles" \
  --code "$PWD/tools/qgis_screenshots.py" >"$work/qgis.log" 2>&1 || true
for shot in docs/qgis_dialog.png docs/qgis_result.png; do
  if [[ ! -s $shot || $shot -ot "$work/valley.tif" ]]; then
    echo "qgis_screenshots: $shot was not taken; QGIS said:" >&2
    tail -20 "$work/qgis.log" >&2
    exit 1
  fi
done
echo "docs/qgis_dialog.png docs/qgis_result.png"
