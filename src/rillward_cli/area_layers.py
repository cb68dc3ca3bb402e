"""DIR/network.gpkg of an area check. The calling process holds only the tiles' compact graphs
(bytes per polyline): from them it finds the nodes of the whole area (the pieces of a feature cut
at a tile edge meet there as one node), counts parts along each feature over all its tiles and
sums each feature's pieces. Each tile's layers (polylines, features, nodes, mismatches) are
written by a worker into DIR/tiles/E_N/layers.gpkg, and the parts are copied into network.gpkg
at the SQLite level, with the tiles layer written here."""

import hashlib
import json
import os
import shutil
import sqlite3

import numpy as np
import shapely

from .flow import KINDS, Directions, classify
from .flow_analysis import analyse, join
from .layer_styles import add_styles
from .network_direction import KINDS as VERDICT_KINDS
from .network_prep import unique_rows
from .report_layers import OURS, evidence_fields, finding_fields, finding_points, write_layer
from .tile_frame import SIZE

LAYERS = "layers.gpkg"
LAYERS_RECORD = "layers.json"
PART_LAYERS = ("polylines", "features", "nodes", "mismatches")
RTREE_BLOCK = 65536
# What a tile's part is written from, of its results.
PART_ARRAYS = ("xy", "first", "against", "along", "flat", "source_fid", "network", "stats", "m_number", "m_down",
               "m_up", "m_z_down", "m_z_up")
# Per end: the bits of the tile's outermost rows and columns (north, south, west, east).
NORTH_BIT, SOUTH_BIT, WEST_BIT, EAST_BIT = 1, 2, 4, 8


def gather(tiles, results):
    """The compact graphs of the tiles that ran, one table: per polyline its tile and graph. Each
    tile's graph is let go of as it is joined, field by field, so that the area is held once."""
    graphs, counts = [], []
    for t in tiles:
        r = results.get(t.name, {})
        g = r.get("graph")
        n = 0 if g is None else len(g["feature"])
        counts.append(n)
        if n:
            graphs.append(g)
        r["graph"] = None
    if not graphs:
        return None
    offsets = np.r_[0, np.cumsum([len(g["feature"]) for g in graphs])]

    def joined(key, shift=None, shape=None):
        parts = []
        for g, offset in zip(graphs, offsets):
            v = g.pop(key, None)
            if v is None:
                v = np.zeros((0,) + shape[1:])
            v = v.reshape(shape) if shape is not None else v
            parts.append(shift(v, offset) if shift is not None else v)
        return np.concatenate(parts)
    out = {}
    out["m_down"] = joined("m_down", lambda v, offset: v + offset).astype(np.int64)
    out["aliases"] = joined("aliases", shape=(-1, 4))
    out["dropped"] = joined("dropped", shape=(-1, 4))
    table = {}
    for key in [k for k in graphs[0] if k.startswith("t_")]:
        if key == "t_end_xy":  # the area's nodes place the ends again
            for g in graphs:
                g.pop(key)
            continue
        if key in ("t_cross_a", "t_cross_b"):
            table[key[2:]] = joined(key, lambda v, offset: v + offset)
        elif key == "t_end_near":
            table[key[2:]] = joined(key, lambda v, offset: np.where(v >= 0, v + offset, -1))
        else:
            table[key[2:]] = joined(key)
    for key in list(graphs[0]):
        out[key] = joined(key)
    out["tile"] = np.repeat(np.arange(len(tiles)), counts)
    out["dirs"] = Directions(out["against"], out["along"], out["flat"])
    out["start"] = np.r_[0, np.cumsum(counts)]
    out["table"] = table
    return out


