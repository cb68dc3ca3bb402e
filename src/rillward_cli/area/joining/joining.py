"""The joining of the tiles' groups of lines as the tiles' results come, in the calling process:
which sets of groups no tile that still runs can reach. A group waits for the tiles around its
own; a position where ports meet (or a dropped piece's crossing, and what it stands for) for the
tiles whose square holds it; a feature several tiles read for those tiles. Groups, positions and
features are joined by union-find; each set keeps the tiles it reached and how many of them
still run, so that a tile's result touches only the sets that waited for it. Each arriving
tile's own groups are first joined among themselves (by connected components over its ports,
crossings and features, vectorised); the groups of a tile that meet nothing beyond it wait
together, as one."""

import numpy as np

from ...tile.frame import SIZE
from ..verdict.part_labels import PORT_REACH

# Beyond a tile's edge by this much, an end may be another tile's: far above both sides' rounding.
REACH = 10 * PORT_REACH


def _cell_keys(col, row):
    """One number per square of the km grid: its column and row."""
    return np.asarray(col, np.int64) * (1 << 32) + np.asarray(row, np.int64)


def local_components(a, b, count):
    """Per vertex of a graph of COUNT vertices (edges A-B): its component, numbered in order of
    first vertex. A tile's graph is shallow (groups meet at their ports): labels spread along the
    edges, each vertex taking its component's first, in a few rounds."""
    label = np.arange(count)
    while len(a):
        low = np.minimum(label[a], label[b])
        np.minimum.at(label, a, low)
        np.minimum.at(label, b, low)
        label = label[label]
        if (label[a] == label[b]).all():
            break
    while True:  # every label its component's first vertex
        jumped = label[label]
        if (jumped == label).all():
            break
        label = jumped
    _, inverse = np.unique(label, return_inverse=True)
    return inverse.ravel()


