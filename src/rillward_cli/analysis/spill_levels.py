"""Where the water of a part's closed depressions goes, for the verdict: whether a depression
fills and spills (what it holds against the ground that drains to it, the tile's view and what
enters from beyond it), the lines that leave it over its rim, and the one level a spilling hollow
stands at over its floor. Per node and per end, arrays in and out."""

import numpy as np

PIT_DEPTH = 0.3      # metres: a closed depression shallower than this is the DEM's noise
RIM_LINES = 4        # lines followed over a closed depression's rim at its spill level


def spilling(end_holds, end_node, part, parts, node_xy, end_held=None):
    """Per node: whether its closed depression fills and spills. END_HOLDS: per end, the largest
    catchment (m²) whose runoff the depression holds (depressions.holding; NaN unknown), each
    tile's view, the smallest kept; END_HELD: what it holds less what enters it from beyond the
    tile that sees it (beyond()). Were it its part's outlet, all the ground the part's lines
    drain would fill it: the part's extent (the hull of its nodes) against what it holds. A
    closed depression that fills and spills ends no part: water leaves it over its rim along the
    line that starts there."""
    import shapely

    count = len(part)
    if end_holds is None or not np.isfinite(end_holds).any():
        return np.zeros(count, bool)
    if end_held is not None:
        end_holds = np.where(end_held < 0, 0.0, end_holds)
    holds = np.full(count, np.inf)
    known = np.isfinite(end_holds)
    np.minimum.at(holds, end_node[known], end_holds[known])
    asked = np.flatnonzero(np.isfinite(holds))
    used, at = np.unique(part[asked], return_inverse=True)
    members = np.flatnonzero(np.isin(part, used))
    members = members[np.argsort(part[members], kind="stable")]
    which = np.searchsorted(used, part[members])
    hull = shapely.area(shapely.convex_hull(shapely.multipoints(node_xy[members], indices=which)))
    spills = np.zeros(count, bool)
    spills[asked] = holds[asked] < hull[at]
    return spills


def beyond(evidence, end_node, count):
    """Per end in a closed depression (END_DEPRESSION, per tile): what it holds (END_HOLDS, m²)
    less its catchment on its tile and the ground that enters it from beyond the tile along the
    lines that cross the tile's sides and drain to it there (END_BASIN: per end at a cut, the
    depressions its water passes through on this tile, nearest first): at each such crossing,
    what the tile beyond sees draining through it more than this tile does (END_AREA, each
    tile's view at the same node). NaN where no depression holds it; None without these measures."""
    basin, area, catchment, holds, own = (evidence.get(k) for k in ("end_basin", "end_area", "end_catchment",
                                                                     "end_holds", "end_depression"))
    if basin is None or area is None or catchment is None or holds is None or own is None:
        return None
    most = np.zeros(count)
    np.maximum.at(most, end_node, area)
    cut = evidence["end_cut"]
    more = np.where(cut, np.maximum(most[end_node] - area, 0.0), 0.0)
    passes = cut[:, None] & (basin >= 0)
    keys = np.unique(np.r_[basin[passes], own])
    entering = np.bincount(np.searchsorted(keys, basin[passes]),
                           weights=np.broadcast_to(more[:, None], basin.shape)[passes], minlength=len(keys))
    return np.where((holds > 0) & (own >= 0), holds - catchment - entering[np.searchsorted(keys, own)], np.nan)


