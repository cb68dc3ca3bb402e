"""DIR/network.gpkg of an area check: tiles, polylines (every tile's, with its tile), features
(over all their pieces in all tiles), nodes (over the whole area: the pieces of a feature cut at
a tile edge meet there as one node) and mismatches."""

import os

import numpy as np
import shapely

from .flow import KINDS, Directions, classify
from .flow_analysis import analyse, blank_table, join
from .network_prep import unique_rows
from .network_direction import KINDS as VERDICT_KINDS
from .report_layers import OURS, evidence_fields, finding_fields, finding_points, write_layer
from .tile_frame import SIZE, module_cells


def gather(tiles, results):
    """One table over the pieces of the tiles that ran: per piece its tile, directions, stats;
    per vertex the real coordinates."""
    xy, first, tile_of, stats, against, along, flat, cut, cross, mxy = [], [], [], [], [], [], [], [], [], []
    fid, part, network, feature, mism, tables, dropped = [], [], [], [], [], [], []
    offset = 0
    pieces = 0
    for k, t in enumerate(tiles):
        r = results.get(t.name)
        if t.lines is None or r is None or r["status"] not in ("done", "stopped"):
            continue
        a, res = t.arrays, r["arrays"]
        n = len(a["first"])
        xy.append(a["xy"])
        mxy.append(a["mxy"])
        first.append(a["first"] + offset)
        tile_of.append(np.full(n, k))
        stats.append(res.get("stats", np.full((n, 3), np.nan)))
        against.append(res.get("against", np.zeros(n, bool)))
        along.append(res.get("along", np.zeros(n, bool)))
        flat.append(res.get("flat", np.zeros(n, bool)))
        cut.append(a["cut"])
        cross.append(a["cross"])
        fid.append(a["source_fid"])
        part.append(a["part"])
        network.append(a["network"])
        feature.append(a["feature"])
        if "m_number" in res and len(res["m_number"]):
            mism.append((k, pieces, res))
        table = {key[2:]: v for key, v in res.items() if key.startswith("t_")}
        tables.append(table if table else blank_table(a["xy"], a["first"], a["cut"], a["cross"]))
        if len(a.get("dropped", ())):
            dropped.append(a["dropped"])
        offset += len(a["xy"])
        pieces += n
    if not xy:
        return None
    cat = np.concatenate
    return {"xy": cat(xy), "mxy": cat(mxy), "first": cat(first), "tile": cat(tile_of), "stats": cat(stats),
            "dirs": Directions(cat(against), cat(along), cat(flat)), "cut": cat(cut), "cross": cat(cross),
            "source_fid": cat(fid), "part": cat(part), "network": cat(network), "feature": cat(feature),
            "mismatches": mism, "table": join(tables), "dropped": cat(dropped) if dropped else np.zeros((0, 4))}


def area_nodes(g, tiles):
    """Nodes over the whole area. A cut end counts at its point on the tile edge, so the pieces of
    a feature on both sides of an edge meet; outlets are ends in a tile's outermost cells on a side
    where the check has no tile."""
    first = g["first"]
    last = np.r_[first[1:] - 1, len(g["xy"]) - 1]
    ends = np.stack([first, last], axis=1).ravel()
    pos = g["xy"][ends].copy()
    cross = g["cross"].reshape(-1, 2)
    at_cut = ~np.isnan(cross[:, 0])
    pos[at_cut] = cross[at_cut]
    # Both sides of an edge compute its crossing; they agree far below a micrometre.
    pos = np.round(pos, 6)
    # A piece too short to keep beyond an edge leaves its crossing standing for its other end.
    alias = {}
    for t in tiles:
        for cx, cy, tx, ty in getattr(t.lines, "aliases", np.zeros((0, 4))).tolist() if t.lines is not None else []:
            alias[(round(cx, 6), round(cy, 6))] = (round(tx, 6), round(ty, 6))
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
                        (t.west - SIZE, t.north) in have, (t.west + SIZE, t.north) in have] for t in tiles])
    neighbour = beyond[np.repeat(g["tile"], 2)]
    rows, cols = module_cells(g["mxy"][ends])
    outer = ((rows == 0) & ~neighbour[:, 0]) | ((rows == 999) & ~neighbour[:, 1]) | \
        ((cols == 0) & ~neighbour[:, 2]) | ((cols == 999) & ~neighbour[:, 3])
    inflow, outflow, flat, kind = classify(end_node, count, g["dirs"], outer & ~at_cut)
    # Where a feature's pieces meet at a cut and water does not go through, they disagree.
    message = np.full(count, "", dtype=object)
    wrong = np.isin(kind, [KINDS.index("sink"), KINDS.index("divergence")])
    cut_nodes = np.unique(end_node[at_cut])
    feature = np.repeat(g["source_fid"], 2)
    for node in cut_nodes[wrong[cut_nodes]].tolist():
        fids = sorted(set(feature[(end_node == node) & at_cut].tolist()))
        message[node] = (f"the pieces of feature {', '.join(map(str, fids))} disagree here, at a tile edge: each "
                         f"piece is oriented in its own tile")
    # Mismatch rows, at the root (low end) of their downstream polyline.
    mismatch_rows = np.zeros(count, np.int64)
    rows_out = []
    dirs = g["dirs"]
    for k, offset, res in g["mismatches"]:
        down = res["m_down"] + offset
        up = res["m_up"] + offset
        root_end = 2 * down + dirs.along[down]
        np.add.at(mismatch_rows, end_node[root_end], 1)
        rows_out.append((k, down, up, res, g["xy"][ends[root_end]]))
    return {"end_pos": pos, "xy": pos[first_seen[order]], "kind": kind, "inflow": inflow,
            "outflow": outflow, "flat": flat, "mismatch_rows": mismatch_rows, "message": message,
            "rows": rows_out}


