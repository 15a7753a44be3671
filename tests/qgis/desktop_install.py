"""Run inside the QGIS desktop by test_desktop.py (qgis --code): installs the
plugin's zip through QGIS's own "Install from ZIP" routine, then writes what
QGIS shows into the JSON file named by HARNOLT_TEST_REPORT and leaves."""

import json
import os

import pyplugin_installer
import qgis.utils
from qgis.core import QgsApplication
from qgis.PyQt.QtCore import QTimer


def report():
    found = {}
    try:
        pyplugin_installer.instance().installFromZipFile(os.environ["HARNOLT_TEST_ZIP"])
        provider = QgsApplication.processingRegistry().providerById("harnolt")
        found = {
            "active": sorted(qgis.utils.active_plugins),
            "installed": sorted(os.listdir(qgis.utils.home_plugin_path)),
            "algorithms": sorted(a.id() for a in provider.algorithms()) if provider else [],
            "messages": [item.text() for item in qgis.utils.iface.messageBar().items()],
        }
    except Exception as error:  # reported, so that the test says what went wrong
        found = {"error": repr(error)}
    with open(os.environ["HARNOLT_TEST_REPORT"], "w") as out:
        json.dump(found, out)
    os._exit(0)


QTimer.singleShot(2000, report)
