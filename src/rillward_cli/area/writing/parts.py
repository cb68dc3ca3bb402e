"""Each tile's part of DIR/network.gpkg: what its writer gets from the area step (numbers only, so
that the workers get them quickly), and the worker's writing of the tile's polylines, features,
nodes and mismatches into DIR/tiles/E_N/layers.gpkg, left as it is when nothing it holds has
changed."""

import hashlib
import json
import os

import numpy as np
import shapely

from ...analysis.network_direction import VERDICT_NODE_KINDS
from ...analysis.run_rule import RUN_NODE_KINDS, Directions
from ...arrays import lasts
from ...gpkg import quoted, write_layer
from ...tile.feature_roles import ROLES
from ...tile.line_features import read_by_ids
from ...output.report_layers import OURS, evidence_fields
from ...output.tile_thumbnail import BLOCK_THUMBNAIL, THUMBNAIL, arrow_rows, draw_thumbnail

LAYERS = "layers.gpkg"
LAYERS_RECORD = "layers.json"
# Beside the part, its rows' envelopes as its writer had them (and the part's key): the R-trees of
# the area's file are packed from these, read a part at a time, and no caller holds them meanwhile.
# Staged for this check only: removed with its other staged files once it ends (a part left as it
# was has its envelopes read from its rows' headers again).
ENVELOPES = "layers.envelopes.part.npz"
PART_TABLES = ("polylines", "features", "nodes", "mismatches")
# The parts' form: a part of an earlier form (features numbered anew, no envelopes) is written again.
PART_FORM = 4  # 4: the features' role
# What a tile's part is written from, of its results.
PART_ARRAYS = ("xy", "first", "against", "along", "flat", "source_fid", "network", "stats", "m_number", "m_down",
               "m_up", "m_z_down", "m_z_up")


def feature_part(fv, rows, fids, feature_role=None):
    against, pieces, mixed, message, _ = fv
    role = np.full(len(rows), -1, np.int8) if feature_role is None else feature_role[rows]
    return {"fid": fids[rows], "against": against[rows], "pieces": pieces[rows], "mixed": mixed[rows],
            "message": message[rows], "role": role}


def sparse_text(values, nonempty):
    """A column of mostly empty texts as the rows that hold one and their texts."""
    at = np.flatnonzero(nonempty)
    return {"at": at, "text": values[at].tolist()}


def full_text(sparse, n):
    out = np.full(n, "", dtype=object)
    out[sparse["at"]] = sparse["text"]
    return out


def layer_specs(tiles, results, g, folder_of, crs, lines, layer):
    """What each tile's layer writer gets from the area step: its parts, verdict and evidence, its
    nodes, its features; numbers only (names by their codes, texts only where there are any), so
    that the workers get them quickly."""
    if g["empty"]:
        return []
    nodes, sums, verdict = g["nodes"], g["sums"], g["verdict"]
    node_order = np.argsort(nodes["tile"], kind="stable")
    node_starts = np.searchsorted(nodes["tile"][node_order], np.arange(len(tiles) + 1))
    feat_order = np.argsort(sums["owner"], kind="stable")
    feat_starts = np.searchsorted(sums["owner"][feat_order], np.arange(len(tiles) + 1))
    node_cols = {"kind": verdict.kind.astype(np.int8), "run_kind": nodes["kind"].astype(np.int8),
                 "inflow": verdict.inflow.astype(np.int32), "outflow": verdict.outflow.astype(np.int32),
                 "flat": nodes["flat"].astype(np.int32), "mismatch_rows": nodes["mismatch_rows"].astype(np.int32)}
    node_said = nodes["message"] != ""
    ev_fields, ev_masks = g["evidence"]
    ev_fields = {**{k: v.astype(np.int8) if v.dtype == np.int32 else v for k, v in ev_fields.items()},
                 "decided_by": verdict.basis.astype(np.int8)}
    against, pieces, mixed, message, _ = g["feature_verdict"]
    feature_said = message != ""
    specs = []
    for k, t in enumerate(tiles):
        a, b = g["start"][k], g["start"][k + 1]
        if a == b:
            continue
        mine = node_order[node_starts[k]:node_starts[k + 1]]
        feats = sums["row"][feat_order[feat_starts[k]:feat_starts[k + 1]]]
        specs.append({"name": t.name, "folder": folder_of(t), "crs": crs, "lines": lines, "layer": layer,
                      "key": results[t.name].get("key") or "", "part": g["part"][a:b].astype(np.int32),
                      "flip": g["flow_against"][a:b],
                      "evidence": {key: v[a:b] for key, v in ev_fields.items()},
                      "evidence_masks": {key: v[a:b] for key, v in ev_masks.items()},
                      "node_xy": nodes["xy"][mine], "nodes": {key: v[mine] for key, v in node_cols.items()},
                      "node_message": sparse_text(nodes["message"][mine], node_said[mine]),
                      "features": {"fid": g["fids"][feats], "against": against[feats].astype(np.int8),
                                   "pieces": pieces[feats].astype(np.int32), "mixed": mixed[feats],
                                   "role": g["feature_role"][feats] if "feature_role" in g else
                                   np.zeros(len(feats), np.int8),
                                   "message": sparse_text(message[feats], feature_said[feats])}})
    return specs