def area_nodes(g, tiles):
    """Nodes over the whole area. A cut end counts at its point on the tile edge, so the pieces of
    a feature on both sides of an edge meet; outlets are ends in a tile's outermost cells on a side
    where the check has no tile."""
    pos = g["ends"].reshape(-1, 2).copy()
    at_cut = g["at_cut"].ravel()
    # Both sides of an edge compute its crossing; they agree far below a micrometre.
    pos = np.round(pos, 6)
    # A piece too short to keep beyond an edge leaves its crossing standing for its other end.
    alias = {(round(cx, 6), round(cy, 6)): (round(tx, 6), round(ty, 6)) for cx, cy, tx, ty in g["aliases"].tolist()}
    if alias:
        for k in np.flatnonzero(at_cut).tolist():
            seen = 0
            while (pos[k, 0], pos[k, 1]) in alias and seen < 8:
                pos[k] = alias[(pos[k, 0], pos[k, 1])]
                seen += 1
    _, first_seen, inverse = unique_rows(pos)
    order = np.argsort(first_seen, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    end_node = rank[inverse]
    count = len(order)
    have = {(t.west, t.north) for t in tiles}
    # Per tile: whether the check has a tile beyond its north, south, west and east edges.
    beyond = np.array([[(t.west, t.north + SIZE) in have, (t.west, t.north - SIZE) in have,
                        (t.west - SIZE, t.north) in have, (t.west + SIZE, t.north) in have] for t in tiles]).reshape(-1, 4)
    neighbour = beyond[np.repeat(g["tile"], 2)]
    edge = g["edge"].ravel()
    outer = np.zeros(len(edge), bool)
    for side, bit in enumerate((NORTH_BIT, SOUTH_BIT, WEST_BIT, EAST_BIT)):
        outer |= ((edge & bit) > 0) & ~neighbour[:, side]
    inflow, outflow, flat, kind = classify(end_node, count, g["dirs"], outer & ~at_cut)
    # Where a feature's pieces meet at a cut and water does not go through, they disagree.
    message = np.full(count, "", dtype=object)
    wrong = np.isin(kind, [KINDS.index("sink"), KINDS.index("divergence")])
    telling = np.flatnonzero(at_cut & wrong[end_node])
    if len(telling):
        fid = np.repeat(g["source_fid"], 2)[telling]
        node = end_node[telling]
        pairs = np.unique(np.column_stack([node, fid]), axis=0)
        starts = np.r_[0, np.flatnonzero(np.diff(pairs[:, 0])) + 1]
        for a, b in zip(starts.tolist(), np.r_[starts[1:], len(pairs)].tolist()):
            message[pairs[a, 0]] = (f"the pieces of feature {', '.join(map(str, pairs[a:b, 1].tolist()))} disagree "
                                    f"here, at a tile edge: each piece is oriented in its own tile")
    # Mismatch rows, at the root (low end) of their downstream polyline.
    down = g["m_down"]
    root_end = 2 * down + g["dirs"].along[down]
    mismatch_rows = np.bincount(end_node[root_end], minlength=count)
    return {"end_pos": pos, "xy": pos[first_seen[order]], "kind": kind, "inflow": inflow, "outflow": outflow,
            "flat": flat,
            "mismatch_rows": mismatch_rows, "message": message, "end_node": end_node,
            "tile": g["tile"][first_seen[order] // 2]}


def area_parts(g):
    """part: 0, 1, ... along each feature, over its pieces in all tiles, in order along it."""
    order = np.lexsort((g["key"], g["feature"]))
    feature = g["feature"][order]
    starts = np.r_[0, np.flatnonzero(np.diff(feature)) + 1]
    part = np.empty(len(order), np.int64)
    part[order] = np.arange(len(order)) - np.repeat(starts, np.diff(np.r_[starts, len(order)]))
    return part


def feature_sums(g):
    """Per feature row that has pieces: the tile that writes it (its first), pieces, and its
    direction where all its pieces with one agree."""
    rows, inverse = np.unique(g["feature"], return_inverse=True)
    dirs = g["dirs"]
    pieces = np.bincount(inverse, minlength=len(rows))
    up = np.bincount(inverse[dirs.against], minlength=len(rows))
    down = np.bincount(inverse[dirs.along], minlength=len(rows))
    owner = np.full(len(rows), np.iinfo(np.int64).max)
    np.minimum.at(owner, inverse, g["tile"])
    fids = np.zeros(len(rows), np.int64)
    fids[inverse] = g["source_fid"]
    mixed = (up > 0) & (down > 0)
    return {"row": rows, "fid": fids, "owner": owner, "pieces": pieces, "against": (up > 0) & (down == 0),
            "known": (up + down > 0) & ~mixed, "mixed": mixed}


def area_step(tiles, results, fids, lines, layer, snap):
    """Over the tiles' compact graphs: the nodes by the run's rule, the parts, and the verdict and
    findings over the whole network. FIDS: GDAL's id of every feature row."""
    g = gather(tiles, results)
    if g is None:  # no tile ran: every feature is written by the calling process
        from .findings import combine

        nothing = np.zeros(len(fids))
        return {"empty": True, "polylines": 0, "findings": combine([]), "orphans": np.arange(len(fids)),
                "fids": fids,
                "feature_verdict": (np.full(len(fids), -1), nothing.astype(np.int64), nothing.astype(bool),
                                    np.full(len(fids), "", dtype=object), nothing.astype(bool)),
                "node_mismatch_xy": np.zeros((0, 2))}
    nodes = area_nodes(g, tiles)
    g["nodes"] = nodes
    g["part"] = area_parts(g)
    for key in ("ends", "at_cut", "edge", "z", "key", "aliases"):
        del g[key]
    table = g["table"]
    table["end_xy"] = nodes["end_pos"]

    g["verdict"], g["feature_verdict"], g["findings"] = analyse(
        table, g["source_fid"], g["part"], g["feature"], len(fids), None, snap, g["dropped"])
    verdict = g["verdict"]
    g["flow_against"] = verdict.decided & ~verdict.forward
    g["evidence"] = evidence_fields(verdict, table, g["dirs"])
    g["polylines"] = len(g["feature"])
    g["sums"] = feature_sums(g)
    g["orphans"] = np.setdiff1d(np.arange(len(fids)), g["sums"]["row"])
    g["node_mismatch_xy"] = nodes["xy"][nodes["mismatch_rows"] > 0]
    g["empty"] = False
    g["fids"] = fids
    # What the layers need from here on; the joined table and the rest go.
    import types

    g["verdict"] = types.SimpleNamespace(kind=verdict.kind, inflow=verdict.inflow, outflow=verdict.outflow,
                                         basis=verdict.basis)
    for key in ("table", "dirs", "dropped", "m_down", "against", "along", "flat", "feature", "source_fid", "tile"):
        g.pop(key, None)
    for key in ("end_pos", "end_node"):
        nodes.pop(key)
    return g


def feature_part(fv, rows, fids):
    against, pieces, mixed, message, _ = fv
    return {"fid": fids[rows], "against": against[rows], "pieces": pieces[rows], "mixed": mixed[rows],
            "message": message[rows]}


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
                                   "message": sparse_text(message[feats], feature_said[feats])}})
    return specs


