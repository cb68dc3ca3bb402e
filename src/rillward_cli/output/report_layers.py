"""The report's GeoPackage, in the CRS of the inputs, every layer present even when empty and
styled for QGIS: polylines (the run's, in the verdict's flow direction, with their evidence),
features (the source features, corrected), nodes (classified by the verdict and by the run's
rule), findings (what to fix and check) and mismatches."""

import os

import numpy as np
import shapely

from ..analysis.run_rule import RUN_NODE_KINDS, flow_order
from ..errors import need
from ..gpkg import layer_table, linestring_wkb, point_wkb, write_table
from .gpkg_apart import Layer, write_layers
from .layer_styles import add_styles

OURS = ["against_flow", "pieces", "mixed", "message"]


def along_lengths(xy, first, last):
    owner_v = np.repeat(np.arange(len(first)), last - first + 1)
    steps = np.hypot(*np.diff(xy, axis=0).T)
    same = owner_v[1:] == owner_v[:-1]
    return np.bincount(owner_v[1:][same], weights=steps[same], minlength=len(first))


def evidence_fields(verdict, table, run_dirs):
    """The verdict and its evidence per polyline, in its flow direction; masks of the NULLs."""
    from ..analysis.network_direction import BASES

    fwd = verdict.forward
    fields = {
        "flat": run_dirs.flat.astype(np.int32), "run_against_flow": run_dirs.against.astype(np.int32),
        "against_flow": (~fwd).astype(np.int32), "decided_by": np.array(BASES, dtype=object)[verdict.basis],
        "drop": np.where(fwd, table["fit_drop"], -table["fit_drop"]),
        "climb": np.where(fwd, table["rise_forward"], table["rise_backward"]),
        "profile_against": (table["profile"] == 1).astype(np.int32), "loop": verdict.in_loop.astype(np.int32),
    }
    masks = {"run_against_flow": ~run_dirs.decided, "against_flow": ~verdict.decided,
             "profile_against": table["profile"] < 0, "drop": ~np.isfinite(fields["drop"])}
    return fields, masks


def polyline_rows(net, stats, flow_dirs, mismatches, evidence):
    order, owner = flow_order(net, flow_dirs)
    # Each polyline's vertices stay together in ORDER: its first vertex where its run starts.
    geoms = linestring_wkb(net.xy[order], np.searchsorted(owner, np.arange(len(net.first))))
    in_mismatch = np.zeros(len(net.first), bool)
    in_mismatch[mismatches["down"]] = True
    in_mismatch[mismatches["up"]] = True
    fields = {
        "source_fid": net.source_fid.astype(np.int64), "part": net.part.astype(np.int32),
        "network": net.network.astype(np.int64), "difference": stats[:, 0], "length": stats[:, 1],
        "drop_per_metre": stats[:, 2], "along_line_length": along_lengths(net.xy, net.first, net.last),
        "mismatch": in_mismatch.astype(np.int32),
    }
    ev_fields, masks = evidence
    fields.update(ev_fields)
    return geoms, fields, masks


def feature_rows(source, feature_verdict):
    """The source features with their own fields, against_flow (the verdict of all their pieces),
    pieces and message; geometry in flow direction where known. SOURCE: (names, wkb, data, type)."""
    pa = need("report", "pyarrow")
    names, wkb, data, geometry_type = source
    against, pieces, mixed, message, _ = feature_verdict
    geoms = shapely.from_wkb(wkb, on_invalid="ignore")
    flip = against == 1
    # A 2D feature kept as it is keeps the very bytes it was read as (GEOS would write the same);
    # the others as GEOS writes them, reversed where they flip.
    out = np.asarray(wkb, dtype=object).copy()
    again = flip | (shapely.get_coordinate_dimension(geoms) != 2)
    rebuilt = geoms[again]
    rebuilt[flip[again]] = shapely.reverse(rebuilt[flip[again]])
    out[again] = shapely.to_wkb(rebuilt)
    # The rows' envelopes for their R-tree (None where GEOS cannot read one that GDAL can).
    box = shapely.bounds(geoms)[:, [0, 2, 1, 3]]
    box = None if (shapely.is_missing(geoms) & (out != None)).any() else box  # noqa: E711
    geoms = pa.array(out, type=pa.binary(), from_pandas=False)
    fields = {}
    for n, values in zip(names, data):
        fields[f"source_{n}" if n in OURS else n] = values
    fields.update({"against_flow": np.maximum(against, 0).astype(np.int32), "pieces": pieces.astype(np.int32),
                   "mixed": mixed.astype(np.int32), "message": message})
    return geoms, fields, {"against_flow": against < 0}, geometry_type, box