def spec_columns(spec):
    """A tile part's columns as write_part writes them: names and texts in full."""
    from ...analysis.network_direction import BASES

    spec = dict(spec)
    evidence = {k: v.astype(np.int32) if v.dtype == np.int8 else v for k, v in spec["evidence"].items()}
    evidence["decided_by"] = np.array(BASES, dtype=object)[spec["evidence"]["decided_by"]]
    spec["evidence"] = evidence
    nodes = dict(spec["nodes"])
    nodes["kind"] = np.array(VERDICT_NODE_KINDS, dtype=object)[nodes["kind"]]
    nodes["run_kind"] = np.array(RUN_NODE_KINDS, dtype=object)[nodes["run_kind"]]
    nodes["message"] = full_text(spec["node_message"], len(spec["node_xy"]))
    spec["nodes"] = nodes
    features = dict(spec["features"])
    features["message"] = full_text(features["message"], len(features["fid"]))
    spec["features"] = features
    return spec


def spec_key(spec):
    h = hashlib.sha256(spec["key"].encode() + repr((PART_FORM, spec["crs"], spec["lines"], spec["layer"])).encode())
    arrays = [spec["part"], spec["flip"], spec["node_xy"], spec["node_message"]["at"]]
    for group in ("evidence", "evidence_masks", "nodes", "features"):
        arrays += [spec[group][key] for key in sorted(spec[group]) if key != "message"]
    for v in arrays:
        h.update(np.asarray(v).tobytes())
    h.update(repr((spec["node_message"]["text"], spec["features"]["message"])).encode())
    return h.hexdigest()


def source_features(lines, layer, fids):
    """The source features with these ids, as read: (wkb, fields, their arrays, geometry type)."""
    import pyogrio

    if len(fids):
        meta, got, wkb, data = read_by_ids(lines, layer, fids)
        order = np.argsort(got, kind="stable")
        at = order[np.searchsorted(np.asarray(got)[order], np.asarray(fids))]
        wkb, data = wkb[at], [d[at] for d in data]
    else:
        meta, _, wkb, data = pyogrio.raw.read(lines, layer=layer, max_features=1, return_fids=True)
        wkb, data = wkb[:0], [d[:0] for d in data]
    return wkb, [str(f) for f in meta["fields"]], data, meta.get("geometry_type") or "Unknown"


def write_features(path, lines, layer, f, crs, first=False, index=True):
    """The source features with their own feature ids and fields: against_flow (the verdict of all
    their pieces), pieces, mixed, message; geometry in flow direction where known."""
    wkb, names, data, geometry_type = source_features(lines, layer, f["fid"])
    geoms = shapely.from_wkb(wkb, on_invalid="ignore")
    against = np.asarray(f["against"])
    flip = against == 1
    geoms[flip] = shapely.reverse(geoms[flip])
    fields = {"source_fid": np.asarray(f["fid"], dtype=np.int64)}
    for n, values in zip(names, data):
        # A field of the source named fid (a Shapefile's FID) is not the layer's feature id.
        fields[f"field_{n}" if n.lower() == "fid" else f"source_{n}" if n in OURS + ["source_fid", "role"] else n] = values
    role = np.asarray(f.get("role", np.zeros(len(against), np.int8)), np.int64)
    fields.update({"against_flow": np.maximum(against, 0).astype(np.int32),
                   "pieces": np.asarray(f["pieces"], dtype=np.int32), "mixed": np.asarray(f["mixed"], dtype=np.int32),
                   "role": np.array(ROLES + ("",), dtype=object)[role], "message": np.asarray(f["message"], dtype=object)})
    write_layer(path, "features", geoms, geometry_type, fields, crs, {"against_flow": against < 0, "role": role < 0},
                first=first, index=index, fids=fields["source_fid"])
    return boxes_of(geoms)


