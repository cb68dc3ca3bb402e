"""Run by /usr/bin/python3 with QGIS's bindings (QT_QPA_PLATFORM=offscreen): draws the layers of a
network.gpkg with their default styles at the scales given, one PNG each, with a legend beside
the map, to judge the styles by eye. The layers as network.qlr opens them: findings on top, the
culverts, the lines once (features; polylines off), the tiles below; the legend of the findings
and the culverts.
Usage: render_styles.py GPKG OUT_PREFIX SCALE [SCALE ...] [--near KIND] (centred on a finding of KIND)
       [--size WIDTH,HEIGHT] (of the map, pixels; default 1000,800)"""

import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
from qgis.core import (QgsApplication, QgsExpressionContext, QgsExpressionContextUtils, QgsLayerTree,  # noqa: E402
                       QgsLayerTreeModel, QgsLegendRenderer, QgsLegendSettings, QgsMapRendererParallelJob, QgsMapSettings, QgsRenderContext, QgsVectorLayer)
from qgis.PyQt.QtCore import QSize  # noqa: E402
from qgis.PyQt.QtGui import QColor, QImage, QPainter  # noqa: E402

app = QgsApplication([], False)
app.initQgis()
args = sys.argv[1:]
near, width, height = None, 1000, 800
if "--size" in args:
    width, height = (int(v) for v in args[args.index("--size") + 1].split(","))
    args = args[:args.index("--size")] + args[args.index("--size") + 2:]
if "--near" in args:
    near = args[args.index("--near") + 1]
    args = args[:args.index("--near")] + args[args.index("--near") + 2:]
path, prefix, scales = args[0], args[1], [float(s) for s in args[2:]]
layers = [QgsVectorLayer(f"{path}|layername={n}", n, "ogr") for n in ("findings", "culverts", "embankments", "nodes", "features",
                                                                             "tiles")]
layers = [layer for layer in layers if layer.isValid()]
findings = layers[0]
centre = findings.extent().center() if findings.featureCount() else layers[-1].extent().center()
if near is not None:
    from qgis.core import QgsExpression, QgsFeatureRequest

    hit = next(findings.getFeatures(QgsFeatureRequest().setFilterExpression(
        QgsExpression.createFieldEqualityExpression("kind", near))), None)
    if hit is not None:
        centre = hit.geometry().asPoint()
for scale in scales:
    settings = QgsMapSettings()
    settings.setLayers(layers)
    settings.setOutputSize(QSize(width, height))
    settings.setOutputDpi(96)
    settings.setBackgroundColor(QColor(255, 255, 255))
    settings.setDestinationCrs(findings.crs())
    half_w = width / 96 * 0.0254 * scale / 2
    half_h = height / 96 * 0.0254 * scale / 2
    from qgis.core import QgsRectangle
    settings.setExtent(QgsRectangle(centre.x() - half_w, centre.y() - half_h, centre.x() + half_w,
                                    centre.y() + half_h))
    # As a map canvas does: the map's scope, so that styles drawn by @map_scale see the scale.
    context = QgsExpressionContext()
    context.appendScope(QgsExpressionContextUtils.globalScope())
    context.appendScope(QgsExpressionContextUtils.mapSettingsScope(settings))
    settings.setExpressionContext(context)
    job = QgsMapRendererParallelJob(settings)
    job.start()
    job.waitForFinished()
    image = QImage(width + 400, height, QImage.Format_ARGB32)
    image.fill(QColor(255, 255, 255))
    painter = QPainter(image)
    painter.drawImage(0, 0, job.renderedImage())
    root = QgsLayerTree()
    for layer in layers:
        if layer.name() in ("findings", "culverts"):
            root.addLayer(layer)
    model = QgsLayerTreeModel(root)
    legend = QgsLegendRenderer(model, QgsLegendSettings())
    painter.translate(width + 5, 5)
    context = QgsRenderContext.fromQPainter(painter)
    legend.drawLegend(context)
    painter.end()
    out = f"{prefix}_{int(scale)}.png"
    image.save(out)
    print(out, settings.scale())
app.exitQgis()
