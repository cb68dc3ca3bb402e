"""Array helpers every stage shares: the distinct rows of a table of points, the nodes of a set of
line ends, the last vertex of each line."""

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
