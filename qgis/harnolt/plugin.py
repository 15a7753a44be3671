"""The plugin's entry: registers the Processing provider in QGIS, in the
desktop and in qgis_process alike (initProcessing)."""

from qgis.core import Qgis, QgsApplication

from .package import problem
from .provider import HarnoltProvider


class HarnoltPlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    def initProcessing(self):  # noqa: N802 (QGIS's name)
        if self.provider is None:
            self.provider = HarnoltProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):  # noqa: N802
        self.initProcessing()
        why = problem()
        if why is not None and self.iface is not None:
            # Stays until closed: the algorithms are listed but refuse to run.
            self.iface.messageBar().pushMessage("harnolt", why, level=Qgis.Critical, duration=0)

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
