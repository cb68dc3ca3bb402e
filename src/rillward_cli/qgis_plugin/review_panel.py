"""The review panel: a dock that steps through the open findings of a findings layer in the
list's order (by `rank` where the layer has it, else by severity, then by id), zooms the map to
each, shows its message, and sets its status and note with one click or key, saved into the
layer's file (into its edit buffer while the layer is being edited). Keys while it has the
focus: A accept, F fixed, X false alarm, N next, P previous; Enter in the note saves the note."""

from qgis.core import QgsFeatureRequest, QgsMapLayerProxyModel, QgsPointXY, QgsProject, QgsRectangle
from qgis.gui import QgsDockWidget, QgsMapLayerComboBox
from qgis.PyQt.QtCore import Qt
from qgis.PyQt.QtWidgets import QHBoxLayout, QLabel, QLineEdit, QPushButton, QVBoxLayout, QWidget

# Status buttons: (status, button text, key).
STATUSES = (("accepted", "Accept", "A"), ("fixed", "Fixed", "F"), ("false alarm", "False alarm", "X"))
ZOOM_SCALE = 1000  # the map's scale at a finding, unless it is already closer in
REVIEW_FIELDS = ("kind", "severity", "message", "status", "note")


def review_order(layer):
    """The ids of LAYER's open findings in the list's order."""
    names = layer.fields().names()
    request = QgsFeatureRequest().setFilterExpression("\"status\" = 'open'")
    request.setSubsetOfAttributes([n for n in ("rank", "severity") if n in names], layer.fields())
    request.setFlags(QgsFeatureRequest.NoGeometry)
    rows = []
    for f in layer.getFeatures(request):
        key = f["rank"] if "rank" in names else f["severity"]
        rows.append((key if key is not None else float("inf"), f.id()))
    return [fid for _, fid in sorted(rows)]


def findings_layer(layer):
    return layer is not None and all(layer.fields().indexOf(n) >= 0 for n in REVIEW_FIELDS)