def over_rim(evidence, end_node, count):
    """Per node: whether it lies in a closed depression that the network leaves over its rim: from
    its nodes (ends under its spill level, END_DEPRESSION) along lines whose nodes stay within
    PIT_DEPTH (the DEM's noise) above that level (END_LEVEL: the filled ground), at most RIM_LINES
    lines, to a node more than PIT_DEPTH below it. Water cannot climb from there into the
    depression: it fills and spills along those lines, whatever it could hold."""
    own, level = evidence.get("end_depression"), evidence.get("end_level")
    if own is None or level is None:
        return np.zeros(count, bool)
    own = same_depressions(own, end_node, count)
    depression = np.full(count, -1)
    np.maximum.at(depression, end_node, own)
    at = np.full(count, np.inf)
    known = np.isfinite(level)
    np.minimum.at(at, end_node[known], level[known])
    inside = np.flatnonzero(depression >= 0)
    if not len(inside):
        return np.zeros(count, bool)
    spill = np.full(depression.max() + 1, -np.inf)
    np.maximum.at(spill, depression[inside], np.where(np.isfinite(at[inside]), at[inside], -np.inf))
    u, v = end_node[0::2], end_node[1::2]
    a, b = np.r_[u, v], np.r_[v, u]
    reached = depression.copy()
    for _ in range(RIM_LINES):
        go = (reached[a] >= 0) & (reached[b] < 0) & (at[b] <= spill[reached[a]] + PIT_DEPTH)
        if not go.any():
            break
        reached[b[go]] = reached[a[go]]
    below = (reached[a] >= 0) & (at[b] < spill[np.maximum(reached[a], 0)] - PIT_DEPTH)
    spilt = np.zeros(len(spill), bool)
    spilt[reached[a[below]]] = True
    return (depression >= 0) & spilt[np.maximum(depression, 0)]


def same_depressions(own, end_node, count):
    """OWN (per end, its closed depression as its tile numbers it; -1 none) with the numbers of
    one depression that several tiles see made one: those of ends at one node."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    known = np.flatnonzero(own >= 0)
    if not len(known):
        return own
    keys, at = np.unique(own[known], return_inverse=True)
    first = np.full(count, -1)
    order = np.argsort(end_node[known], kind="stable")
    nodes = end_node[known][order]
    head = np.r_[True, nodes[1:] != nodes[:-1]]
    first[nodes[head]] = at[order][head]
    links = coo_matrix((np.ones(len(known)), (at, first[end_node[known]])), shape=(len(keys), len(keys)))
    _, label = connected_components(links, directed=False)
    out = np.full(len(own), -1, np.int64)
    out[known] = label[at]
    return out


def hollow_depth(evidence, end_node, count, part, node_depth, raised):
    """Per node: how deep the closed depression that fills and spills holds it: NODE_DEPTH (the
    rings around it), or deeper its depth under the spill level (END_LEVEL less END_Z) where it
    lies on the floor of a depression whose bottom, a node of its own part (PART), is raised to
    its rim (RAISED: the rings hold it, it spills): the part's water stands at one level over the
    whole depression. Not where a line with an end in that depression climbs over a narrow
    obstacle (climb_narrow): a pond dammed by a road or a dam, its water passes by a culvert."""
    own, level, z = evidence.get("end_depression"), evidence.get("end_level"), evidence.get("end_z")
    line, narrow = evidence.get("climb_line"), evidence.get("climb_narrow")
    if own is None or level is None or z is None or line is None or narrow is None or not raised.any():
        return node_depth
    under = np.where(own >= 0, level - z, np.nan)
    deep = deepest_per_node(under, end_node, count)
    own = same_depressions(own, end_node, count)
    depression = np.full(count, -1)
    np.maximum.at(depression, end_node, own)
    inside = depression >= 0
    if not inside.any():
        return node_depth
    # One depression that several parts reach: each part's nodes in it apart.
    keys, key = np.unique(np.stack([depression[inside], part[inside]], axis=1), axis=0, return_inverse=True)
    which = np.full(count, -1)
    which[inside] = key.ravel()
    lines = len(end_node) // 2
    at_dam = np.repeat(np.bincount(line[narrow], minlength=lines) > 0, 2)
    filling = np.zeros(len(keys), bool)
    filling[which[raised & inside]] = True
    dammed = np.zeros(depression.max(initial=-1) + 1, bool)
    dammed[depression[end_node[at_dam & inside[end_node]]]] = True
    hollow = inside & filling[np.maximum(which, 0)] & ~dammed[np.maximum(depression, 0)]
    return np.where(hollow, np.fmax(node_depth, deep), node_depth)


def deepest_per_node(end_pit, end_node, count):
    """Per node: the depth of the closed depression around it, as the shallowest view of its ends
    (each tile sees its own side of it); 0 where none is known."""
    d = np.full(count, np.inf)
    known = np.isfinite(end_pit)
    np.minimum.at(d, end_node[known], end_pit[known])
    return np.where(np.isfinite(d), d, 0.0)
