"""The area step, in the calling process: the nodes of an area's lines from their compact graphs
(bytes per polyline; the pieces of a feature cut at a tile edge meet there as one node), parts
counted along each feature over all its tiles, the findings once every connected part is decided
(area/closing closes them as the tiles' results come), and what the overview draws."""


import numpy as np

from ...analysis.run_rule import RUN_NODE_KINDS, Directions, classify
from ...arrays import node_table
from ...tile.frame import SIZE

BLOCK = 4  # tiles: the parts across tiles are decided by blocks of BLOCK x BLOCK tiles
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
    out["joins"] = joined("joins", shape=(-1, 4))
    out["join_fids"] = joined("join_fids", shape=(-1, 2)).astype(np.int64)
    table = {}
    for key in [k for k in graphs[0] if k.startswith("t_")]:
        if key == "t_end_xy":  # the area's nodes place the ends again
            for g in graphs:
                g.pop(key)
            continue
        if key in ("t_cross_a", "t_cross_b", "t_climb_line"):
            table[key[2:]] = joined(key, lambda v, offset: v + offset)
        elif key == "t_climb_xy":
            table[key[2:]] = joined(key, shape=(-1, 2))
        elif key == "t_end_near":
            table[key[2:]] = joined(key, lambda v, offset: np.where(v >= 0, v + offset, -1))
        else:
            table[key[2:]] = joined(key)
    for g in graphs:  # the network checks: the closing has them
        for key in [k for k in g if k.startswith("c_")]:
            g.pop(key)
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
    end_node, first_end = node_table(pos)
    count = len(first_end)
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
    wrong = np.isin(kind, [RUN_NODE_KINDS.index("sink"), RUN_NODE_KINDS.index("divergence")])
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
    return {"end_pos": pos, "xy": pos[first_end], "kind": kind, "inflow": inflow, "outflow": outflow,
            "flat": flat,
            "mismatch_rows": mismatch_rows, "message": message, "end_node": end_node,
            "tile": g["tile"][first_end // 2]}


def area_parts(g):
    """part: 0, 1, ... along each feature, over its pieces in all tiles, in order along it."""
    from .part_verdict import parts_along

    return parts_along(g["feature"], g["key"])


def area_step(closing, waited):
    """What the check needs of the area step once every tile is done and every batch of parts
    decided (the parts were closed, decided and written as the tiles' results came: area/closing):
    the findings over the whole network, every feature's verdict, the mismatch nodes. WAITED: the
    time the caller waited for the workers' share."""
    return closing.area(waited)


def thumbnail_size(tiles, across=1200, smallest=4, largest=600):
    """Pixels across each tile's thumbnail: the overview's ACROSS pixels over the area's longer side."""
    xs = [t.west for t in tiles] or [0.0]
    ys = [t.north for t in tiles] or [0.0]
    span = max(max(xs) - min(xs) + 1000.0, max(ys) - min(ys) + 1000.0)
    return int(min(largest, max(smallest, round(across * 1000.0 / span))))


def area_picture(tiles, results, drawn, g, features, size=None):
    """What the overview draws, small enough to send to a worker: the tiles, their thumbnails' paths
    (drawn by their own tasks), a few arrows per tile, the lines counted and their extent, the
    findings and the run's mismatch nodes; no line of the area. DRAWN: (tile name, what its layers
    task gave) pairs."""
    by_name = {t.name: t for t in tiles}
    thumbnails, arrows, counts, extents = [], [], np.zeros(3, np.int64), []
    size = size or thumbnail_size(tiles)
    for name, d in drawn:
        if d is None:
            continue
        t = by_name[name]
        if d.get("thumbnail"):
            thumbnails.append((t.west, t.north, d["thumbnail"]))
        arrows.append(d["arrows"])
        if d.get("extent") is not None:
            extents.append(d["extent"])
        counts += np.asarray(d["counts"], np.int64)
    found = g["findings"]
    marked = g["node_mismatch_xy"]
    return {"tiles": [(t.name, t.west, t.north, results.get(t.name, {}).get("status", "failed")) for t in tiles],
            "thumbnails": thumbnails, "thumbnail_size": size,
            "extent": np.r_[np.min(extents, axis=0)[:2], np.max(extents, axis=0)[2:]] if extents else None,
            "arrows": np.concatenate(arrows) if arrows else np.zeros((0, 5)), "counts": tuple(int(c) for c in counts),
            "finding_xy": np.column_stack([found["x"], found["y"]]), "finding_kind": found["kind"].astype(str),
            "node_xy": marked, "node_mismatch_rows": np.ones(len(marked), np.int64), "features": features,
            "flips": int((found["kind"] == "flip").sum()), "feature_counts": feature_counts(g)}


def feature_counts(g):
    """Features digitised in flow direction, against it, and without a direction, as the features
    layer has them."""
    against, pieces = g["feature_verdict"][0], g["feature_verdict"][1]
    return int((against == 0).sum()), int((against == 1).sum()), int(((against < 0) & (pieces > 0)).sum())