def spec_columns(spec):
    """A tile part's columns as write_part writes them: names and texts in full."""
    from .network_direction import BASES

    spec = dict(spec)
    evidence = {k: v.astype(np.int32) if v.dtype == np.int8 else v for k, v in spec["evidence"].items()}
    evidence["decided_by"] = np.array(BASES, dtype=object)[spec["evidence"]["decided_by"]]
    spec["evidence"] = evidence
    nodes = dict(spec["nodes"])
    nodes["kind"] = np.array(VERDICT_KINDS, dtype=object)[nodes["kind"]]
    nodes["run_kind"] = np.array(KINDS, dtype=object)[nodes["run_kind"]]
    nodes["message"] = full_text(spec["node_message"], len(spec["node_xy"]))
    spec["nodes"] = nodes
    features = dict(spec["features"])
    features["message"] = full_text(features["message"], len(features["fid"]))
    spec["features"] = features
    return spec


def spec_key(spec):
    h = hashlib.sha256(spec["key"].encode() + repr((spec["crs"], spec["lines"], spec["layer"])).encode())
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
        meta, got, wkb, data = pyogrio.raw.read(lines, layer=layer, fids=np.asarray(fids), return_fids=True)
        order = np.argsort(got, kind="stable")
        at = order[np.searchsorted(np.asarray(got)[order], np.asarray(fids))]
        wkb, data = wkb[at], [d[at] for d in data]
    else:
        meta, _, wkb, data = pyogrio.raw.read(lines, layer=layer, max_features=1, return_fids=True)
        wkb, data = wkb[:0], [d[:0] for d in data]
    return wkb, [str(f) for f in meta["fields"]], data, meta.get("geometry_type") or "Unknown"


