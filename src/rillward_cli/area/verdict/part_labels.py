"""The connected parts of the area's network without its lines in one place. Each tile labels its
own groups (lines joined at their ends, and the pieces of one feature) and names its ports: the
ends where a group may meet another tile's (a cut end, an end on or by the tile's edge, an end
that a piece dropped beyond an edge stands for). The caller joins the tiles' groups at their
ports and by the features they share, by connected components over a graph of groups: a part
of the area is then one group of one tile, decided in that tile's own task, or groups of
several, decided together on a worker."""

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

from ...arrays import node_table, unique_rows
from ...tile.frame import SIZE

PORT_REACH = 1e-3  # metres: an end this close to the tile's edge may be another tile's too


def components(edges_a, edges_b, count):
    """Per vertex of a graph of COUNT vertices: its component, numbered in order of first vertex."""
    graph = coo_matrix((np.ones(len(edges_a)), (edges_a, edges_b)), shape=(count, count))
    _, label = connected_components(graph, directed=False)
    _, first, inverse = np.unique(label, return_index=True, return_inverse=True)
    rank = np.empty(len(first), np.int64)
    rank[np.argsort(first, kind="stable")] = np.arange(len(first))
    return rank[inverse.ravel()]


def tile_groups(end_xy, end_cut, feature, west, north, alias_targets):
    """A tile's groups: per line its group (in order of first line); per group whether it has a
    port; the ports (end index, position). END_XY: the ends' node positions (two per line);
    ALIAS_TARGETS: the positions this tile's dropped pieces leave standing for an edge's crossing."""
    lines = len(feature)
    if not lines:
        return np.zeros(0, np.int32), np.zeros(0, bool), np.zeros(0, np.int64), np.zeros((0, 2))
    end_node, first_end = node_table(end_xy)
    count = len(first_end)
    u, v = end_node[0::2], end_node[1::2]
    # The pieces of one feature belong together: its verdict counts all of them.
    order = np.argsort(feature, kind="stable")
    same = feature[order][1:] == feature[order][:-1]
    a = np.r_[u, u[order][:-1][same]]
    b = np.r_[v, u[order][1:][same]]
    group = components(a, b, count)[u].astype(np.int32)
    x, y = end_xy[:, 0], end_xy[:, 1]
    near_edge = (np.abs(x - west) < PORT_REACH) | (np.abs(x - west - SIZE) < PORT_REACH) | \
        (np.abs(y - north) < PORT_REACH) | (np.abs(y - north + SIZE) < PORT_REACH)
    port = np.asarray(end_cut, bool) | near_edge
    if len(alias_targets):
        _, _, inverse = unique_rows(np.r_[np.round(alias_targets, 6), end_xy])
        port |= np.isin(inverse[len(alias_targets):], inverse[:len(alias_targets)])
    ports = np.flatnonzero(port)
    groups = int(group.max()) + 1
    crossing = np.zeros(groups, bool)
    crossing[group[ports // 2]] = True
    return group, crossing, ports, end_xy[ports]


def area_parts_of(tiles_groups, aliases):
    """The area's parts over the tiles' groups. TILES_GROUPS: per tile (its groups' count, per group
    whether it has a port, its ports' group and position, its (feature, group) pairs); ALIASES: the
    area's dropped pieces' (crossing, position it stands for). Returns per tile the part of each of
    its groups, and per part whether it is one group of one tile without a port (decided there)."""
    offsets = np.r_[0, np.cumsum([t[0] for t in tiles_groups])].astype(np.int64)
    count = int(offsets[-1])
    port_group = np.concatenate([t[2] + o for t, o in zip(tiles_groups, offsets)]) if tiles_groups else \
        np.zeros(0, np.int64)
    port_xy = np.concatenate([t[3] for t in tiles_groups]) if tiles_groups else np.zeros((0, 2))
    # A port meets others at its own position and at the one a dropped piece beyond leaves for it.
    port_xy = np.round(port_xy, 6)
    moved = resolved(port_xy, aliases)
    changed = np.any(moved != port_xy, axis=1)
    port_group = np.r_[port_group, port_group[changed]]
    port_xy = np.r_[port_xy, moved[changed]]
    a, b = [np.zeros(0, np.int64)], [np.zeros(0, np.int64)]
    if len(port_xy):
        _, _, at = unique_rows(port_xy)
        order = np.argsort(at, kind="stable")
        same = at[order][1:] == at[order][:-1]
        a.append(port_group[order][:-1][same])
        b.append(port_group[order][1:][same])
    pairs = np.concatenate([np.column_stack([t[4][:, 0], t[4][:, 1] + o]) for t, o in zip(tiles_groups, offsets)]) \
        if tiles_groups else np.zeros((0, 2), np.int64)
    if len(pairs):
        order = np.lexsort((pairs[:, 1], pairs[:, 0]))
        f, g = pairs[order, 0], pairs[order, 1]
        same = f[1:] == f[:-1]
        a.append(g[:-1][same])
        b.append(g[1:][same])
    part = components(np.concatenate(a), np.concatenate(b), count)
    size = np.bincount(part, minlength=int(part.max(initial=-1)) + 1)
    crossing = np.concatenate([t[1] for t in tiles_groups]) if tiles_groups else np.zeros(0, bool)
    alone = (size == 1) & ~np.bincount(part, weights=crossing, minlength=len(size)).astype(bool)
    return [part[o:o + t[0]] for t, o in zip(tiles_groups, offsets)], alone


def resolved(pos, aliases):
    """Positions with the crossings of dropped pieces replaced by what they stand for, as the
    area's nodes have them (a chain of them followed a few steps)."""
    if not len(aliases) or not len(pos):
        return pos
    alias = {(round(cx, 6), round(cy, 6)): (round(tx, 6), round(ty, 6)) for cx, cy, tx, ty in aliases.tolist()}
    pos = pos.copy()
    crossings = np.array(list(alias), float).reshape(-1, 2)
    _, _, inverse = unique_rows(np.r_[crossings, pos])
    for k in np.flatnonzero(np.isin(inverse[len(crossings):], inverse[:len(crossings)])).tolist():
        seen = 0
        while (pos[k, 0], pos[k, 1]) in alias and seen < 8:
            pos[k] = alias[(pos[k, 0], pos[k, 1])]
            seen += 1
    return pos
