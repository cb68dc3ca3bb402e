"""The Processing provider "Rillward": its algorithm, and the setting that names the rillward
command (Settings > Options > Processing > Providers > Rillward)."""

import os

from processing.core.ProcessingConfig import ProcessingConfig, Setting
from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from .check_algorithm import COMMAND_SETTING, CheckAlgorithm

ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.svg")


class RillwardProvider(QgsProcessingProvider):
    def id(self):
        return "rillward"

    def name(self):
        return "Rillward"

    def longName(self):
        return "Rillward: drainage lines checked against a LiDAR DEM"

    def icon(self):
        return QIcon(ICON)

    def svgIconPath(self):
        return ICON

    def load(self):
        ProcessingConfig.settingIcons[self.name()] = self.icon()
        ProcessingConfig.addSetting(Setting(self.name(), COMMAND_SETTING, self.tr(
            "rillward command (empty: the one on PATH, else the one rillward qgis install recorded)"), "",
            valuetype=Setting.FILE))
        ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        ProcessingConfig.removeSetting(COMMAND_SETTING)

    def loadAlgorithms(self):
        self.addAlgorithm(CheckAlgorithm())
