"""The tile's closed depressions, from a fill of its DEM: every cell raised to the lowest level
at which water could leave it for the tile's edge or for cells without data (what a priority
flood gives). A line that runs through a depression and leaves it over its rim climbs on the
ground but not on the filled surface: that climb is how water flows there, not a culvert.

A cell's spill level is the least, over the paths from it to an outlet, of the highest ground
along the path: the highest step on its path to the outlet through the minimum spanning tree of
the grid (each step between neighbours weighing the higher of its two cells; scipy's csgraph).
The fill is drawn on cells of CELL metres, each the lowest of its 1 m cells, so that a channel a
metre wide still drains its cell."""

import numpy as np

CELL = 4     # metres: the cells of the fill
JUMPS = 24   # pointer doublings: paths of up to 2^24 steps


def coarse_lowest(grid, cell=CELL):
    """Each CELL x CELL block's lowest value (NaN where the whole block has none)."""
    rows, cols = grid.shape[0] // cell, grid.shape[1] // cell
    blocks = grid[:rows * cell, :cols * cell].reshape(rows, cell, cols, cell)
    return np.fmin.reduce(np.fmin.reduce(blocks, axis=3), axis=1)


def filled(ground):
    """GROUND raised to its spill levels; cells without data (NaN) and the outermost ring let
    water out, and stay as they are."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import breadth_first_order, minimum_spanning_tree

    shape, n = ground.shape, ground.size
    z = ground.ravel()
    if not n or np.isnan(z).all():
        return ground.copy()
    base = np.nanmin(z) - 1.0
    # A step weighs more than nothing: csgraph takes a zero for no edge.
    zz = np.r_[np.where(np.isnan(z), base, z), base] - base + 1.0
    index = np.arange(n).reshape(shape)
    pairs = [(index[:, :-1], index[:, 1:]), (index[:-1, :], index[1:, :]), (index[:-1, :-1], index[1:, 1:]),
             (index[:-1, 1:], index[1:, :-1])]
    a = np.concatenate([p.ravel() for p, _ in pairs])
    b = np.concatenate([q.ravel() for _, q in pairs])
    edge = np.zeros(shape, bool)
    edge[0, :] = edge[-1, :] = edge[:, 0] = edge[:, -1] = True
    out = np.flatnonzero(edge.ravel() | np.isnan(z))
    # One node beyond the grid, n, joined to every outlet.
    a, b = np.r_[a, out], np.r_[b, np.full(len(out), n)]
    graph = coo_matrix((np.maximum(zz[a], zz[b]), (a, b)), shape=(n + 1, n + 1)).tocsr()
    tree = minimum_spanning_tree(graph)
    tree = (tree + tree.T).tocsr()
    order, pred = breadth_first_order(tree, n, directed=False, return_predecessors=True)
    level = np.zeros(n + 1)
    reached = order[1:]
    level[reached] = np.asarray(tree[reached, pred[reached]]).ravel()
    up = np.where(pred < 0, n, pred)
    up[n] = n
    for _ in range(JUMPS):  # the highest step on the way to the outlet
        level = np.maximum(level, level[up])
        nxt = up[up]
        if np.array_equal(nxt, up):
            break
        up = nxt
    out_level = np.maximum(level[:n], zz[:n]) + base - 1.0
    return np.where(np.isnan(z), np.nan, out_level).reshape(shape)


class Depressions:
    """The depth of the closed depression at any position of the tile (0 outside one), and the
    filled surface there."""

    def __init__(self, grid, west, north, cell=CELL):
        self.west, self.north, self.cell = west, north, cell
        self.ground = coarse_lowest(grid, cell)
        self.level = filled(self.ground)
        self.depth = np.nan_to_num(self.level - self.ground)

    def _cells(self, xy):
        r = np.clip(((self.north - xy[:, 1]) // self.cell).astype(np.int64), 0, self.depth.shape[0] - 1)
        c = np.clip(((xy[:, 0] - self.west) // self.cell).astype(np.int64), 0, self.depth.shape[1] - 1)
        return r, c

    def depth_at(self, xy):
        if not self.depth.size:
            return np.zeros(len(xy))
        return self.depth[self._cells(xy)]

    def level_at(self, xy):
        """The filled surface's level (NaN outside the data)."""
        if not self.level.size:
            return np.full(len(xy), np.nan)
        return self.level[self._cells(xy)]
