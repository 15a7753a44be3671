"""The Processing provider "harnolt" and its two algorithms."""

import os

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .cumulative_algorithm import CumulativeAlgorithm
from .viewshed_algorithm import ViewshedAlgorithm

ICON = os.path.join(os.path.dirname(__file__), "icon.svg")


class HarnoltProvider(QgsProcessingProvider):
    def id(self):
        return "harnolt"

    def name(self):
        return "harnolt"

    def longName(self):  # noqa: N802
        return "harnolt terrain visibility"

    def icon(self):
        return QIcon(ICON)

    def svgIconPath(self):  # noqa: N802
        return ICON

    def loadAlgorithms(self):  # noqa: N802
        self.addAlgorithm(ViewshedAlgorithm())
        self.addAlgorithm(CumulativeAlgorithm())
