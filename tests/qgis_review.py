"""Run by /usr/bin/python3 (QGIS's Python, headless): the plugin's review panel on a findings
layer and a map canvas, driven through its widgets as a reviewer does (buttons, keys, the note
field), printing as JSON what it showed after each step: {"steps": [{fid, position, message,
note, scale}], "first": the list's order}.
Arguments: JSON {"plugins": DIR (holding rillward/), "path": a GeoPackage with a findings layer,
"actions": ["next", "previous", "accepted", "fixed", "false alarm", "key:A", "note:TEXT", "enter"]}."""

import json
import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
from qgis.core import QgsApplication, QgsProject, QgsVectorLayer  # noqa: E402

args = json.loads(sys.argv[1])
app = QgsApplication([], True)
app.initQgis()
sys.path.insert(0, args["plugins"])
from qgis.gui import QgsMapCanvas  # noqa: E402
from qgis.PyQt.QtCore import Qt  # noqa: E402
from qgis.PyQt.QtTest import QTest  # noqa: E402
from qgis.PyQt.QtWidgets import QApplication  # noqa: E402

from rillward.review_panel import ReviewDock, review_order  # noqa: E402

layer = QgsVectorLayer(f"{args['path']}|layername=findings", "findings", "ogr")
QgsProject.instance().addMapLayer(layer)
canvas = QgsMapCanvas()
canvas.setDestinationCrs(layer.crs())
canvas.setLayers([layer])
canvas.resize(600, 400)
canvas.show()
app.processEvents()
canvas.setExtent(layer.extent())
dock = ReviewDock(canvas)  # picks the project's findings layer itself
dock.show()
QApplication.setActiveWindow(dock)  # keys reach the shortcuts of the active window only
app.processEvents()
panel = dock.panel
seen = {"first": review_order(layer), "steps": []}


def state():
    return {"fid": panel.current(), "position": panel.position.text(), "message": panel.message.text(),
            "note": panel.note.text(), "scale": round(canvas.scale()),
            "centre": [round(canvas.center().x(), 1), round(canvas.center().y(), 1)]}


seen["steps"].append(state())
for action in args["actions"]:
    if action == "next":
        panel.next.click()
    elif action == "previous":
        panel.previous.click()
    elif action.startswith("key:"):
        panel.setFocus()
        QTest.keyClick(panel, getattr(Qt, f"Key_{action[4:]}"))
    elif action.startswith("note:"):
        panel.note.setText(action[5:])
    elif action == "enter":
        QTest.keyClick(panel.note, Qt.Key_Return)
    else:
        panel.status_buttons[action].click()
    app.processEvents()
    seen["steps"].append(state())
print(json.dumps(seen))
dock.deleteLater()
app.exitQgis()
