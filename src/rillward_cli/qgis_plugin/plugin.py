"""The QGIS plugin: puts the provider "Rillward" into the Processing Toolbox."""

from qgis.core import QgsApplication

from .provider import RillwardProvider


class RillwardPlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    def initProcessing(self):
        if self.provider is None:
            self.provider = RillwardProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
