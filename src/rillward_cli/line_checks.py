"""Checks of the lines' geometry that the run cannot make: ends that stop short of another line
(beyond --snap) and lines that cross without a junction (a missing node, or a bridge)."""

import numpy as np
import shapely

REACH = 5.0  # metres: an unjoined end this close to another line is a dangle


def near_lines(geoms, end_xy, end_line, candidates, reach=REACH):
    """For the ends CANDIDATES: the nearest other line within REACH, and how far (-1 and NaN where
    none is)."""
    nearest = np.full(len(candidates), -1)
    distance = np.full(len(candidates), np.nan)
    if not len(candidates) or not len(geoms):
        return nearest, distance
    points = shapely.points(end_xy[candidates])
    tree = shapely.STRtree(geoms)
    at, line = tree.query(points, predicate="dwithin", distance=reach)
    other = line != end_line[candidates][at]
    at, line = at[other], line[other]
    d = shapely.distance(points[at], geoms[line])
    order = np.lexsort((d, at))
    at, line, d = at[order], line[order], d[order]
    head = np.r_[True, at[1:] != at[:-1]] if len(at) else np.zeros(0, bool)
    nearest[at[head]] = line[head]
    distance[at[head]] = d[head]
    return nearest, distance


def crossings(geoms):
    """Pairs of lines whose interiors cross (touching at ends or ending on one another is a
    junction, not a crossing), with the first crossing point of each pair."""
    if len(geoms) < 2:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((0, 2))
    tree = shapely.STRtree(geoms)
    a, b = tree.query(geoms, predicate="crosses")
    once = a < b
    a, b = a[once], b[once]
    if not len(a):
        return a, b, np.zeros((0, 2))
    xy, which = shapely.get_coordinates(shapely.intersection(geoms[a], geoms[b]), return_index=True)
    head = np.r_[True, which[1:] != which[:-1]]
    point = np.full((len(a), 2), np.nan)
    point[which[head]] = xy[head]
    return a, b, point