def write_features(path, lines, layer, f, crs, first=False, index=True):
    """The source features with their fields: against_flow (the verdict of all their pieces),
    pieces, mixed, message; geometry in flow direction where known."""
    wkb, names, data, geometry_type = source_features(lines, layer, f["fid"])
    geoms = shapely.from_wkb(wkb, on_invalid="ignore")
    against = np.asarray(f["against"])
    flip = against == 1
    geoms[flip] = shapely.reverse(geoms[flip])
    fields = {"source_fid": np.asarray(f["fid"], dtype=np.int64)}
    for n, values in zip(names, data):
        fields[f"source_{n}" if n in OURS + ["source_fid"] else n] = values
    fields.update({"against_flow": np.maximum(against, 0).astype(np.int32),
                   "pieces": np.asarray(f["pieces"], dtype=np.int32), "mixed": np.asarray(f["mixed"], dtype=np.int32),
                   "message": np.asarray(f["message"], dtype=object)})
    write_layer(path, "features", geoms, geometry_type, fields, crs, {"against_flow": against < 0}, first=first,
                index=index)


def write_tile_layers(spec):
    """A worker's part of network.gpkg for one tile: its polylines (geometry in flow direction,
    parts counted over the area), the features it writes, its nodes and mismatches, in
    DIR/tiles/E_N/layers.gpkg; left as it is when nothing it holds has changed. Returns whether
    it was written."""
    from .flow import flow_order
    from .tile_task import RESULT_ARRAYS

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
    if not same:
        write_part(path + ".part.gpkg", spec_columns(spec), r, flow_order)
        os.replace(path + ".part.gpkg", path)
        with open(os.path.join(folder, LAYERS_RECORD + ".part"), "w") as fh:
            json.dump({"key": key}, fh)
        os.replace(os.path.join(folder, LAYERS_RECORD + ".part"), os.path.join(folder, LAYERS_RECORD))
    # The overview shows a pixel of PIXEL metres: lines thinned to it.
    first = r["first"]
    thin = shapely.simplify(shapely.linestrings(r["xy"], indices=np.repeat(np.arange(len(first)),
                                                                            np.diff(np.r_[first, len(r["xy"])]))),
                            spec.get("pixel", 0.0))
    xy, owner = shapely.get_coordinates(thin, return_index=True)
    return {"xy": xy, "first": np.searchsorted(owner, np.arange(len(first))), "against": spec["flip"],
            "along": ~spec["flip"] & ~spec["evidence_masks"]["against_flow"], "rewritten": not same}


def write_part(tmp, spec, r, flow_order):
    crs, name = spec["crs"], spec["name"]
    if os.path.exists(tmp):
        os.remove(tmp)
    first = r["first"]
    n = len(first)
    dirs = Directions(r["against"], r["along"], r["flat"])
    net = type("Net", (), {})()
    net.first, net.last = first, np.r_[first[1:] - 1, len(r["xy"]) - 1]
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
    write_features(tmp, spec["lines"], spec["layer"], spec["features"], crs, index=False)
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


def empty_part(path, crs, lines, layer):
    """The four layers with no rows, for an area where no tile ran."""
    import types

    from .flow import flow_order
    from .flow_analysis import blank_table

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
            "features": {"fid": zero, "pieces": zero, "against": zero, "mixed": zero,
                         "message": np.zeros(0, dtype=object)}}
    write_part(path, spec, empty, flow_order)


def write_tiles(path, tiles, results, crs):
    names = [t.name for t in tiles]
    boxes = shapely.box([t.west for t in tiles], [t.north - SIZE for t in tiles], [t.west + SIZE for t in tiles],
                        [t.north for t in tiles])
    got = [results.get(n, {}) for n in names]

    def col(key, kind=float, missing=np.nan):
        return np.array([r.get(key) if r.get(key) is not None else missing for r in got], dtype=kind)

    write_layer(path, "tiles", boxes, "Polygon", {
        "tile": np.array(names, dtype=object),
        "status": np.array([r.get("status", "failed") for r in got], dtype=object),
        "message": np.array([r.get("message", "") or "" for r in got], dtype=object),
        "polylines": col("polylines", np.int32, 0), "vertices": col("vertices", np.int32, 0),
        "threshold": col("threshold"), "mismatch_rows": col("mismatch_rows", np.int32, 0),
        "seconds": col("seconds")}, crs, {"mismatch_rows": np.array([r.get("mismatch_rows") is None for r in got])})


