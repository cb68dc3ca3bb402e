"""The area step, in the calling process, over the tiles' compact graphs (bytes per polyline): the
nodes of the whole area (the pieces of a feature cut at a tile edge meet there as one node), parts
counted along each feature over all its tiles, each feature's pieces summed, the verdict and the
findings gathered from the connected parts of the network (decided where their tiles' tables
are), and what the overview draws."""

import os
import time
import types

import numpy as np

from ..analysis import findings as fnd
from ..analysis.flow_analysis import findings_over
from ..analysis.run_rule import RUN_NODE_KINDS, Directions, classify
from ..arrays import node_table
from ..output.report_layers import evidence_fields
from ..tile.frame import SIZE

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


def own_groups(tiles, results):
    """Per tile that ran: its groups of lines, their ports and the verdict of the parts it holds
    alone, taken out of its compact graph; None for the others."""
    from .part_verdict import no_decision, read_form

    out = []
    for t in tiles:
        g = results.get(t.name, {}).get("graph")
        if g is None or not len(g["feature"]) or "p_group" not in g:
            out.append(None)
            continue
        group = g.pop("p_group")
        crossing = g.pop("p_crossing")
        ports = g.pop("p_ports")
        pairs = np.unique(np.column_stack([g["feature"], group]).astype(np.int64), axis=0)
        own = read_form({k[2:]: g.pop(k) for k in [k for k in g if k.startswith("v_")]}) or no_decision()
        out.append({"groups": (len(crossing), crossing, group[ports // 2].astype(np.int64), g.pop("p_port_xy"),
                               pairs), "group": group, "own": own})
    return out


def shared_batches(tiles, results, labels, g, folder_of, parts_folder, snap):
    """The records of the parts each tile holds alone, and the batches of the others to decide on
    workers: one per block of BLOCK x BLOCK tiles, of the parts whose first tile lies in it (a
    tile's table is then read by few batches), kept in PARTS_FOLDER."""
    from . import part_labels, part_verdict

    ran = [k for k, lab in enumerate(labels) if lab is not None]
    parts_of, alone = part_labels.area_parts_of([labels[k]["groups"] for k in ran], g["aliases"])
    shared = ~alone
    records = []
    for k, p in zip(ran, parts_of):
        inner = np.flatnonzero(~labels[k]["groups"][1])
        if alone[p[inner]].all():
            own = labels[k]["own"]
            own["tile"] = np.full(len(own["line"]), k, np.int32)
            records.append(own)
        else:  # a feature joins one of them to another tile: the tile's parts go to a batch
            shared[p[inner]] = True
        labels[k]["own"] = None
    pair_tile = np.concatenate([np.full(len(p), k) for k, p in zip(ran, parts_of)]) if ran else np.zeros(0, int)
    pair_group = np.concatenate([np.arange(len(p)) for p in parts_of]) if ran else np.zeros(0, int)
    pair_part = np.concatenate(parts_of) if ran else np.zeros(0, int)
    take = shared[pair_part]
    pair_tile, pair_group, pair_part = pair_tile[take], pair_group[take], pair_part[take]
    home = np.full(len(alone), np.iinfo(np.int64).max)
    np.minimum.at(home, pair_part, pair_tile)
    col = np.array([int(t.west // SIZE) // BLOCK for t in tiles], np.int64)
    row = np.array([int(t.north // SIZE) // BLOCK for t in tiles], np.int64)
    block = (col - col.min(initial=0)) * (int(row.max(initial=0) - row.min(initial=0)) + 1) + row - row.min(initial=0)
    batch = block[home[pair_part]]
    order = np.lexsort((pair_group, pair_tile, batch))
    batch, pair_tile, pair_group = batch[order], pair_tile[order], pair_group[order]
    # The ends a dropped piece's crossing moves, per tile: where the area's nodes have them.
    moved = np.flatnonzero(np.any(g["nodes"]["end_pos"] != part_verdict.end_positions(g["ends"]), axis=1))
    moved_tile = g["tile"][moved // 2]
    specs = []
    starts = np.r_[0, np.flatnonzero(np.diff(batch)) + 1] if len(batch) else np.zeros(0, int)
    for a, b in zip(starts.tolist(), np.r_[starts[1:], len(batch)].astype(int).tolist()):
        members = []
        for k in np.unique(pair_tile[a:b]).tolist():
            t = tiles[k]
            mine = moved[moved_tile == k]
            local = mine - 2 * g["start"][k]
            members.append({"index": k, "name": t.name, "folder": folder_of(t), "key": results[t.name].get("key") or "",
                            "groups": pair_group[a:b][pair_tile[a:b] == k].tolist(),
                            "moved": (local, g["nodes"]["end_pos"][mine])})
        home = tiles[int(pair_tile[a])]
        corner = f"{int(home.west // SIZE) // BLOCK * BLOCK}_{int(home.north // SIZE) // BLOCK * BLOCK}"
        spec = {"home": folder_of(home), "path": os.path.join(parts_folder, f"{corner}.npz"), "snap": snap,
                "tiles": members}
        spec["key"] = part_verdict.batch_key(spec)
        specs.append(spec)
    return records, specs


def merged(records, g, features):
    """The verdict over the area from its parts' records: per line, per node, per feature, and
    the findings (the embankments over all the parts' climbs)."""
    from ..analysis.network_direction import NONE
    from .part_verdict import FEATURE_FIELDS

    lines = len(g["feature"])
    count = len(g["nodes"]["kind"])
    out = {"forward": np.zeros(lines, bool), "decided": np.zeros(lines, bool), "in_loop": np.zeros(lines, bool),
           "basis": np.full(lines, NONE, np.int64), "fit_drop": np.full(lines, np.nan),
           "rise_forward": np.full(lines, np.nan), "rise_backward": np.full(lines, np.nan),
           "profile": np.full(lines, -1, np.int8)}
    kind, inflow, outflow = np.zeros(count, np.int64), np.zeros(count, np.int64), np.zeros(count, np.int64)
    f = {"f_against": np.full(features, -1), "f_pieces": np.zeros(features, np.int64),
         "f_mixed": np.zeros(features, bool), "f_message": np.full(features, "not in the run (not a line, or dropped)",
                                                                   dtype=object),
         "f_conflict": np.zeros(features, bool)}
    tables, climbs = [], []
    for r in records:
        line = g["start"][r["tile"].astype(np.int64)] + r["line"]
        for k in out:
            out[k][line] = r[k]
        node = g["nodes"]["end_node"][np.stack([2 * line, 2 * line + 1], axis=1).ravel()]
        kind[node], inflow[node], outflow[node] = r["node_kind"], r["node_inflow"], r["node_outflow"]
        rows = r["f_row"].astype(np.int64)
        for k in FEATURE_FIELDS[1:]:
            f[k][rows] = r[k]
        tables.append({k: r[f"found_{k}"] for k in fnd.FIELDS})
        climbs.append({k: r[f"climbs_{k}"] for k in fnd.FIELDS})
    dropped = g["dropped"]
    if len(dropped):
        tables += fnd.dropped_findings(dropped[:, :2], dropped[:, 3].astype(np.int64), dropped[:, 2])
    verdict = types.SimpleNamespace(forward=out["forward"], decided=out["decided"], in_loop=out["in_loop"],
                                    basis=out["basis"], kind=kind, inflow=inflow, outflow=outflow)
    evidence = {k: out[k] for k in ("fit_drop", "rise_forward", "rise_backward", "profile")}
    feature_verdict = (f["f_against"], f["f_pieces"], f["f_mixed"], f["f_message"], f["f_conflict"])
    return verdict, feature_verdict, findings_over(tables, climbs), evidence


def area_step(tiles, results, fids, lines, layer, snap, folder_of, parts_folder, decide=None):
    """Over the tiles' compact graphs: the nodes by the run's rule, the parts, and the verdict and
    findings of the network's connected parts: those a tile holds alone from its own task, the
    others decided by DECIDE(batches) (on the cluster; else here) and kept in PARTS_FOLDER. FIDS:
    GDAL's id of every feature row; FOLDER_OF(tile): its folder."""
    from . import part_verdict

    labels = own_groups(tiles, results)
    g = gather(tiles, results)
    if g is None:  # no tile ran: every feature is written by the calling process
        from ..analysis.findings import combine

        nothing = np.zeros(len(fids))
        return {"empty": True, "polylines": 0, "findings": combine([]), "orphans": np.arange(len(fids)),
                "fids": fids,
                "feature_verdict": (np.full(len(fids), -1), nothing.astype(np.int64), nothing.astype(bool),
                                    np.full(len(fids), "", dtype=object), nothing.astype(bool)),
                "node_mismatch_xy": np.zeros((0, 2)),
                "parts": {"shared": 0, "again": 0, "seconds": 0.0, "waited": 0.0}}
    nodes = area_nodes(g, tiles)
    g["nodes"] = nodes
    g["part"] = area_parts(g)
    records, batches = shared_batches(tiles, results, labels, g, folder_of, parts_folder, snap)
    del labels
    waiting = time.perf_counter()
    decided = decide(batches) if decide is not None else [part_verdict.decide_parts(b) for b in batches]
    records += [d["record"] for d in decided]
    part_verdict.forget_others(parts_folder, [b["path"] for b in batches])
    # The workers' share: the batches, and the parts the tiles that ran decided in their tasks.
    g["parts"] = {"shared": len(batches), "again": sum(bool(d["again"]) for d in decided),
                  "waited": time.perf_counter() - waiting,
                  "seconds": sum(d["seconds"] for d in decided) +
                  sum(results.get(t.name, {}).get("verdict_seconds") or 0.0 for t in tiles
                      if not results.get(t.name, {}).get("reused"))}
    del decided
    for key in ("ends", "at_cut", "edge", "z", "key", "aliases"):
        del g[key]
    verdict, g["feature_verdict"], g["findings"], table = merged(records, g, len(fids))
    del records
    g["flow_against"] = verdict.decided & ~verdict.forward
    g["evidence"] = evidence_fields(verdict, table, g["dirs"])
    g["polylines"] = len(g["feature"])
    g["sums"] = feature_sums(g)
    g["orphans"] = np.setdiff1d(np.arange(len(fids)), g["sums"]["row"])
    g["node_mismatch_xy"] = nodes["xy"][nodes["mismatch_rows"] > 0]
    g["empty"] = False
    g["fids"] = fids
    # What the layers need from here on; the joined table and the rest go.
    g["verdict"] = types.SimpleNamespace(kind=verdict.kind, inflow=verdict.inflow, outflow=verdict.outflow,
                                         basis=verdict.basis)
    for key in ("table", "dirs", "dropped", "m_down", "against", "along", "flat", "feature", "source_fid", "tile"):
        g.pop(key, None)
    for key in ("end_pos", "end_node"):
        nodes.pop(key)
    return g


def thumbnail_size(tiles, across=1200, smallest=4, largest=600):
    """Pixels across each tile's thumbnail: the overview's ACROSS pixels over the area's longer side."""
    xs = [t.west for t in tiles] or [0.0]
    ys = [t.north for t in tiles] or [0.0]
    span = max(max(xs) - min(xs) + 1000.0, max(ys) - min(ys) + 1000.0)
    return int(min(largest, max(smallest, round(across * 1000.0 / span))))


def area_picture(tiles, results, drawn, g, features):
    """What the overview draws, small enough to send to a worker: the tiles, their thumbnails' paths
    (drawn by their own tasks), a few arrows per tile, the lines counted and their extent, the
    findings and the run's mismatch nodes; no line of the area. DRAWN: (tile name, what its layers
    task gave) pairs."""
    by_name = {t.name: t for t in tiles}
    thumbnails, arrows, counts, extents = [], [], np.zeros(3, np.int64), []
    size = thumbnail_size(tiles)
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
