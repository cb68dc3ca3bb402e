"""The report's GeoPackage, in the CRS of the inputs, every layer present even when empty:
polylines (the run's, in flow direction), features (the source features, corrected), nodes
(classified) and mismatches."""

import os

import numpy as np
import shapely

from .errors import need
from .flow import KINDS, flow_order

OURS = ["against_flow", "pieces", "mixed"]
# The file is written under a temporary name and renamed when whole, so SQLite's own journal and
# syncs buy nothing here; the R-tree index would cost half the writing time (GIS tools build
# one on request).
FAST_SQLITE = {"OGR_SQLITE_SYNCHRONOUS": "OFF", "OGR_SQLITE_JOURNAL": "OFF", "OGR_SQLITE_CACHE": "512"}
LAYER_OPTIONS = {"SPATIAL_INDEX": "NO"}


def write_layer(path, layer, geometries, geometry_type, fields, crs, masks=None, first=False):
    pyogrio = need("report", "pyogrio")
    pyogrio.set_gdal_config_options(FAST_SQLITE)
    names = list(fields)
    data = [fields[n] for n in names]
    mask = [None if masks is None or n not in masks else masks[n] for n in names]
    pyogrio.raw.write(path, shapely.to_wkb(geometries) if len(geometries) else np.array([], dtype=object), data,
                      names, field_mask=mask, layer=layer, driver="GPKG", geometry_type=geometry_type, crs=crs,
                      append=not first, promote_to_multi=False, layer_options=LAYER_OPTIONS)


def polyline_rows(net, stats, dirs, mismatches):
    order, owner = flow_order(net, dirs)
    geoms = shapely.linestrings(net.xy[order], indices=owner)
    owner_v = np.repeat(np.arange(len(net.first)), net.last - net.first + 1)
    steps = np.hypot(*np.diff(net.xy, axis=0).T)
    same = owner_v[1:] == owner_v[:-1]
    along = np.bincount(owner_v[1:][same], weights=steps[same], minlength=len(net.first))
    in_mismatch = np.zeros(len(net.first), bool)
    in_mismatch[mismatches["down"]] = True
    in_mismatch[mismatches["up"]] = True
    fields = {
        "source_fid": net.source_fid.astype(np.int64), "part": net.part.astype(np.int32),
        "network": net.network.astype(np.int64), "difference": stats[:, 0], "length": stats[:, 1],
        "drop_per_metre": stats[:, 2], "along_line_length": along, "flat": dirs.flat.astype(np.int32),
        "mismatch": in_mismatch.astype(np.int32), "against_flow": dirs.against.astype(np.int32),
    }
    return geoms, fields, {"against_flow": ~dirs.decided}


def feature_rows(net, dirs):
    """The source features with their own fields, against_flow (where all their pieces that
    have a direction agree), pieces and mixed; geometry in flow direction where decided."""
    pyogrio = need("report", "pyogrio")
    meta, _, wkb, data = pyogrio.raw.read(net.features, layer="features")
    names = [str(n) for n in meta["fields"]]
    count = len(wkb)
    rows = net.feature
    pieces = np.bincount(rows, minlength=count)
    decided = dirs.decided
    up = np.bincount(rows[decided & dirs.against], minlength=count)
    down = np.bincount(rows[decided & dirs.along], minlength=count)
    mixed = (up > 0) & (down > 0)
    against = (up > 0) & (down == 0)
    known = (up + down > 0) & ~mixed
    geoms = shapely.from_wkb(wkb)
    geoms[against] = shapely.reverse(geoms[against])
    fields = {}
    for n, values in zip(names, data):
        fields[f"source_{n}" if n in OURS else n] = values
    fields.update({"against_flow": against.astype(np.int32), "pieces": pieces.astype(np.int32),
                   "mixed": mixed.astype(np.int32)})
    return geoms, fields, {"against_flow": ~known}, meta.get("geometry_type") or "Unknown"


def write_report(path, net, stats, dirs, mismatches, node_table, roots):
    tmp = path[:-5] + ".part.gpkg" if path.endswith(".gpkg") else path + ".part.gpkg"
    if os.path.exists(tmp):
        os.remove(tmp)
    crs = net.crs
    geoms, fields, masks = polyline_rows(net, stats, dirs, mismatches)
    write_layer(tmp, "polylines", geoms, "LineString", fields, crs, masks, first=True)
    if net.features is not None:
        geoms, fields, masks, kind = feature_rows(net, dirs)
        write_layer(tmp, "features", geoms, kind, fields, crs, masks)
    else:
        order, owner = flow_order(net, dirs)
        write_layer(tmp, "features", shapely.linestrings(net.xy[order], indices=owner), "LineString",
                    {"source_fid": net.source_fid, "against_flow": dirs.against.astype(np.int32),
                     "pieces": np.ones(len(net.first), np.int32), "mixed": np.zeros(len(net.first), np.int32)},
                    crs, {"against_flow": ~dirs.decided})
    write_layer(tmp, "nodes", shapely.points(node_table.xy), "Point", {
        "kind": np.array(KINDS, dtype=object)[node_table.kind], "inflow": node_table.inflow.astype(np.int32),
        "outflow": node_table.outflow.astype(np.int32), "flat": node_table.flat.astype(np.int32),
        "mismatch_rows": node_table.mismatch_rows.astype(np.int32)}, crs)
    down, up = mismatches["down"], mismatches["up"]
    write_layer(tmp, "mismatches", shapely.points(net.xy[roots[down]]) if len(down) else np.array([]), "Point", {
        "number": mismatches["number"].astype(np.int32),
        "downstream_fid": net.source_fid[down].astype(np.int64), "downstream_part": net.part[down].astype(np.int32),
        "upstream_fid": net.source_fid[up].astype(np.int64), "upstream_part": net.part[up].astype(np.int32),
        "z_downstream": mismatches["z_down"], "z_upstream": mismatches["z_up"]}, crs)
    os.replace(tmp, path)


def write_geojson(path, net, stats, dirs, mismatches):
    pyogrio = need("report", "pyogrio")
    geoms, fields, masks = polyline_rows(net, stats, dirs, mismatches)
    tmp = path + ".part.geojson"
    names = list(fields)
    pyogrio.raw.write(tmp, shapely.to_wkb(geoms), [fields[n] for n in names], names,
                      field_mask=[masks.get(n) for n in names], driver="GeoJSON", geometry_type="LineString",
                      crs=net.crs, layer="polylines")
    os.replace(tmp, path)