def assemble(path, parts, tiles, results, crs, lines, layer, g):
    """network.gpkg from the tiles' parts, copied table to table, the tiles layer, the findings
    and the features that no tile holds written here; under a temporary name, then renamed into
    place. PARTS: the parts' paths in the tiles' order, each given once its worker has written it:
    the layers written here and the first parts' copies go on while the workers write the others."""
    tmp = path[:-5] + ".part.gpkg"
    if os.path.exists(tmp):
        os.remove(tmp)
    empty_part(tmp, crs, lines, layer)
    write_tiles(tmp, tiles, results, crs)
    fields, masks = finding_fields(g["findings"])
    write_layer(tmp, "findings", finding_points(g["findings"]), "Point",
                {"tile": finding_tiles(g["findings"], tiles), **fields}, crs, masks)
    db = open_for_copies(tmp)
    try:
        columns = {t: [row[1] for row in db.execute(f'PRAGMA table_info("{t}")') if row[1] != "fid"]
                   for t in PART_LAYERS}
        # GDAL's triggers count rows one at a time; the counts are set once at the end instead.
        counting = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                              "'trigger_insert_feature_count_%'").fetchall()
        for name, _ in counting:
            db.execute(f'DROP TRIGGER "{name}"')
        db.commit()
        extents = {t: [] for t in PART_LAYERS}
        copied = 0
        for part in parts:
            db.execute("ATTACH DATABASE ? AS part", (part,))
            db.execute("BEGIN")
            for t in PART_LAYERS:
                names = ", ".join(f'"{c}"' for c in columns[t])
                db.execute(f'INSERT INTO main."{t}" ({names}) SELECT {names} FROM part."{t}"')
            for t, x0, y0, x1, y1 in db.execute("SELECT table_name, min_x, min_y, max_x, max_y FROM "
                                                "part.gpkg_contents").fetchall():
                if t in extents and x0 is not None:
                    extents[t].append((x0, y0, x1, y1))
            db.execute("COMMIT")
            db.execute("DETACH DATABASE part")
            copied += 1
            # The features no tile holds (not lines, or wholly outside every tile) keep their row
            # too, after the first tile's.
            if copied == 1 and len(g["orphans"]):
                db.close()
                write_features(tmp, lines, layer, feature_part(g["feature_verdict"], g["orphans"], g["fids"]), crs)
                db = open_for_copies(tmp)
        if not copied and len(g["orphans"]):
            db.close()
            write_features(tmp, lines, layer, feature_part(g["feature_verdict"], g["orphans"], g["fids"]), crs)
            db = open_for_copies(tmp)
        db.execute("BEGIN")
        for _, sql in counting:
            db.execute(sql)
        for t in PART_LAYERS:
            add_rtree(db, t)
        for t in PART_LAYERS + ("tiles", "findings"):
            count = db.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0]
            db.execute("UPDATE gpkg_ogr_contents SET feature_count = ? WHERE lower(table_name) = lower(?)", (count, t))
            if extents.get(t):
                e = np.array(extents[t])
                db.execute("UPDATE gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, max_y = ? WHERE table_name = ?",
                           (float(e[:, 0].min()), float(e[:, 1].min()), float(e[:, 2].max()), float(e[:, 3].max()), t))
        db.execute("COMMIT")
    finally:
        db.close()
    add_styles(tmp)
    os.replace(tmp, path)