def boxes_of(geoms):
    """(minx, maxx, miny, maxy) of each geometry, as SQLite's R-tree orders them; NaN where there
    is none (empty or NULL)."""
    if not len(geoms):
        return np.zeros((0, 4))
    b = shapely.bounds(np.asarray(geoms, dtype=object))
    return b[:, [0, 2, 1, 3]]


def part_boxes(path):
    """The envelopes of a part's rows as write_part() gives them, read from its own file by the
    worker that reuses it (a tile's rows only; their headers, not their geometry)."""
    import sqlite3

    from ...output.gpkg_rtree import envelopes

    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        out = {}
        for t in PART_TABLES:
            column = db.execute("SELECT column_name FROM gpkg_geometry_columns WHERE table_name = ?",
                                (t,)).fetchone()[0]
            rows = db.execute(f"SELECT fid, {quoted(column)} FROM {quoted(t)} ORDER BY fid").fetchall()
            box = np.full((len(rows), 4), np.nan)
            held = [k for k, r in enumerate(rows) if r[1] is not None]
            if held:
                box[held] = envelopes([rows[k][1] for k in held])
            out[t] = box
            if t == "features":
                out["features_fid"] = np.fromiter((r[0] for r in rows), np.int64, len(rows))
        return out
    finally:
        db.close()


def write_envelopes(path, key, boxes):
    """The envelopes of the part at PATH (as write_part() gives them) beside it, with its KEY: as
    SQLite's R-tree stores them (float32, rounded outward), and each layer's extent exactly."""
    from ...output.gpkg_rtree import rtree_coords

    target = os.path.join(os.path.dirname(path), ENVELOPES)
    arrays = {"key": np.array(key), "features_fid": np.asarray(boxes["features_fid"], np.int64)}
    for t in PART_TABLES:
        arrays[t] = rtree_coords(boxes[t])
        extent = box_extent(boxes[t])
        arrays[f"extent_{t}"] = np.asarray(extent if extent is not None else [], np.float64)
    with open(target + ".part", "wb") as fh:
        np.savez_compressed(fh, **arrays)  # a point's box is its point twice
    os.replace(target + ".part", target)


def kept_envelopes(path, key):
    """The envelopes kept beside the part at PATH (float32, as the R-tree stores them, and
    "extents": each layer's exactly), when they are those of its KEY; else None."""
    try:
        with np.load(os.path.join(os.path.dirname(path), ENVELOPES), allow_pickle=False) as a:
            if str(a["key"]) != key:
                return None
            out = {t: a[t] for t in PART_TABLES}
            out["features_fid"] = a["features_fid"]
            out["extents"] = {t: a[f"extent_{t}"].tolist() or None for t in PART_TABLES}
            return out
    except (OSError, ValueError, KeyError):
        return None


def part_envelopes(path):
    """The envelopes of the part at PATH as its writer kept them beside it (those of the part as
    its record names it: kept_envelopes()), else read from its rows' headers."""
    try:
        with open(os.path.join(os.path.dirname(path), LAYERS_RECORD)) as fh:
            key = json.load(fh).get("key")
    except (OSError, ValueError):
        key = None
    boxes = kept_envelopes(path, key) if key is not None else None
    return boxes if boxes is not None else part_boxes(path)


def layer_extent(envelopes, table):
    """The extent of TABLE's rows in a part's ENVELOPES: as kept exactly beside the part, or of
    the envelopes themselves."""
    if "extents" in envelopes:
        return envelopes["extents"][table]
    return box_extent(envelopes[table])


def box_extent(box):
    """(minx, maxx, miny, maxy) of envelopes in that order; None when none is finite."""
    b = np.asarray(box, np.float64).reshape(-1, 4)
    b = b[np.isfinite(b).all(axis=1)]
    if not len(b):
        return None
    return [float(b[:, 0].min()), float(b[:, 1].max()), float(b[:, 2].min()), float(b[:, 3].max())]


