"""Run by /usr/bin/python3 with QGIS's bindings (QT_QPA_PLATFORM=offscreen): draws the layers of a
network.gpkg with their default styles at the scales given, one PNG each, with a legend beside
the map, to judge the styles by eye.
Usage: render_styles.py GPKG OUT_PREFIX SCALE [SCALE ...] [--near KIND] (centred on a finding of KIND)"""

import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
from qgis.core import (QgsApplication, QgsLayerTree, QgsLayerTreeModel, QgsLegendRenderer,  # noqa: E402
                       QgsLegendSettings, QgsMapRendererParallelJob, QgsMapSettings, QgsRenderContext, QgsVectorLayer)
from qgis.PyQt.QtCore import QSize  # noqa: E402
from qgis.PyQt.QtGui import QColor, QImage, QPainter  # noqa: E402

app = QgsApplication([], False)
app.initQgis()
args = sys.argv[1:]
near = None
if "--near" in args:
    near = args[args.index("--near") + 1]
    args = args[:args.index("--near")]
path, prefix, scales = args[0], args[1], [float(s) for s in args[2:]]
layers = [QgsVectorLayer(f"{path}|layername={n}", n, "ogr") for n in ("findings", "nodes", "polylines", "tiles")]
layers = [layer for layer in layers if layer.isValid()]
findings = layers[0]
centre = findings.extent().center() if findings.featureCount() else layers[-1].extent().center()
if near is not None:
    from qgis.core import QgsFeatureRequest

    hit = next(findings.getFeatures(QgsFeatureRequest().setFilterExpression(f"\"kind\" = '{near}'")), None)
    if hit is not None:
        centre = hit.geometry().asPoint()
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
