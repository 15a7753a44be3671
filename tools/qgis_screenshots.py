"""Run inside QGIS by tools/qgis_screenshots.sh (qgis --code): the sample's
relief, a viewshed from its summit run through the harnolt provider and
loaded with its style, then the algorithm's dialog, each shot from the X
screen with imagemagick's import."""

import os
import subprocess

import processing
from qgis.core import (QgsApplication, QgsFeature, QgsGeometry, QgsMarkerSymbol, QgsPointXY,
                       QgsProject, QgsRasterLayer, QgsVectorLayer)
from qgis.PyQt.QtCore import QTimer
from qgis.utils import iface

dem_path = os.environ["HARNOLT_SHOTS_DEM"]
out = os.environ["HARNOLT_SHOTS_OUT"]
work = os.environ["HARNOLT_SHOTS_WORK"]
SUMMIT = "502412.5,4094337.5 [EPSG:32633]"  # the centre of cell 226,96
state = {}


def shoot(name):
    QgsApplication.processEvents()
    subprocess.run(["import", "-window", "root", os.path.join(out, name)], check=True)


def step_result():
    window = iface.mainWindow()
    window.setGeometry(0, 0, 1400, 900)
    relief = QgsRasterLayer(os.environ["HARNOLT_SHOTS_RELIEF"], "relief")
    dem = QgsRasterLayer(dem_path, "valley (DEM)")
    QgsProject.instance().addMapLayer(dem, False)
    QgsProject.instance().addMapLayer(relief)
    state["dem"] = dem
    observer = QgsVectorLayer("Point?crs=EPSG:32633", "observer", "memory")
    feature = QgsFeature()
    feature.setGeometry(QgsGeometry.fromPointXY(QgsPointXY(502412.5, 4094337.5)))
    observer.dataProvider().addFeatures([feature])
    observer.renderer().setSymbol(QgsMarkerSymbol.createSimple(
        {"name": "cross2", "color": "#d7191c", "outline_color": "#d7191c", "size": "5",
         "outline_width": "0.8"}))
    QgsProject.instance().addMapLayer(observer)
    processing.runAndLoadResults("harnolt:viewshed", {
        "INPUT": dem, "BAND": 1, "OBSERVER": SUMMIT, "METHOD": 0, "OBSERVER_HEIGHT": 2,
        "OUTPUT": os.path.join(work, "viewshed_from_the_summit.tif")})
    iface.mapCanvas().setExtent(relief.extent())
    iface.mapCanvas().refresh()
    QTimer.singleShot(4000, lambda: (shoot("qgis_result.png"), step_dialog()))


def step_dialog():
    dialog = processing.createAlgorithmDialog("harnolt:viewshed", {
        "INPUT": state["dem"], "OBSERVER": SUMMIT, "OBSERVER_HEIGHT": 2})
    dialog.setGeometry(250, 60, 900, 780)
    dialog.show()
    state["dialog"] = dialog
    QTimer.singleShot(3000, lambda: (shoot("qgis_dialog.png"), finish()))


def finish():
    # Leave at once: the shots are taken, and closing QGIS with a dialog
    # open from a timer is not worth its crash handler.
    os._exit(0)


QTimer.singleShot(3000, step_result)