def write_tile_layers(spec):
    """A worker's part of network.gpkg for one tile: its polylines (geometry in flow direction,
    parts counted over the area), the features it writes, its nodes and mismatches, in
    DIR/tiles/E_N/layers.gpkg, its rows' envelopes beside it (ENVELOPES); left as it is when
    nothing it holds has changed. Returns whether it was written, its key, the extent of each of
    its layers, its thumbnails, arrows, counts and extent."""
    from ...analysis.run_rule import flow_order
    from ..planning.outputs import RESULT_ARRAYS

    folder = spec["folder"]
    with np.load(os.path.join(folder, RESULT_ARRAYS), allow_pickle=False) as a:
        # The tile's table for the verdict is most of the file and none of the layers.
        r = {k: a[k] for k in a.files if k in PART_ARRAYS}
    key = spec_key(spec)
    path = os.path.join(folder, LAYERS)
    try:
        with open(os.path.join(folder, LAYERS_RECORD)) as fh:
            same = json.load(fh).get("key") == key and os.path.exists(path)
    except (OSError, ValueError):
        same = False
    if same:
        boxes = kept_envelopes(path, key)
        if boxes is None:  # a part of a check that kept no envelopes beside it
            boxes = part_boxes(path)
            write_envelopes(path, key, boxes)
    else:
        boxes = write_part(path + ".part.gpkg", spec_columns(spec), r, flow_order)
        write_envelopes(path, key, boxes)
        os.replace(path + ".part.gpkg", path)
    first = r["first"]
    against = np.asarray(spec["flip"], bool)
    along = ~against & ~np.asarray(spec["evidence_masks"]["against_flow"], bool)
    # The tile's picture for the overview, drawn again only when its lines or its size changed.
    size = int(spec.get("thumbnail_size", 0))
    thumbnail = os.path.join(folder, THUMBNAIL)
    drawn = same and os.path.exists(thumbnail) and recorded_size(folder) == size
    if size and not drawn:
        draw_thumbnail(thumbnail, r["xy"], first, against, along, spec["west"], spec["north"], size)
    # In the blocks layout, also at the pixel of its block's own picture.
    block_size = int(spec.get("block_thumbnail_size", 0))
    block_thumbnail = os.path.join(folder, BLOCK_THUMBNAIL)
    if block_size and not (same and os.path.exists(block_thumbnail) and
                           recorded_size(folder, "block_size") == block_size):
        draw_thumbnail(block_thumbnail, r["xy"], first, against, along, spec["west"], spec["north"], block_size)
        drawn = False
    if not same or not drawn:
        with open(os.path.join(folder, LAYERS_RECORD + ".part"), "w") as fh:
            json.dump({"key": key, "thumbnail_size": size, "block_size": block_size}, fh)
        os.replace(os.path.join(folder, LAYERS_RECORD + ".part"), os.path.join(folder, LAYERS_RECORD))
    # The envelopes stay beside the part, where the area's writer reads them: only their extents go back.
    return {"thumbnail": thumbnail if size else None, "key": key,
            "extents": boxes["extents"] if "extents" in boxes else {t: box_extent(boxes[t]) for t in PART_TABLES},
            "block_thumbnail": block_thumbnail if block_size else None,
            "arrows": arrow_rows(r["xy"], first, against, along, int(spec.get("arrows", 0))),
            "counts": (int(along.sum()), int(against.sum()), int((~along & ~against).sum())), "rewritten": not same,
            "extent": np.r_[r["xy"].min(axis=0), r["xy"].max(axis=0)] if len(r["xy"]) else None}


def recorded_size(folder, which="thumbnail_size"):
    try:
        with open(os.path.join(folder, LAYERS_RECORD)) as fh:
            return json.load(fh).get(which)
    except (OSError, ValueError):
        return None


