"""Array helpers every stage shares: the distinct rows of a table of points, the nodes of a set of
line ends, the last vertex of each line, the boxes that meet points."""

import numpy as np


def unique_rows(a):
    """The distinct rows of an n x 2 array: (rows, index of the first row of each, index of each
    row's distinct row)."""
    order = np.lexsort((a[:, 1], a[:, 0]))
    s = a[order]
    new = np.r_[True, np.any(s[1:] != s[:-1], axis=1)] if len(a) else np.zeros(0, bool)
    group = np.cumsum(new) - 1
    inverse = np.empty(len(a), np.int64)
    inverse[order] = group
    return s[new], order[new], inverse  # a stable sort puts the first row of each group first


def lasts(first, n):
    """The last vertex of each line, from each line's first vertex and the vertices' count."""
    return np.r_[first[1:] - 1, n - 1]


def node_table(end_xy):
    """Nodes numbered in order of their first end; per end its node."""
    _, first_seen, inverse = unique_rows(end_xy)
    order = np.argsort(first_seen, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    return rank[inverse], first_seen[order]


def boxes_at_points(points, reach, lo, hi):
    """Pairs (point, box) where the square of REACH around a point meets a box (LO, HI: its
    corners), as an STRtree of the boxes queried with those squares finds them, sorted by point and
    then by box: a grid of cells about a box's size, each box listed in the cells it reaches (an
    STRtree where boxes crowd the cells, as a large REACH over dense lines makes them)."""
    if not len(points) or not len(lo):
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    # The squares' corners as they would be drawn; the grid's cells reach a millimetre further.
    p_lo, p_hi = points - reach, points + reach
    margin = 2 * reach + 1e-3
    origin = np.minimum(points.min(axis=0), lo.min(axis=0)) - margin
    size = float((hi - lo).mean()) + margin
    c_lo = np.floor((lo - margin - origin) / size).astype(np.int64)
    c_hi = np.floor((hi + margin - origin) / size).astype(np.int64)
    span = c_hi - c_lo + 1
    count = span[:, 0] * span[:, 1]
    if count.sum() > CROWDED * (len(lo) + len(points)):
        return tree_boxes_at_points(p_lo, p_hi, lo, hi)
    box = np.repeat(np.arange(len(lo)), count)
    k = np.arange(len(box)) - np.repeat(np.cumsum(count) - count, count)
    tall = span[box, 1]
    across = k // tall
    cx, cy = c_lo[box, 0] + across, c_lo[box, 1] + (k - across * tall)
    rows = max(int(np.floor((points[:, 1].max() - origin[1]) / size)), int(cy.max())) + 2
    # Each entry's cell and box in one number: sorted, the boxes of a cell lie together and in order.
    entry = np.sort((cx * rows + cy) * len(lo) + box)
    cells = entry // len(lo)
    box = entry - cells * len(lo)
    at = np.floor((points - origin) / size).astype(np.int64)
    # The points' cells looked up in order: a search in sorted keys walks the entries once.
    key, cell_of = np.unique(at[:, 0] * rows + at[:, 1], return_inverse=True)
    start, stop = np.searchsorted(cells, key, "left")[cell_of], np.searchsorted(cells, key, "right")[cell_of]
    n = stop - start
    if n.sum() > CROWDED * len(points):
        return tree_boxes_at_points(p_lo, p_hi, lo, hi)
    point = np.repeat(np.arange(len(points)), n)
    hit = box[np.repeat(start - (np.cumsum(n) - n), n) + np.arange(n.sum())]
    meets = lo[:, 0][hit] <= p_hi[:, 0][point]
    meets &= (lo[:, 1][hit] <= p_hi[:, 1][point]) & (hi[:, 0][hit] >= p_lo[:, 0][point]) & \
        (hi[:, 1][hit] >= p_lo[:, 1][point])
    return point[meets], hit[meets]


CROWDED = 16  # grid entries per box or point, candidates per point, past which an STRtree is faster


def tree_boxes_at_points(p_lo, p_hi, lo, hi):
    import shapely

    tree = shapely.STRtree(shapely.box(lo[:, 0], lo[:, 1], hi[:, 0], hi[:, 1]))
    point, hit = tree.query(shapely.box(p_lo[:, 0], p_lo[:, 1], p_hi[:, 0], p_hi[:, 1]))
    order = np.argsort(point * len(lo) + hit)  # each pair one number: one sort, not two
    return point[order], hit[order]