def finding_fields(table):
    """The findings' columns, with their review (status, note, the reviewer's own columns) and
    rank where the table has them."""
    from .review_status import extra_columns

    fields = {"kind": table["kind"], "severity": table["severity"].astype(np.int32),
              "source_fid": table["source_fid"].astype(np.int64), "part": table["part"].astype(np.int32),
              "value": table["value"], "message": table["message"]}
    if "rank" in table:
        fields["rank"] = np.asarray(table["rank"], np.int32)
    if "role" in table:  # the role of the finding's feature (tile/feature_roles)
        fields["role"] = np.asarray(table["role"], dtype=object)
    if "status" in table:
        fields.update({"status": table["status"], "note": table["note"]})
    for name, values in extra_columns(table).items():
        if name not in fields and name != "tile":
            fields[name] = np.asarray(values, dtype=object)
    return fields, {"source_fid": table["source_fid"] < 0, "part": table["part"] < 0,
                    "value": np.isnan(table["value"]), "severity": np.asarray(table["severity"]) < 0}


def embankment_layer(found):
    """The embankments' bands, a line each, with their crossings and the features that climb over them."""
    bands = found.get("bands") or {"ends": np.zeros((0, 2, 2)), "crossings": np.zeros(0, np.int32),
                                   "features": np.zeros(0, dtype=object), "length": np.zeros(0)}
    ends = np.asarray(bands["ends"]).reshape(-1, 2, 2)
    geoms = shapely.linestrings(ends) if len(ends) else np.array([])
    return layer_table(geoms, {
        "crossings": np.asarray(bands["crossings"], np.int32), "features": np.asarray(bands["features"], dtype=object),
        "length": np.asarray(bands["length"], float)})


def write_embankments(path, found, crs):
    write_table(path, "embankments", embankment_layer(found), "LineString", crs)


def finding_points(table):
    """The findings' points as WKB built from their coordinates (a county's findings are hundreds
    of thousands: no geometry object per row); NULL where a row has no point (a row the reviewer
    added without one, kept as it is)."""
    xy = np.column_stack([table["x"], table["y"]])
    wkb = point_wkb(xy)
    missing = ~np.isfinite(xy).all(axis=1)
    if missing.any():
        pa = need("report", "pyarrow")
        wkb = pa.array(np.where(missing, None, wkb.to_numpy(zero_copy_only=False)), type=pa.binary())
    return wkb


def node_fields(verdict, node_table):
    from ..analysis.network_direction import VERDICT_NODE_KINDS

    return {"kind": np.array(VERDICT_NODE_KINDS, dtype=object)[verdict.kind],
            "run_kind": np.array(RUN_NODE_KINDS, dtype=object)[node_table.kind],
            "inflow": verdict.inflow.astype(np.int32), "outflow": verdict.outflow.astype(np.int32),
            "flat": node_table.flat.astype(np.int32), "mismatch_rows": node_table.mismatch_rows.astype(np.int32)}


def line_boxes(xy, first):
    """(minx, maxx, miny, maxy) of every line, from its vertices."""
    if not len(first):
        return np.zeros((0, 4))
    return np.column_stack([np.minimum.reduceat(xy[:, 0], first), np.maximum.reduceat(xy[:, 0], first),
                            np.minimum.reduceat(xy[:, 1], first), np.maximum.reduceat(xy[:, 1], first)])


def point_boxes(xy):
    xy = np.asarray(xy, np.float64).reshape(-1, 2)
    return xy[:, [0, 0, 1, 1]]


