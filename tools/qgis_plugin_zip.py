#!/usr/bin/python3
"""Builds the QGIS plugin's zip from qgis/harnolt/: one folder harnolt_qgis/
holding metadata.txt, as QGIS's "Install from ZIP" wants it.

    tools/qgis_plugin_zip.py OUTPUT.zip

The entries are sorted and dated 1980-01-01, so the same sources give the
same bytes."""

import os
import sys
import zipfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qgis", "harnolt")
FOLDER = "harnolt_qgis"  # the plugin's module name in QGIS: not "harnolt", the package's
SUFFIXES = (".py", ".txt", ".svg", ".png", ".qml")


def files():
    for root, dirs, names in os.walk(SOURCE):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith(SUFFIXES):
                path = os.path.join(root, name)
                yield path, os.path.join(FOLDER, os.path.relpath(path, SOURCE))


def main(argv):
    if len(argv) != 2:
        print("usage: tools/qgis_plugin_zip.py OUTPUT.zip", file=sys.stderr)
        return 2
    output = argv[1]
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    partial = output + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, name in files():
            entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as source:
                archive.writestr(entry, source.read())
    os.replace(partial, output)
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