def area_tables(tiles, results, features, snap):
    """The pieces of every tile that ran, the nodes of the whole area by the run's rule, and the
    verdict and findings over the area's whole network."""
    g = gather(tiles, results)
    empty = g is None
    if empty:
        g = {"xy": np.zeros((0, 2)), "first": np.zeros(0, np.int64), "tile": np.zeros(0, np.int64),
             "stats": np.zeros((0, 3)), "dirs": Directions(*(np.zeros(0, bool),) * 3), "source_fid": np.zeros(0, np.int64),
             "part": np.zeros(0, np.int64), "network": np.zeros(0, np.int64), "feature": np.zeros(0, np.int64),
             "mismatches": [], "cut": np.zeros((0, 2), bool), "cross": np.zeros((0, 2, 2)), "mxy": np.zeros((0, 2)),
             "dropped": np.zeros((0, 4))}
        g["table"] = blank_table(g["xy"], g["first"], g["cut"], g["cross"])
    nodes = area_nodes(g, tiles) if not empty else None
    if nodes is None:
        nodes = {"xy": np.zeros((0, 2)), "kind": np.zeros(0, np.int64), "inflow": np.zeros(0, np.int64),
                 "outflow": np.zeros(0, np.int64), "flat": np.zeros(0, np.int64), "end_pos": np.zeros((0, 2)),
                 "mismatch_rows": np.zeros(0, np.int64), "message": np.zeros(0, dtype=object), "rows": []}
    table = g["table"]
    table["end_xy"] = nodes["end_pos"]

    def middle(rows):
        geoms = shapely.from_wkb(features.wkb[rows], on_invalid="ignore")
        return shapely.get_coordinates(shapely.line_interpolate_point(geoms, 0.5, normalized=True)).reshape(-1, 2)

    g["verdict"], g["feature_verdict"], g["findings"] = analyse(
        table, g["source_fid"], g["part"], g["feature"], len(features.fids), middle, snap, g["dropped"])
    verdict = g["verdict"]
    g["flow_dirs"] = Directions(verdict.decided & ~verdict.forward, verdict.decided & verdict.forward, g["dirs"].flat)
    return g, nodes


def area_picture(tiles, results, g, nodes, features):
    """What the overview draws, small enough to send to a worker."""
    found = g["findings"]
    return {"tiles": [(t.name, t.west, t.north, results.get(t.name, {}).get("status", "failed")) for t in tiles],
            "xy": g["xy"], "first": g["first"], "against": g["flow_dirs"].against,
            "finding_xy": np.column_stack([found["x"], found["y"]]), "finding_kind": found["kind"].astype(str),
            "node_xy": nodes["xy"], "node_mismatch_rows": nodes["mismatch_rows"], "features": len(features.fids),
            "flips": int((found["kind"] == "flip").sum())}


