"""Run by /usr/bin/python3 with QGIS's bindings (QT_QPA_PLATFORM=offscreen): draws the layers of a
network.gpkg with their default styles at the scales given, one PNG each, with a legend beside
the map, to judge the styles by eye. Usage: render_styles.py GPKG OUT_PREFIX SCALE [SCALE ...]"""

import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
from qgis.core import (QgsApplication, QgsLayerTree, QgsLayerTreeModel, QgsLegendRenderer,  # noqa: E402
                       QgsLegendSettings, QgsMapRendererParallelJob, QgsMapSettings, QgsRenderContext, QgsVectorLayer)
from qgis.PyQt.QtCore import QSize, QSizeF  # noqa: E402
from qgis.PyQt.QtGui import QColor, QImage, QPainter  # noqa: E402

app = QgsApplication([], False)
app.initQgis()
path, prefix, scales = sys.argv[1], sys.argv[2], [float(s) for s in sys.argv[3:]]
layers = [QgsVectorLayer(f"{path}|layername={n}", n, "ogr") for n in ("findings", "nodes", "polylines", "tiles")]
layers = [layer for layer in layers if layer.isValid()]
findings = layers[0]
centre = findings.extent().center() if findings.featureCount() else layers[-1].extent().center()
for scale in scales:
    settings = QgsMapSettings()
    settings.setLayers(layers)
    settings.setOutputSize(QSize(1000, 800))
    settings.setOutputDpi(96)
    settings.setBackgroundColor(QColor(255, 255, 255))
    settings.setDestinationCrs(findings.crs())
    half_w = 1000 / 96 * 0.0254 * scale / 2
    half_h = 800 / 96 * 0.0254 * scale / 2
    from qgis.core import QgsRectangle
    settings.setExtent(QgsRectangle(centre.x() - half_w, centre.y() - half_h, centre.x() + half_w,
                                    centre.y() + half_h))
    job = QgsMapRendererParallelJob(settings)
    job.start()
    job.waitForFinished()
    image = QImage(1400, 800, QImage.Format_ARGB32)
    image.fill(QColor(255, 255, 255))
    painter = QPainter(image)
    painter.drawImage(0, 0, job.renderedImage())
    root = QgsLayerTree()
    root.addLayer(findings)
    model = QgsLayerTreeModel(root)
    legend = QgsLegendRenderer(model, QgsLegendSettings())
    painter.translate(1005, 5)
    context = QgsRenderContext.fromQPainter(painter)
    legend.drawLegend(context)
    painter.end()
    out = f"{prefix}_{int(scale)}.png"
    image.save(out)
    print(out, settings.scale())
app.exitQgis()
