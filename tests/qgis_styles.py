"""Run by /usr/bin/python3 (QGIS's Python bindings, not the test's interpreter): opens the layers
given (JSON: {file: [layer, ...]}) as QGIS does and prints, as JSON, what their default styles
gave: {file: {layer: {renderer, attr, categories, symbol layers, data-defined properties, labels}}};
or, given {"qlr": FILE}, the groups and layers a layer definition opens."""

import json
import os
import sys

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
from qgis.core import QgsApplication, QgsVectorLayer  # noqa: E402


def symbol_info(symbol):
    out = []
    for layer in symbol.symbolLayers():
        props = layer.dataDefinedProperties()
        active = sorted(layer.propertyDefinitions()[k].name() for k in props.propertyKeys() if props.property(k).isActive())
        sub = layer.subSymbol()
        out.append({"class": layer.layerType(), "active": active,
                    "sub": [s.layerType() for s in sub.symbolLayers()] if sub else [],
                    "shape": layer.properties().get("name"), "size": layer.properties().get("size"),
                    "color": next((layer.properties()[k] for k in ("color", "line_color", "outline_color")
                                   if k in layer.properties()), None)})
    return out


def layer_info(path, name):
    layer = QgsVectorLayer(f"{path}|layername={name}", name, "ogr")
    if not layer.isValid():
        return {"valid": False}
    r = layer.renderer()
    info = {"valid": True, "renderer": r.type(), "features": layer.featureCount(),
            "labels": bool(layer.labelsEnabled() and layer.labeling())}
    if r.type() == "categorizedSymbol":
        info["attr"] = r.classAttribute()
        info["categories"] = [None if c.value() is None else str(c.value()) for c in r.categories()]
        info["symbols"] = [symbol_info(c.symbol()) for c in r.categories()]
    elif r.type() in ("RuleRenderer", "pointCluster"):
        if r.type() == "pointCluster":  # the rules it clusters
            info["cluster"] = {"tolerance": r.tolerance(), "center": symbol_info(r.clusterSymbol())}
            r = r.embeddedRenderer()
        rules = r.rootRule().children()
        info["categories"] = [rule.ruleKey() for rule in rules]
        info["filters"] = [rule.filterExpression() for rule in rules]
        info["max_scales"] = [rule.maximumScale() if rule.dependsOnScale() else None for rule in rules]
        info["min_scales"] = [rule.minimumScale() if rule.dependsOnScale() else None for rule in rules]
        info["legend"] = [rule.label() for rule in rules]
        info["checked"] = [rule.active() for rule in rules]
        info["symbols"] = [symbol_info(rule.symbol()) for rule in rules]
        info["value_precision"] = layer.editorWidgetSetup(layer.fields().indexOf("value")).config().get("Precision")
        info["status_widget"] = layer.editorWidgetSetup(layer.fields().indexOf("status")).type() \
            if layer.fields().indexOf("status") >= 0 else None
    elif r.type() == "singleSymbol":
        info["symbols"] = [symbol_info(r.symbol())]
    if info["labels"]:
        info["label_field"] = layer.labeling().settings().fieldName
    return info


def layer_definition(path):
    """The groups and layers QGIS loads from the QLR at PATH, top to bottom."""
    from qgis.core import QgsLayerDefinition, QgsLayerTree, QgsProject

    project = QgsProject.instance()
    ok, error = QgsLayerDefinition.loadLayerDefinition(path, project, project.layerTreeRoot())
    assert ok, error
    (top,) = project.layerTreeRoot().children()
    groups = []
    for group in top.children():
        assert QgsLayerTree.isGroup(group)
        groups.append((group.name(), [{"name": n.name(), "visible": n.itemVisibilityChecked(), "valid": n.layer().isValid(),
                                       "crs": n.layer().crs().authid(), "features": n.layer().featureCount(),
                                       "renderer": n.layer().renderer().type()} for n in group.children()]))
    return {"groups": groups}


app = QgsApplication([], False)
app.initQgis()
given = json.loads(sys.argv[1])
if "qlr" in given:
    result = layer_definition(given["qlr"])
else:
    result = {path: {n: layer_info(path, n) for n in names} for path, names in given.items()}
print(json.dumps(result))
app.exitQgis()
