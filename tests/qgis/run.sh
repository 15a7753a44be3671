#!/bin/sh
# Runs one of the QGIS plugin's pytest files, or skips it (exit 77) with a
# line saying what is missing: QGIS's qgis_process and Python bindings, or
# harnolt's Python package (PYTHONPATH) and program (HARNOLT_PROGRAM).
set -eu
suite=$1
shift
python=/usr/bin/python3
if ! command -v qgis_process >/dev/null 2>&1; then
  echo "skipped: qgis_process is missing (apt-get install qgis python3-qgis)"
  exit 77
fi
if [ "$suite" = test_desktop.py ] && ! command -v xvfb-run >/dev/null 2>&1; then
  echo "skipped: the QGIS desktop tests need xvfb-run (apt-get install xvfb)"
  exit 77
fi
if ! "$python" -c 'import qgis.core' >/dev/null 2>&1; then
  echo "skipped: QGIS's Python bindings are missing (apt-get install python3-qgis)"
  exit 77
fi
if ! "$python" -c 'import pytest, numpy, osgeo' >/dev/null 2>&1; then
  echo "skipped: pytest, numpy or GDAL's Python bindings are missing (apt-get install python3-pytest python3-numpy python3-gdal)"
  exit 77
fi
if ! PYTHONNOUSERSITE=1 "$python" -c 'import harnolt, harnolt._core' >/dev/null 2>&1; then
  echo "skipped: harnolt's Python package is not built in this build tree (PYTHONPATH=${PYTHONPATH:-}), which needs python3-pybind11 and pybind11-dev"
  exit 77
fi
export HARNOLT_PYTHONPATH="${PYTHONPATH:-}"
export PYTHONDONTWRITEBYTECODE=1 PYTHONNOUSERSITE=1
cd "$(dirname "$0")"
exec "$python" -B -m pytest -p no:cacheprovider -q "$suite" "$@"
