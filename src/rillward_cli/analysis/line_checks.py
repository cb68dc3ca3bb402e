"""Checks of the lines' geometry that the run cannot make: ends that stop short of another line
(beyond --snap) and lines that cross without a junction (a missing node, or a bridge)."""

import numpy as np
import shapely

REACH = 5.0  # metres: an unjoined end this close to another line is a dangle


def near_lines(tree, geoms, end_xy, end_line, candidates, reach=REACH, end_node=None):
    """For the ends CANDIDATES: the nearest other line within REACH, and how far (-1 and NaN where
    none is). TREE: an STRtree of GEOMS. END_NODE (per end): a line joined at the other end of
    the end's own line does not count where that junction itself lies within REACH: a short link
    off a line ends near it by its length alone, not because it stops short of it."""
    nearest = np.full(len(candidates), -1)
    distance = np.full(len(candidates), np.nan)
    if not len(candidates) or not len(geoms):
        return nearest, distance
    points = shapely.points(end_xy[candidates])
    at, line = tree.query(points, predicate="dwithin", distance=reach)
    other = line != end_line[candidates][at]
    if end_node is not None:
        far_end = candidates[at] ^ 1
        joined = (end_node[2 * line] == end_node[far_end]) | (end_node[2 * line + 1] == end_node[far_end])
        close = np.hypot(*(end_xy[candidates[at]] - end_xy[far_end]).T) <= reach
        other &= ~(joined & close)
    at, line = at[other], line[other]
    d = shapely.distance(points[at], geoms[line])
    order = np.lexsort((d, at))
    at, line, d = at[order], line[order], d[order]
    head = np.r_[True, at[1:] != at[:-1]] if len(at) else np.zeros(0, bool)
    nearest[at[head]] = line[head]
    distance[at[head]] = d[head]
    return nearest, distance


def crossings(tree, geoms, end_node):
    """Pairs of lines whose interiors cross (touching at ends or ending on one another is a
    junction, not a crossing), with the first crossing point of each pair. TREE: an STRtree of
    GEOMS; END_NODE: the node of each end (two per line). Boxes first, then whether they meet at
    all (prepared, cheap), then how. Two lines that share a node meet there: they are not looked
    at again for a second meeting elsewhere."""
    if len(geoms) < 2:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((0, 2))
    a, b = tree.query(geoms)
    na, nb = end_node.reshape(-1, 2)[a], end_node.reshape(-1, 2)[b]
    joined = (na[:, :1] == nb).any(axis=1) | (na[:, 1:] == nb).any(axis=1)
    once = (a < b) & ~joined
    a, b = a[once], b[once]
    shapely.prepare(geoms)
    meet = shapely.intersects(geoms[a], geoms[b])
    a, b = a[meet], b[meet]
    cross = shapely.crosses(geoms[a], geoms[b])
    a, b = a[cross], b[cross]
    if not len(a):
        return a, b, np.zeros((0, 2))
    met = shapely.intersection(geoms[a], geoms[b])
    # A closed ring has no ends to GEOS: a line that meets it only at its closing point ends on
    # it or passes it there, which is no crossing.
    closed = shapely.is_closed(geoms[a]) | shapely.is_closed(geoms[b])
    if closed.any():
        k = np.flatnonzero(closed)
        at_close = np.zeros(len(a), bool)
        for side in (a, b):
            start = shapely.get_point(geoms[side[k]], 0)
            at_close[k] |= shapely.is_closed(geoms[side[k]]) & shapely.equals(met[k], start)
        a, b, met = a[~at_close], b[~at_close], met[~at_close]
        if not len(a):
            return a, b, np.zeros((0, 2))
    xy, which = shapely.get_coordinates(met, return_index=True)
    head = np.r_[True, which[1:] != which[:-1]]
    point = np.full((len(a), 2), np.nan)
    point[which[head]] = xy[head]
    return a, b, point