def write_part(tmp, spec, r, flow_order):
    crs, name = spec["crs"], spec["name"]
    if os.path.exists(tmp):
        os.remove(tmp)
    first = r["first"]
    n = len(first)
    dirs = Directions(r["against"], r["along"], r["flat"])
    net = type("Net", (), {})()
    net.first, net.last = first, lasts(first, len(r["xy"]))
    flip = np.asarray(spec["flip"], dtype=bool)
    order, owner = flow_order(net, Directions(flip, ~flip, np.zeros(n, bool)))
    geoms = shapely.linestrings(r["xy"][order], indices=owner) if len(order) else np.array([])
    m_down = r.get("m_down", np.zeros(0, np.int64))
    m_up = r.get("m_up", np.zeros(0, np.int64))
    in_mismatch = np.zeros(n, bool)
    in_mismatch[m_down] = True
    in_mismatch[m_up] = True
    steps = np.hypot(*np.diff(r["xy"], axis=0).T) if len(r["xy"]) > 1 else np.zeros(0)
    owner_v = np.repeat(np.arange(n), net.last - net.first + 1)
    same = owner_v[1:] == owner_v[:-1]
    along = np.bincount(owner_v[1:][same], weights=steps[same], minlength=n).astype(np.float64)
    stats = r.get("stats", np.full((n, 3), np.nan))
    part = spec["part"]
    write_layer(tmp, "polylines", geoms, "LineString", {
        "tile": np.full(n, name, dtype=object), "source_fid": r["source_fid"].astype(np.int64),
        "part": part.astype(np.int32), "network": r["network"].astype(np.int64), "difference": stats[:, 0],
        "length": stats[:, 1], "drop_per_metre": stats[:, 2], "along_line_length": along,
        "mismatch": in_mismatch.astype(np.int32), **spec["evidence"]}, crs, spec["evidence_masks"], first=True,
        index=False)
    boxes = {"polylines": boxes_of(geoms), "features_fid": np.asarray(spec["features"]["fid"], np.int64)}
    boxes["features"] = write_features(tmp, spec["lines"], spec["layer"], spec["features"], crs, index=False)
    nd = spec["nodes"]
    write_layer(tmp, "nodes", shapely.points(spec["node_xy"]) if len(spec["node_xy"]) else np.array([]), "Point", {
        "kind": nd["kind"].astype(object), "run_kind": nd["run_kind"].astype(object),
        "inflow": nd["inflow"].astype(np.int32), "outflow": nd["outflow"].astype(np.int32),
        "flat": nd["flat"].astype(np.int32), "mismatch_rows": nd["mismatch_rows"].astype(np.int32),
        "message": nd["message"].astype(object)}, crs, index=False)
    # A mismatch row lies at the root (low end) of its downstream polyline.
    root = np.where(dirs.along[m_down], net.last[m_down], first[m_down])
    write_layer(tmp, "mismatches", shapely.points(r["xy"][root]) if len(m_down) else np.array([]), "Point", {
        "tile": np.full(len(m_down), name, dtype=object),
        "number": r.get("m_number", np.zeros(0, np.int64)).astype(np.int32),
        "downstream_fid": r["source_fid"][m_down].astype(np.int64), "downstream_part": part[m_down].astype(np.int32),
        "upstream_fid": r["source_fid"][m_up].astype(np.int64), "upstream_part": part[m_up].astype(np.int32),
        "z_downstream": r.get("m_z_down", np.zeros(0)), "z_upstream": r.get("m_z_up", np.zeros(0))}, crs, index=False)
    boxes["nodes"] = point_boxes(spec["node_xy"])
    boxes["mismatches"] = point_boxes(r["xy"][root])
    return boxes


def point_boxes(xy):
    xy = np.asarray(xy, np.float64).reshape(-1, 2)
    return xy[:, [0, 0, 1, 1]]


def empty_part(path, crs, lines, layer):
    """The four layers with no rows, for an area where no tile ran."""
    import types

    from ...analysis.flow_analysis import blank_table
    from ...analysis.run_rule import flow_order

    zero = np.zeros(0, np.int64)
    no = np.zeros(0, bool)
    empty = {"feature": zero, "source_fid": zero, "network": zero, "xy": np.zeros((0, 2)), "first": zero,
             "against": no, "along": no, "flat": no}
    table = blank_table(np.zeros((0, 2)), zero, np.zeros((0, 2), bool), np.zeros((0, 2, 2)))
    verdict = types.SimpleNamespace(forward=no, decided=no, in_loop=no, basis=zero)
    ev_fields, ev_masks = evidence_fields(verdict, table, Directions(*(np.zeros(0, bool),) * 3))
    nodes = {k: zero for k in ("inflow", "outflow", "flat", "mismatch_rows")}
    nodes.update({k: np.zeros(0, dtype=object) for k in ("kind", "run_kind", "message")})
    spec = {"crs": crs, "name": "", "lines": lines, "layer": layer, "part": zero, "flip": np.zeros(0, bool),
            "evidence": ev_fields, "evidence_masks": ev_masks, "node_xy": np.zeros((0, 2)), "nodes": nodes,
            "features": {"fid": zero, "pieces": zero, "against": zero, "mixed": zero, "role": zero,
                         "message": np.zeros(0, dtype=object)}}
    return write_part(path, spec, empty, flow_order)