# The layer whose R-tree GDAL builds (a few rows): its triggers serve the packed R-trees of the others.
GDAL_INDEXED = "mismatches"


def write_report(path, net, stats, run_dirs, flow_dirs, mismatches, node_table, roots, verdict, table, source,
                 feature_verdict, found):
    """The report's layers into PATH, through a temporary name; the large ones written apart at once
    (gpkg_apart), each with its R-tree packed from the envelopes held here."""
    tmp = path[:-5] + ".part.gpkg" if path.endswith(".gpkg") else path + ".part.gpkg"
    if os.path.exists(tmp):
        os.remove(tmp)
    lines = (np.arange(1, len(net.first) + 1), line_boxes(net.xy, net.first))

    def polylines():
        geoms, fields, masks = polyline_rows(net, stats, flow_dirs, mismatches, evidence_fields(verdict, table, run_dirs))
        return layer_table(geoms, fields, masks), lines

    def nodes():
        ids = np.arange(1, len(node_table.xy) + 1)
        return layer_table(point_wkb(node_table.xy), node_fields(verdict, node_table)), (ids, point_boxes(node_table.xy))

    def findings():
        fields, masks = finding_fields(found)
        at = np.column_stack([found["x"], found["y"]])
        placed = np.isfinite(at).all(axis=1)
        return layer_table(finding_points(found), fields, masks), (np.arange(1, len(at) + 1)[placed],
                                                                   point_boxes(at[placed]))

    def mismatch_rows():
        down, up = mismatches["down"], mismatches["up"]
        return layer_table(point_wkb(net.xy[roots[down]]), {
            "number": mismatches["number"].astype(np.int32),
            "downstream_fid": net.source_fid[down].astype(np.int64), "downstream_part": net.part[down].astype(np.int32),
            "upstream_fid": net.source_fid[up].astype(np.int64), "upstream_part": net.part[up].astype(np.int32),
            "z_downstream": mismatches["z_down"], "z_upstream": mismatches["z_up"]}), None

    if source is not None:
        # The features' rows are made here while the other layers are written apart; GDAL indexes
        # them where GEOS cannot read every envelope.
        def features():
            geoms, fields, masks, _, box = feature_rows(source, feature_verdict)
            ids = fields.get("source_fid")
            rows = layer_table(geoms, fields, masks, ids)
            return rows, None if box is None else (ids if ids is not None else np.arange(1, len(box) + 1), box)
        feature_layer = Layer("features", features, source[3], True, "source_fid" in list(source[0]), False)
    else:
        def features():
            against, pieces, mixed, message, _ = feature_verdict
            geoms, _, _ = polyline_rows(net, stats, flow_dirs, mismatches, evidence_fields(verdict, table, run_dirs))
            return layer_table(geoms, {
                "source_fid": net.source_fid, "against_flow": np.maximum(against, 0).astype(np.int32),
                "pieces": pieces.astype(np.int32), "mixed": mixed.astype(np.int32), "message": message},
                {"against_flow": against < 0}), lines
        feature_layer = Layer("features", features, "LineString", False, False, False)
    write_layers(tmp, [
        Layer("polylines", polylines, "LineString", False, False, True), feature_layer,
        Layer("nodes", nodes, "Point", False, False, True), Layer("findings", findings, "Point", False, False, True),
        Layer("embankments", lambda: (embankment_layer(found), None), "LineString", True, False, False),
        Layer(GDAL_INDEXED, mismatch_rows, "Point", True, False, False)], net.crs, GDAL_INDEXED)
    add_styles(tmp)
    os.replace(tmp, path)


def write_geojson(path, net, stats, flow_dirs, mismatches, evidence):
    pyogrio = need("report", "pyogrio")
    geoms, fields, masks = polyline_rows(net, stats, flow_dirs, mismatches, evidence)
    tmp = path + ".part.geojson"
    names = list(fields)
    pyogrio.raw.write(tmp, geoms.to_numpy(zero_copy_only=False), [fields[n] for n in names], names,
                      field_mask=[masks.get(n) for n in names], driver="GeoJSON", geometry_type="LineString",
                      crs=net.crs, layer="polylines")
    os.replace(tmp, path)