class ReviewPanel(QWidget):
    def __init__(self, canvas, parent=None):
        super().__init__(parent)
        self.canvas = canvas
        self.layer, self.order, self.at = None, [], -1
        self.layers = QgsMapLayerComboBox()
        self.layers.setFilters(QgsMapLayerProxyModel.PointLayer)
        self.layers.setExceptedLayerList([])
        self.position = QLabel()
        self.message = QLabel()
        self.message.setWordWrap(True)
        self.message.setTextInteractionFlags(Qt.TextSelectableByMouse)
        self.note = QLineEdit()
        self.note.setPlaceholderText("note (Enter saves it)")
        self.previous = QPushButton("< Previous (P)")
        self.next = QPushButton("Next (N) >")
        self.status_buttons = {}
        statuses = QHBoxLayout()
        for status, text, key in STATUSES:
            button = QPushButton(f"{text} ({key})")
            button.clicked.connect(lambda _=False, s=status: self.set_status(s))
            statuses.addWidget(button)
            self.status_buttons[status] = button
        steps = QHBoxLayout()
        steps.addWidget(self.previous)
        steps.addWidget(self.next)
        box = QVBoxLayout(self)
        for w in (self.layers, self.position, self.message, self.note):
            box.addWidget(w)
        box.addLayout(statuses)
        box.addLayout(steps)
        box.addStretch(1)
        self.previous.clicked.connect(lambda: self.step(-1))
        self.next.clicked.connect(lambda: self.step(1))
        self.note.returnPressed.connect(self.save_note)
        self.layers.layerChanged.connect(self.set_layer)
        self.set_layer(self.layers.currentLayer())

    def keyPressEvent(self, event):
        """The keys while the panel has the focus (not QGIS-wide shortcuts, which would take letters
        from the map): A, F, X set a status; N or Page Down, P or Page Up step."""
        key = event.key()
        statuses = {getattr(Qt, f"Key_{k}"): s for s, _, k in STATUSES}
        if key in statuses:
            self.set_status(statuses[key])
        elif key in (Qt.Key_N, Qt.Key_PageDown):
            self.step(1)
        elif key in (Qt.Key_P, Qt.Key_PageUp):
            self.step(-1)
        else:
            super().keyPressEvent(event)

    def set_layer(self, layer):
        """Starts at the first open finding of LAYER (a findings layer, else nothing to step through)."""
        self.layer = layer if findings_layer(layer) else None
        self.order = review_order(self.layer) if self.layer is not None else []
        self.at = -1
        self.step(1)

    def current(self):
        return self.order[self.at] if 0 <= self.at < len(self.order) else None

    def still_open(self, fid):
        f = self.layer.getFeature(fid)
        return f.isValid() and f["status"] == "open"

    def step(self, direction):
        """To the next (1) or previous (-1) finding of the list that is still open."""
        k = self.at + direction
        while 0 <= k < len(self.order) and not self.still_open(self.order[k]):
            k += direction
        if 0 <= k < len(self.order):
            self.at = k
        elif direction > 0:
            self.at = len(self.order)  # past the last: the list is done
        self.show_current()

    def show_current(self):
        fid = self.current()
        left = sum(1 for f in self.order if self.still_open(f)) if self.layer is not None else 0
        for w in list(self.status_buttons.values()) + [self.note]:
            w.setEnabled(fid is not None)
        if fid is None:
            self.position.setText(f"no open finding left ({len(self.order)} in the list)" if self.layer else
                                  "choose a findings layer")
            self.message.setText("")
            self.note.setText("")
            return
        f = self.layer.getFeature(fid)
        self.position.setText(f"finding {self.at + 1} of {len(self.order)} ({left} open): {f['kind']}, severity "
                              f"{f['severity']}")
        self.message.setText(f["message"] or "")
        self.note.setText(f["note"] or "")
        self.layer.selectByIds([fid])
        self.zoom_to(f)

    def zoom_to(self, feature):
        if self.canvas is None or not feature.hasGeometry():
            return
        point = QgsPointXY(feature.geometry().asPoint())
        transform = self.canvas.mapSettings().layerTransform(self.layer)
        if transform.isValid():
            point = transform.transform(point)
        if self.canvas.extent().isEmpty() or self.canvas.scale() > ZOOM_SCALE:
            half = ZOOM_SCALE * 0.25  # a first frame of about 500 m, then the scale set exactly
            self.canvas.setExtent(QgsRectangle(point.x() - half, point.y() - half, point.x() + half, point.y() + half))
            self.canvas.zoomScale(ZOOM_SCALE)
        self.canvas.setCenter(point)
        self.canvas.refresh()

    def write(self, values):
        """VALUES ({field: value}) into the current finding: into the edit buffer while the layer is
        being edited, else straight into its file."""
        fid = self.current()
        fields = self.layer.fields()
        changes = {fields.indexOf(k): v for k, v in values.items()}
        if self.layer.isEditable():
            for index, value in changes.items():
                self.layer.changeAttributeValue(fid, index, value)
        else:
            self.layer.dataProvider().changeAttributeValues({fid: changes})
            self.layer.reload()
        self.layer.triggerRepaint()

    def set_status(self, status):
        """STATUS and the note as typed for the current finding; then to the next open one."""
        if self.current() is None:
            return
        self.write({"status": status, "note": self.note.text()})
        self.step(1)

    def save_note(self):
        if self.current() is not None:
            self.write({"note": self.note.text()})


class ReviewDock(QgsDockWidget):
    def __init__(self, canvas, parent=None):
        super().__init__("Rillward review", parent)
        self.setObjectName("RillwardReview")
        self.panel = ReviewPanel(canvas)
        self.setWidget(self.panel)
        findings = [layer for layer in QgsProject.instance().mapLayers().values() if findings_layer(layer)]
        if findings:
            self.panel.layers.setLayer(findings[0])