class Joins:
    """The sets of the area's groups. TILES: as planned, in the plan's order."""

    def __init__(self, tiles):
        n = len(tiles)
        self.tiles = tiles
        self.at = {(t.west, t.north): k for k, t in enumerate(tiles)}
        self.done = np.zeros(n, bool)
        self.finished = [False] * n  # the same, for one tile at a time
        # The squares of the tiles that lie on the km grid, for the tiles by a position.
        west = np.array([t.west for t in tiles], float)
        north = np.array([t.north for t in tiles], float)
        col, row = np.floor(west / SIZE), np.floor(north / SIZE)
        on_grid = np.flatnonzero((col * SIZE == west) & (row * SIZE == north))
        keys = _cell_keys(col[on_grid], row[on_grid])
        order = np.argsort(keys, kind="stable")
        self.cell_keys, self.cell_tile = keys[order], on_grid[order]
        # The feature rows several tiles read: only they join groups of different tiles.
        rows = np.concatenate([np.asarray(t.rows, np.int64) for t in tiles]) if n else np.zeros(0, np.int64)
        owner = np.repeat(np.arange(n), [len(t.rows) for t in tiles]) if n else np.zeros(0, np.int64)
        order = np.argsort(rows, kind="stable")
        rows, owner = rows[order], owner[order]
        shared = np.r_[False, rows[1:] == rows[:-1]] | np.r_[rows[:-1] == rows[1:], False]
        rows, owner = rows[shared], owner[shared]
        self.shared_rows, first = np.unique(rows, return_index=True)
        self.reader_start = first.astype(np.int64)
        self.reader_count = np.diff(np.r_[first, len(rows)]).astype(np.int64)
        self.reader_tile = owner
        # Per vertex: its parent; per root: its groups ((tile, groups) pairs), the tiles it reached,
        # how many of them still run, whether it is closed.
        self.parent, self.members, self.reached, self.pending, self.closed = [], [], [], [], []
        self.waiting_on = [[] for _ in range(n)]
        self.position, self.feature = {}, {}

    def around(self, k):
        t = self.tiles[k]
        return [self.at[(t.west + dx * SIZE, t.north + dy * SIZE)] for dx in (-1, 0, 1) for dy in (-1, 0, 1)
                if (t.west + dx * SIZE, t.north + dy * SIZE) in self.at]

    def readers(self, rows):
        """The tiles that read one of the feature ROWS, of those several tiles read."""
        rows = np.asarray(rows, np.int64)
        at = np.searchsorted(self.shared_rows, rows)
        held = at < len(self.shared_rows)
        held[held] = self.shared_rows[at[held]] == rows[held]
        at = at[held]
        if not len(at):
            return set()
        starts, lengths = self.reader_start[at], self.reader_count[at]
        idx = np.repeat(starts - np.r_[0, np.cumsum(lengths)[:-1]], lengths) + np.arange(lengths.sum())
        return set(self.reader_tile[idx].tolist())

    def squares(self, xy):
        """Per position of XY (n x 2): the tiles whose square holds it, or whose edge lies by it
        (four columns, -1 where no tile)."""
        xy = np.asarray(xy, float).reshape(-1, 2)
        cols = [np.floor((xy[:, 0] - REACH) / SIZE), np.floor((xy[:, 0] + REACH) / SIZE)]
        rows = [np.floor((xy[:, 1] - REACH) / SIZE) + 1, np.floor((xy[:, 1] + REACH) / SIZE) + 1]
        keys = np.stack([_cell_keys(c, r) for c in cols for r in rows], axis=1)
        if not len(self.cell_keys):
            return np.full(keys.shape, -1, np.int64)
        at = np.minimum(np.searchsorted(self.cell_keys, keys), len(self.cell_keys) - 1)
        return np.where(self.cell_keys[at] == keys, self.cell_tile[at], -1)

    def running_by(self, xy):
        """Per position of XY: whether a tile by it still runs."""
        found = self.squares(xy)
        return ((found >= 0) & ~self.done[np.maximum(found, 0)]).any(axis=1)

    def find(self, v):
        parent = self.parent
        root = v
        while parent[root] != root:
            root = parent[root]
        while parent[v] != root:
            parent[v], v = root, parent[v]
        return root

    def _vertex(self, members, reached):
        v = len(self.parent)
        self.parent.append(v)
        self.members.append(members)
        self.reached.append(reached)
        finished = self.finished
        running = [w for w in reached if not finished[w]]
        for w in running:
            self.waiting_on[w].append(v)
        self.pending.append(len(running))
        self.closed.append(False)
        return v

    def _union(self, a, b):
        a, b = self.find(a), self.find(b)
        if a == b or self.closed[a] or self.closed[b]:  # a closed set reaches no tile that still runs
            return a
        if len(self.members[a]) + len(self.reached[a]) < len(self.members[b]) + len(self.reached[b]):
            a, b = b, a
        self.parent[b] = a
        mine = self.reached[a]
        for w in self.reached[b]:
            if w not in mine:
                mine.add(w)
                if not self.finished[w]:
                    self.pending[a] += 1
                    self.waiting_on[w].append(a)
        self.members[a] += self.members[b]
        self.members[b] = self.reached[b] = None
        return a

    def tile_done(self, k):
        """Tile K's result came (whatever it holds): the sets that waited for it, as roots."""
        self.done[k] = self.finished[k] = True
        roots = {self.find(v) for v in self.waiting_on[k]}
        self.waiting_on[k] = []
        for r in roots:
            if not self.closed[r]:
                self.pending[r] -= 1
        return roots

    def add_tile(self, k, groups, port_group, port_xy, aliases, pairs):
        """Tile K's GROUPS (a count) joined to the area's at its ports (PORT_GROUP, PORT_XY), its
        dropped pieces' crossings (ALIASES: crossing, what it stands for) and its (feature row,
        group) PAIRS; returns the roots it touched."""
        port_keys = list(map(tuple, np.round(np.asarray(port_xy, float).reshape(-1, 2), 6).tolist()))
        alias_keys = [((round(cx, 6), round(cy, 6)), (round(tx, 6), round(ty, 6)))
                      for cx, cy, tx, ty in np.asarray(aliases, float).reshape(-1, 4).tolist()]
        index = {}
        port_at = [index.setdefault(p, len(index)) for p in port_keys]
        alias_at = [(index.setdefault(c, len(index)), index.setdefault(t, len(index))) for c, t in alias_keys]
        places = list(index)
        pairs = np.asarray(pairs, np.int64).reshape(-1, 2)
        at = np.searchsorted(self.shared_rows, pairs[:, 0])
        held = at < len(self.shared_rows)
        held[held] = self.shared_rows[at[held]] == pairs[held, 0]
        pairs, at = pairs[held], at[held]
        rows, feature_at = np.unique(at, return_inverse=True)
        feature_at = feature_at.ravel()
        # The places and features some closed set holds join nothing (none can be by a running tile).
        known = [self.position.get(p, -1) for p in places] + [self.feature.get(r, -1) for r in
                                                               self.shared_rows[rows].tolist()]
        known = np.array([v if v < 0 or not self.closed[self.find(v)] else -2 for v in known], np.int64)
        # This tile's graph: its groups, then its places, then its features.
        p0, f0 = groups, groups + len(places)
        count = f0 + len(rows)
        a = np.concatenate([np.asarray(port_group, np.int64), np.array([c for c, _ in alias_at], np.int64) + p0,
                            pairs[:, 1]])
        b = np.concatenate([np.array(port_at, np.int64) + p0, np.array([t for _, t in alias_at], np.int64) + p0,
                            feature_at + f0])
        node_known = np.r_[np.full(groups, -1, np.int64), known]
        keep = (node_known[a] != -2) & (node_known[b] != -2)
        label = local_components(a[keep], b[keep], count)
        comps = int(label.max(initial=-1)) + 1
        # What each local set waits for: the tiles around this one (if it holds a group), those by
        # its places, the readers of its features.
        around = np.array(self.around(k), np.int64)
        with_group = np.unique(label[:groups])
        comp_tiles = [np.column_stack([np.repeat(with_group, len(around)), np.tile(around, len(with_group))])]
        if places:
            by = self.squares(np.array(places, float)).ravel()
            comp_tiles.append(np.column_stack([np.repeat(label[p0:f0], 4), by])[by >= 0])
        if len(rows):
            starts, lengths = self.reader_start[rows], self.reader_count[rows]
            idx = np.repeat(starts - np.r_[0, np.cumsum(lengths)[:-1]], lengths) + np.arange(lengths.sum())
            comp_tiles.append(np.column_stack([np.repeat(label[f0:], lengths), self.reader_tile[idx]]))
        comp_tile = np.concatenate(comp_tiles)
        n = len(self.tiles)
        comp_tile = np.unique(comp_tile[:, 0] * n + comp_tile[:, 1])
        cut = np.searchsorted(comp_tile // n, np.arange(comps + 1)).tolist()
        comp_tile = (comp_tile % n).tolist()
        group_order = np.argsort(label[:groups], kind="stable")
        gcut = np.searchsorted(label[:groups][group_order], np.arange(comps + 1)).tolist()
        has_key = np.zeros(comps, bool)
        has_key[label[p0:]] = True
        vertex = np.full(comps, -1, np.int64)
        for c in np.flatnonzero(has_key).tolist():
            mine = group_order[gcut[c]:gcut[c + 1]]
            vertex[c] = self._vertex([(k, mine)] if len(mine) else [], set(comp_tile[cut[c]:cut[c + 1]]))
        alone = np.flatnonzero(~has_key[label[:groups]])
        if len(alone):  # groups that meet nothing beyond this tile: they wait for the same tiles
            vertex[label[alone]] = self._vertex([(k, alone)], set(around.tolist()))
        touched = set(vertex.tolist())
        node_vertex = vertex[label]
        for n, v in enumerate(known.tolist()):
            own = int(node_vertex[p0 + n])
            if v == -1:
                if n < len(places):
                    self.position[places[n]] = own
                else:
                    self.feature[int(self.shared_rows[rows[n - len(places)]])] = own
            elif v >= 0:
                touched.add(self._union(own, v))
        return {self.find(v) for v in touched}

    def close(self, roots):
        """Of ROOTS, those that wait for no running tile, closed together: their groups per tile
        (sorted) and the tiles they reached; None if none is."""
        by_tile, reached = {}, set()
        for r in sorted({self.find(v) for v in roots}):
            if self.closed[r] or self.pending[r]:
                continue
            self.closed[r] = True
            for k, groups in self.members[r]:
                by_tile.setdefault(k, []).append(groups)
            reached |= self.reached[r]
            self.members[r] = self.reached[r] = None
        if not by_tile:
            return None
        return {k: np.sort(np.concatenate(by_tile[k])) for k in sorted(by_tile)}, sorted(reached)