def open_for_copies(path):
    """The file is renamed into place when whole: SQLite's journal and syncs buy nothing here."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    # Rows are only appended: a small cache does as well as a large one.
    db.execute("PRAGMA cache_size=-16384")
    return db


def envelopes(blobs):
    """(minx, maxx, miny, maxy) of GeoPackage geometry blobs: the header's envelope, or a point's
    own coordinates where the header has none (GDAL writes points without one)."""
    if not blobs:
        return np.zeros((0, 4))
    lengths = np.fromiter(map(len, blobs), np.int64, len(blobs))
    buf = np.frombuffer(b"".join(blobs), np.uint8)
    start = np.r_[0, np.cumsum(lengths)[:-1]]
    has_envelope = ((buf[start + 3] >> 1) & 7) > 0
    # Envelope: four doubles after the 8-byte header; a point: x and y after the WKB's 5 bytes.
    at = np.where(has_envelope[:, None], start[:, None] + 8 + 8 * np.arange(4), start[:, None] + 13 + 8 * np.array(
        [0, 0, 1, 1]))
    raw = buf[at[:, :, None] + np.arange(8)].reshape(-1, 8).copy().view("<f8").reshape(-1, 4)
    return raw


def add_rtree(db, table):
    """The R-tree of TABLE built once from its rows' envelopes, with GDAL's triggers that keep it
    (those of the findings layer, which GDAL indexed, renamed), registered as the extension."""
    column = db.execute("SELECT column_name FROM gpkg_geometry_columns WHERE table_name = ?", (table,)).fetchone()[0]
    rtree = f"rtree_{table}_{column}"
    if db.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (rtree,)).fetchone():
        return
    from .gpkg_rtree import packed_rtree

    db.execute(f'CREATE VIRTUAL TABLE "{rtree}" USING rtree(id, minx, maxx, miny, maxy)')
    # A block of rows at a time: the area's geometries are never all held here at once.
    rows = db.execute(f'SELECT fid, "{column}" FROM "{table}" WHERE "{column}" IS NOT NULL')
    ids, boxes = [], []
    while block := rows.fetchmany(RTREE_BLOCK):
        box = envelopes([r[1] for r in block])
        keep = np.isfinite(box).all(axis=1)
        ids.append(np.fromiter((r[0] for r in block), np.int64, len(block))[keep])
        boxes.append(box[keep])
    size = db.execute(f'SELECT length(data) FROM "{rtree}_node" WHERE nodeno = 1').fetchone()[0]
    nodes, parents, rowids = packed_rtree(np.concatenate(ids) if ids else np.zeros(0, np.int64),
                                          np.concatenate(boxes) if boxes else np.zeros((0, 4)), size)
    db.execute(f'DELETE FROM "{rtree}_node"')
    db.executemany(f'INSERT INTO "{rtree}_node" VALUES (?, ?)', nodes)
    db.executemany(f'INSERT INTO "{rtree}_parent" VALUES (?, ?)', parents)
    db.executemany(f'INSERT INTO "{rtree}_rowid" VALUES (?, ?)', rowids)
    template = "rtree_findings_geom"
    for name, sql in db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE ?",
                                (template + "%",)).fetchall():
        db.execute(sql.replace(template, rtree).replace('"findings"', f'"{table}"').replace('"geom"', f'"{column}"'))
    db.execute("INSERT INTO gpkg_extensions (table_name, column_name, extension_name, definition, scope) VALUES "
               "(?, ?, 'gpkg_rtree_index', 'http://www.geopackage.org/spec120/#extension_rtree', 'write-only')",
               (table, column))


def finding_tiles(found, tiles):
    """The tile that holds each finding (western, then northern, on an edge)."""
    names = {(t.west, t.north): t.name for t in tiles}
    west = np.ceil(found["x"] / SIZE - 1) * SIZE
    north = np.floor(found["y"] / SIZE) * SIZE + SIZE
    return np.array([names.get((w, n), "") for w, n in zip(west.tolist(), north.tolist())], dtype=object)


def area_picture(tiles, results, drawn, g, features):
    """What the overview draws, small enough to send to a worker: the tiles, every tile's lines
    (thinned to what a pixel of the map shows), the findings and the run's mismatch nodes."""
    xy, first, against, along = [], [], [], []
    offset = 0
    for d in drawn:
        if d is None or not len(d["first"]):
            continue
        xy.append(d["xy"])
        first.append(d["first"] + offset)
        against.append(d["against"])
        along.append(d["along"])
        offset += len(d["xy"])
    found = g["findings"]
    cat = np.concatenate
    marked = g["node_mismatch_xy"]
    return {"tiles": [(t.name, t.west, t.north, results.get(t.name, {}).get("status", "failed")) for t in tiles],
            "xy": cat(xy) if xy else np.zeros((0, 2)), "first": cat(first) if first else np.zeros(0, np.int64),
            "against": cat(against) if against else np.zeros(0, bool),
            "along": cat(along) if along else np.zeros(0, bool), "finding_xy": np.column_stack([found["x"], found["y"]]), "finding_kind": found["kind"].astype(str),
            "node_xy": marked, "node_mismatch_rows": np.ones(len(marked), np.int64), "features": features,
            "flips": int((found["kind"] == "flip").sum())}
