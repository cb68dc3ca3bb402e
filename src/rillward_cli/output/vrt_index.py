"""One layer over many GeoPackages for a GIS: an OGR VRT union of the same layer of each block
(OGRVRTUnionLayer), which GDAL, pyogrio and QGIS open as one layer, with the rows and extent
given so that opening it reads no block; and the layer's default style as a QML beside it
(NAME.qml beside NAME.vrt: what QGIS loads for a file without a style table of its own)."""

import os
from xml.sax.saxutils import escape, quoteattr

from .layer_styles import style_qml

GEOMETRY_TYPES = {"polylines": "wkbLineString", "nodes": "wkbPoint", "mismatches": "wkbPoint",
                  "findings": "wkbPoint", "embankments": "wkbLineString"}
# Fields each layer is drawn by, for its style (the blocks all have them).
STYLE_FIELDS = {"polylines": {"against_flow", "flat"}, "features": {"against_flow"}, "nodes": {"kind"},
                "findings": {"kind", "status"}, "mismatches": set(), "embankments": set()}


def union_vrt(layer, sources, crs, preserve_fid):
    """The VRT of LAYER over SOURCES ((path relative to the VRT, rows, extent: minx, miny, maxx,
    maxy or None)); PRESERVE_FID: the rows keep their own ids (the features' ids are the source's,
    one block each), else they are numbered through the blocks."""
    lines = ["<OGRVRTDataSource>", f"  <OGRVRTUnionLayer name={quoteattr(layer)}>"]
    for k, (path, _, _) in enumerate(sources):
        lines += [f"    <OGRVRTLayer name={quoteattr(f'{layer}_{k}')}>",
                  f"      <SrcDataSource relativeToVRT=\"1\">{escape(path)}</SrcDataSource>",
                  f"      <SrcLayer>{escape(layer)}</SrcLayer>", "    </OGRVRTLayer>"]
    lines.append("    <FieldStrategy>FirstLayer</FieldStrategy>")
    if layer in GEOMETRY_TYPES:
        lines.append(f"    <GeometryType>{GEOMETRY_TYPES[layer]}</GeometryType>")
    if crs:
        lines.append(f"    <LayerSRS>{escape(crs)}</LayerSRS>")
    lines.append(f"    <PreserveSrcFID>{'ON' if preserve_fid else 'OFF'}</PreserveSrcFID>")
    lines.append(f"    <FeatureCount>{sum(int(rows) for _, rows, _ in sources)}</FeatureCount>")
    boxes = [e for _, rows, e in sources if e is not None and rows]
    if boxes:
        x0, y0 = min(b[0] for b in boxes), min(b[1] for b in boxes)
        x1, y1 = max(b[2] for b in boxes), max(b[3] for b in boxes)
        lines += [f"    <ExtentXMin>{x0!r}</ExtentXMin>", f"    <ExtentYMin>{y0!r}</ExtentYMin>",
                  f"    <ExtentXMax>{x1!r}</ExtentXMax>", f"    <ExtentYMax>{y1!r}</ExtentYMax>"]
    lines += ["  </OGRVRTUnionLayer>", "</OGRVRTDataSource>", ""]
    return "\n".join(lines)


def write_union(folder, layer, sources, crs, suffix="", counts=None):
    """FOLDER/LAYER.vrt (and LAYER.qml, its style; COUNTS: the findings' {kind: (rows, open rows)})
    written under SUFFIX (a staged name, put in place by the caller); returns the paths written."""
    written = []
    vrt = os.path.join(folder, f"{layer}.vrt{suffix}")
    with open(vrt, "w", encoding="utf-8") as fh:
        fh.write(union_vrt(layer, sources, crs, preserve_fid=layer == "features"))
    written.append(vrt)
    qml = style_qml(layer, STYLE_FIELDS.get(layer, set()), counts)
    if qml is not None:
        path = os.path.join(folder, f"{layer}.qml{suffix}")
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(qml)
        written.append(path)
    return written
