"""What a closed set of groups gives, in the calling process (area/joining closes them): its
parts found exactly as over the whole area (area/part_labels), and its lines' nodes (each tile's
own: those whose first end it holds), the parts along its features and the features' owners
(area/step), kept in each tile's state until its layers are written."""

import numpy as np

from ...analysis.run_rule import Directions
from ..verdict import part_labels


def set_parts(states, comp, groups, aliases):
    """The parts among the groups of a closed set. STATES: per tile its state; COMP: the set's
    tiles (sorted); GROUPS: per tile its groups in the set; ALIASES: the dropped pieces' crossings
    of the tiles it reached. Returns per tile of COMP the part of each of its groups, and per part
    whether it is one group of one tile without a port."""
    subsets = []
    for k in comp:
        t, mine = states[k], groups[k]
        remap = np.full(len(t["crossing"]), -1)
        remap[mine] = np.arange(len(mine))
        keep = remap[t["port_group"]] >= 0
        held = remap[t["pairs"][:, 1]] >= 0
        subsets.append((len(mine), t["crossing"][mine], remap[t["port_group"][keep]], t["port_xy"][keep],
                        np.column_stack([t["pairs"][held, 0], remap[t["pairs"][held, 1]]])))
    return part_labels.area_parts_of(subsets, aliases)


def set_nodes(states, comp, groups, aliases, near):
    """The nodes of a closed set's lines, the ends a dropped piece's crossing moves, the parts
    along its features and their owners, into each tile's state (its "part", "nodes", "rows").
    NEAR: the tiles of the set and those around it the check has lines in."""
    from ..verdict.part_verdict import parts_along
    from ..verdict.step import area_nodes

    keeps = []
    for k in comp:
        mine = np.zeros(len(states[k]["crossing"]), bool)
        mine[groups[k]] = True
        keeps.append(mine[states[k]["group"]])
    counts = [int(m.sum()) for m in keeps]
    starts = np.r_[0, np.cumsum(counts)]

    def joined(name):
        return np.concatenate([states[k][name][m] for k, m in zip(comp, keeps)])
    sub = {name: joined(name) for name in ("ends", "at_cut", "edge", "against", "along", "flat", "source_fid",
                                            "feature", "key")}
    sub["dirs"] = Directions(sub["against"], sub["along"], sub["flat"])
    sub["aliases"] = aliases
    sub["tile"] = np.repeat(np.arange(len(comp)), counts)
    downs = []
    for k, m, s in zip(comp, keeps, starts):
        down = np.asarray(states[k]["m_down"], np.int64)
        new = np.cumsum(m) - 1
        downs.append(new[down[m[down]]] + s)
    sub["m_down"] = np.concatenate(downs)
    nodes = area_nodes(sub, near)
    end_node = nodes["end_node"]
    first_end = np.zeros(len(nodes["kind"]), np.int64)
    first_end[end_node[::-1]] = np.arange(len(end_node))[::-1]
    local_line = np.concatenate([np.flatnonzero(m) for m in keeps])
    local_end = 2 * np.repeat(local_line, 2) + np.tile([0, 1], len(local_line))
    part = parts_along(sub["feature"], sub["key"])
    rows, inverse = np.unique(sub["feature"], return_inverse=True)
    owner = np.full(len(rows), np.iinfo(np.int64).max)
    np.minimum.at(owner, inverse.ravel(), sub["tile"])
    # Per tile of the set: its nodes and its features' rows (those it owns), in order.
    by_tile = np.argsort(nodes["tile"], kind="stable")
    node_cut = np.searchsorted(nodes["tile"][by_tile], np.arange(len(comp) + 1))
    by_owner = np.argsort(owner, kind="stable")
    row_cut = np.searchsorted(owner[by_owner], np.arange(len(comp) + 1))
    for s, k in enumerate(comp):
        t = states[k]
        t["part"][local_line[starts[s]:starts[s + 1]]] = part[starts[s]:starts[s + 1]]
        mine = by_tile[node_cut[s]:node_cut[s + 1]]
        if len(mine):
            # Held until the tile's layers are given: as narrow as its layers task takes them.
            t["nodes"].append({"end": local_end[first_end[mine]].astype(np.int32), "xy": nodes["xy"][mine],
                               "run_kind": nodes["kind"][mine].astype(np.int8),
                               "flat": nodes["flat"][mine].astype(np.int32),
                               "mismatch_rows": nodes["mismatch_rows"][mine].astype(np.int32),
                               "message": nodes["message"][mine]})
        t["rows"].append(rows[by_owner[row_cut[s]:row_cut[s + 1]]])
