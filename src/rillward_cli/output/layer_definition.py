"""network.qlr: a QGIS layer definition beside the check's results that opens their layers in
review order (findings on top), grouped, each in its default style, the lines once (features;
polylines there but off). Drag it into QGIS, or Layer > Add from Layer Definition File. The
sources are relative to the file, so the folder may move."""

import os
import sqlite3
import xml.etree.ElementTree as ET

from .layer_styles import REVIEW_ORDER, STYLES, style_qml

# Group, and whether the layer is ticked, in REVIEW_ORDER.
GROUPS = {"findings": ("review", True), "culverts": ("review", True), "embankments": ("review", True), "nodes": ("review", True),
          "mismatches": ("review", False), "features": ("network", True), "polylines": ("network", False),
          "tiles": ("tiles", True), "blocks": ("tiles", True)}
GEOMETRY = {"Point": "Point", "LineString": "Line", "Polygon": "Polygon"}
NAME = "network.qlr"


def layer_definition(title, layers):
    """The QLR text of LAYERS ((name, source relative to the file, geometry: Point, LineString or
    Polygon, CRS as WKT, style QML or None)) under a group TITLE."""
    root = ET.Element("qlr")
    tree = ET.SubElement(root, "layer-tree-group", name="", checked="Qt::Checked", expanded="1")
    top = ET.SubElement(tree, "layer-tree-group", name=title, checked="Qt::Checked", expanded="1")
    maplayers = ET.SubElement(root, "maplayers")
    groups = {}
    place = {n: k for k, n in enumerate(REVIEW_ORDER)}
    for name, source, geometry, wkt, qml in sorted(layers, key=lambda l: place.get(l[0], len(place))):
        group, ticked = GROUPS.get(name, ("review", True))
        if group not in groups:
            groups[group] = ET.SubElement(top, "layer-tree-group", name=group, checked="Qt::Checked", expanded="1")
        layer_id = f"rillward_{name}"
        ET.SubElement(groups[group], "layer-tree-layer", id=layer_id, name=name, source=source, providerKey="ogr",
                      checked="Qt::Checked" if ticked else "Qt::Unchecked", expanded="0" if name != "findings" else "1")
        layer = ET.SubElement(maplayers, "maplayer", type="vector", geometry=GEOMETRY[geometry])
        ET.SubElement(layer, "id").text = layer_id
        ET.SubElement(layer, "datasource").text = source
        ET.SubElement(layer, "layername").text = name
        srs = ET.SubElement(ET.SubElement(layer, "srs"), "spatialrefsys")
        ET.SubElement(srs, "wkt").text = wkt or ""
        ET.SubElement(layer, "provider", encoding="UTF-8").text = "ogr"
        if qml is not None:  # the style's own elements, as a QML file holds them
            style = ET.fromstring(qml)
            for key in ("labelsEnabled", "styleCategories"):
                if style.get(key) is not None:
                    layer.set(key, style.get(key))
            layer.extend(list(style))
    ET.indent(root, "  ")
    return "<!DOCTYPE qgis-layer-definition>\n" + ET.tostring(root, encoding="unicode") + "\n"


def geopackage_layers(path, shown_as):
    """The layers of the GeoPackage PATH as layer_definition() takes them, each with the default
    style the file holds; SHOWN_AS: the file's path relative to the QLR."""
    con = sqlite3.connect(path)
    try:
        rows = con.execute("SELECT g.table_name, g.geometry_type_name, s.definition FROM gpkg_geometry_columns g "
                           "LEFT JOIN gpkg_spatial_ref_sys s ON s.srs_id = g.srs_id").fetchall()
        styles = {}
        if con.execute("SELECT 1 FROM sqlite_master WHERE name = 'layer_styles'").fetchone():
            styles = dict(con.execute("SELECT f_table_name, styleQML FROM layer_styles WHERE useAsDefault ORDER BY id"))
    finally:
        con.close()
    return [(name, f"{shown_as}|layername={name}", GEOMETRY_NAMES.get(kind.upper(), "Point"), wkt, styles.get(name))
            for name, kind, wkt in rows if name in GROUPS]


GEOMETRY_NAMES = {"POINT": "Point", "MULTIPOINT": "Point", "LINESTRING": "LineString", "MULTILINESTRING": "LineString",
                  "POLYGON": "Polygon", "MULTIPOLYGON": "Polygon"}


def vrt_layers(layers, geometry, wkt, counts=None):
    """The blocks' VRT layers (NAME.vrt beside the QLR) with their styles, as layer_definition()
    takes them; GEOMETRY: {name: Point or LineString}; COUNTS: the findings' {kind: (rows, open rows)}."""
    from .vrt_index import STYLE_FIELDS

    return [(name, f"./{name}.vrt", geometry[name], wkt, style_qml(name, STYLE_FIELDS.get(name, set()),
                                                                   counts if name == "findings" else None))
            for name in layers if name in STYLES]


def write_layer_definition(path, title, layers):
    """PATH written whole (a temporary name, then renamed)."""
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8") as fh:
        fh.write(layer_definition(title, layers))
    os.replace(tmp, path)
