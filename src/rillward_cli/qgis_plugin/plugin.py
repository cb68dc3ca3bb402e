"""The QGIS plugin: puts the provider "Rillward" into the Processing Toolbox, and the review panel
(a dock that steps through the open findings) into the Plugins menu and a toolbar; says on the
message bar when it cannot find the rillward command, and why."""


from qgis.core import Qgis, QgsApplication, QgsMessageLog

from . import command
from .provider import ICON, RillwardProvider

PANEL = "Rillward review panel"


class RillwardPlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None
        self.action = self.dock = None

    def initProcessing(self):
        if self.provider is None:
            self.provider = RillwardProvider()
            QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):
        self.initProcessing()
        from qgis.PyQt.QtGui import QIcon
        from qgis.PyQt.QtWidgets import QAction

        self.action = QAction(QIcon(ICON), PANEL, self.iface.mainWindow())
        self.action.setCheckable(True)
        self.action.toggled.connect(self.show_panel)
        self.iface.addPluginToMenu("Rillward", self.action)
        self.iface.addToolBarIcon(self.action)
        say_if_missing(self.iface)

    def show_panel(self, shown):
        if self.dock is None:
            from qgis.PyQt.QtCore import Qt

            from .review_panel import ReviewDock

            self.dock = ReviewDock(self.iface.mapCanvas(), self.iface.mainWindow())
            self.iface.addDockWidget(Qt.RightDockWidgetArea, self.dock)
            self.dock.visibilityChanged.connect(self.action.setChecked)
        self.dock.setVisible(shown)

    def unload(self):
        if self.action is not None:
            self.iface.removePluginMenu("Rillward", self.action)
            self.iface.removeToolBarIcon(self.action)
            self.action = None
        if self.dock is not None:
            self.iface.removeDockWidget(self.dock)
            self.dock.deleteLater()
            self.dock = None
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None


def say_if_missing(iface):
    """The plugin's one word at start: why the Processing tool cannot run, when it cannot."""
    from processing.core.ProcessingConfig import ProcessingConfig

    from .check_algorithm import COMMAND_SETTING

    try:
        command.find_command((ProcessingConfig.getSetting(COMMAND_SETTING) or "").strip())
    except command.CommandMissing as e:
        QgsMessageLog.logMessage(str(e), "Rillward", Qgis.Warning)
        if iface is not None:
            iface.messageBar().pushWarning("Rillward", str(e))
        return str(e)
    return None