def write_network(path, tiles, results, features, crs, g, nodes):
    """Writes all five layers under a temporary name, then renames the file into place."""
    from .flow import flow_order

    tmp = path[:-5] + ".part.gpkg"
    if os.path.exists(tmp):
        os.remove(tmp)
    names = [t.name for t in tiles]
    boxes = shapely.box([t.west for t in tiles], [t.north - SIZE for t in tiles], [t.west + SIZE for t in tiles],
                        [t.north for t in tiles])
    got = [results.get(n, {}) for n in names]

    def col(key, kind=float, missing=np.nan):
        return np.array([r.get(key) if r.get(key) is not None else missing for r in got], dtype=kind)

    write_layer(tmp, "tiles", boxes, "Polygon", {
        "tile": np.array(names, dtype=object),
        "status": np.array([r.get("status", "failed") for r in got], dtype=object),
        "message": np.array([r.get("message", "") or "" for r in got], dtype=object),
        "polylines": np.array([t.polylines for t in tiles], dtype=np.int32),
        "vertices": np.array([t.vertices for t in tiles], dtype=np.int32),
        "threshold": col("threshold"), "mismatch_rows": col("mismatch_rows", np.float64),
        "seconds": col("seconds")}, crs, first=True)
    dirs = g["dirs"]
    net = type("Net", (), {})()
    net.first = g["first"]
    net.last = np.r_[g["first"][1:] - 1, len(g["xy"]) - 1] if len(g["first"]) else np.zeros(0, np.int64)
    order, owner = flow_order(net, g["flow_dirs"]) if len(g["first"]) else (np.zeros(0, np.int64), np.zeros(0, np.int64))
    lines = shapely.linestrings(g["xy"][order], indices=owner) if len(order) else np.array([])
    in_mismatch = np.zeros(len(g["first"]), bool)
    for k, down, up, res, _ in nodes["rows"]:
        in_mismatch[down] = True
        in_mismatch[up] = True
    steps = np.hypot(*np.diff(g["xy"], axis=0).T) if len(g["xy"]) > 1 else np.zeros(0)
    owner_v = np.repeat(np.arange(len(g["first"])), net.last - net.first + 1) if len(g["first"]) else np.zeros(0, int)
    same = owner_v[1:] == owner_v[:-1] if len(owner_v) else np.zeros(0, bool)
    along = np.bincount(owner_v[1:][same], weights=steps[same], minlength=len(g["first"])) if len(owner_v) else np.zeros(0)
    ev_fields, ev_masks = evidence_fields(g["verdict"], g["table"], dirs)
    write_layer(tmp, "polylines", lines, "LineString", {
        "tile": np.array(names, dtype=object)[g["tile"]] if len(g["tile"]) else np.array([], dtype=object),
        "source_fid": g["source_fid"].astype(np.int64), "part": g["part"].astype(np.int32),
        "network": g["network"].astype(np.int64), "difference": g["stats"][:, 0], "length": g["stats"][:, 1],
        "drop_per_metre": g["stats"][:, 2], "along_line_length": along, "mismatch": in_mismatch.astype(np.int32),
        **ev_fields}, crs, ev_masks)
    write_features(tmp, features, g, crs)
    verdict = g["verdict"]
    write_layer(tmp, "nodes", shapely.points(nodes["xy"]) if len(nodes["xy"]) else np.array([]), "Point", {
        "kind": np.array(VERDICT_KINDS, dtype=object)[verdict.kind],
        "run_kind": np.array(KINDS, dtype=object)[nodes["kind"]] if len(nodes["kind"]) else np.array([], dtype=object),
        "inflow": verdict.inflow.astype(np.int32), "outflow": verdict.outflow.astype(np.int32),
        "flat": nodes["flat"].astype(np.int32), "mismatch_rows": nodes["mismatch_rows"].astype(np.int32),
        "message": nodes["message"]}, crs)
    fields, masks = finding_fields(g["findings"])
    write_layer(tmp, "findings", finding_points(g["findings"]), "Point", {"tile": finding_tiles(g["findings"], tiles),
                                                                         **fields}, crs, masks)
    rows = nodes["rows"]
    cat = np.concatenate
    if rows:
        down = cat([r[1] for r in rows])
        up = cat([r[2] for r in rows])
        fields = {"tile": np.array([names[r[0]] for r in rows for _ in range(len(r[1]))], dtype=object),
                  "number": cat([r[3]["m_number"] for r in rows]).astype(np.int32),
                  "downstream_fid": g["source_fid"][down], "downstream_part": g["part"][down].astype(np.int32),
                  "upstream_fid": g["source_fid"][up], "upstream_part": g["part"][up].astype(np.int32),
                  "z_downstream": cat([r[3]["m_z_down"] for r in rows]), "z_upstream": cat([r[3]["m_z_up"] for r in rows])}
        points = shapely.points(cat([r[4] for r in rows]))
    else:
        fields = {"tile": np.array([], dtype=object), "number": np.zeros(0, np.int32),
                  "downstream_fid": np.zeros(0, np.int64), "downstream_part": np.zeros(0, np.int32),
                  "upstream_fid": np.zeros(0, np.int64), "upstream_part": np.zeros(0, np.int32),
                  "z_downstream": np.zeros(0), "z_upstream": np.zeros(0)}
        points = np.array([])
    write_layer(tmp, "mismatches", points, "Point", fields, crs)
    os.replace(tmp, path)


def finding_tiles(found, tiles):
    """The tile that holds each finding (western, then northern, on an edge)."""
    names = {(t.west, t.north): t.name for t in tiles}
    west = np.ceil(found["x"] / SIZE - 1) * SIZE
    north = np.floor(found["y"] / SIZE) * SIZE + SIZE
    return np.array([names.get((w, n), "") for w, n in zip(west.tolist(), north.tolist())], dtype=object)


def write_features(path, features, g, crs):
    """The source features with their fields: against_flow (the verdict of all their pieces),
    pieces, mixed, message; geometry in flow direction where known."""
    against, pieces, mixed, message, _ = g["feature_verdict"]
    geoms = shapely.from_wkb(features.wkb, on_invalid="ignore")
    flip = against == 1
    geoms[flip] = shapely.reverse(geoms[flip])
    fields = {"source_fid": features.fids}
    for n, values in zip(features.fields, features.field_data):
        fields[f"source_{n}" if n in OURS + ["source_fid"] else n] = values
    fields.update({"against_flow": np.maximum(against, 0).astype(np.int32), "pieces": pieces.astype(np.int32),
                   "mixed": mixed.astype(np.int32), "message": message})
    write_layer(path, "features", geoms, features.geometry_type, fields, crs, {"against_flow": against < 0})
