"""When the area's work may go to the workers, in the calling process: a batch of parts across
tiles (those whose first tile lies in one block of ACROSS x ACROSS tiles, named by its corner in
km) once every tile of its block and every tile holding one of its parts is settled (all its
groups closed), and no tile that still runs may move one of its members' cut ends (a dropped
piece's crossing stands for a point beyond); a tile's layers once it is settled and every batch
holding its lines is decided. Tiles are numbered in the plan's order."""

import os

import numpy as np

from ...tile.frame import SIZE
from ..verdict import part_verdict

# A dropped piece's crossing may stand for another's: followed this many steps, as the area's
# nodes follow them (area/step).
STEPS = 8


def block_of(tile, across):
    """The name of the block of ACROSS x ACROSS tiles that holds TILE: its corner in km."""
    return f"{int(tile.west // SIZE) // across * across}_{int(tile.north // SIZE) // across * across}"


class Readiness:
    """TILES: as planned; JOINS: which tiles are done (area/joining); FOLDER_OF(tile), PARTS_FOLDER,
    SNAP, KEYS (per tile its result's key, filled as they come): what a batch is decided from."""

    def __init__(self, tiles, joins, folder_of, parts_folder, snap, keys, across):
        n = len(tiles)
        self.tiles, self.joins, self.folder_of, self.parts_folder, self.snap = tiles, joins, folder_of, parts_folder, snap
        self.keys = keys
        self.block = [block_of(t, across) for t in tiles]
        self.unsettled_in = {}  # per block: its tiles not yet settled
        for b in self.block:
            self.unsettled_in[b] = self.unsettled_in.get(b, 0) + 1
        self.settled = [False] * n
        self.batches = {}  # block -> {tile: [groups]}
        self.in_batches = [set() for _ in range(n)]
        self.sent, self.decided = set(), set()
        self.held = set()  # batches whose members' moved ends some running tile may still move
        self.paths = []  # of the batches sent
        self.alias = {}  # a dropped piece's crossing -> (its tile, the position it stands for), the area's last
        self.cut_ends = [None] * n  # per tile with lines: its cut ends (indices, positions)
        self.moved = [None] * n
        self.with_lines = [False] * n  # lines whose layers are still to be given
        self.given = [False] * n

    def tile_lines(self, k, cut, cut_xy, aliases):
        """Tile K holds lines: its cut ends (CUT, their positions CUT_XY: area/port_graph), its
        dropped pieces' crossings (ALIASES)."""
        self.cut_ends[k] = (cut, cut_xy)
        self.with_lines[k] = True
        for cx, cy, tx, ty in np.asarray(aliases, float).reshape(-1, 4).tolist():
            crossing = (round(cx, 6), round(cy, 6))
            if self.alias.get(crossing, (-1,))[0] <= k:
                self.alias[crossing] = (k, (round(tx, 6), round(ty, 6)))

    def join(self, home, k, j):
        """Group J of tile K in the batch of the block of tile HOME."""
        name = self.block[home]
        self.batches.setdefault(name, {}).setdefault(k, []).append(j)
        self.in_batches[k].add(name)

    def settle(self, k, ready_batches, ready_layers):
        """Tile K's groups all closed (and its own parts applied or joined to batches)."""
        self.settled[k] = True
        self.unsettled_in[self.block[k]] -= 1
        for name in sorted(self.in_batches[k] | {self.block[k]}):
            self._batch_if_ready(name, ready_batches)
        self._layers_if_ready(k, ready_layers)

    def look_again(self, ready_batches):
        """The batches held for moved ends, now that another tile is done."""
        for name in sorted(self.held):
            self._batch_if_ready(name, ready_batches)

    def batch_decided(self, path, members):
        """The batch at PATH is decided: the tiles of MEMBERS whose layers are now ready."""
        self.decided.add(os.path.basename(path)[:-4])
        ready = []
        for k in members:
            self._layers_if_ready(k, ready)
        return ready

    def layers_given(self, k):
        self.with_lines[k] = False
        self.cut_ends[k] = self.moved[k] = None

    def moved_ends(self, k):
        """Tile K's cut ends that dropped pieces' crossings move (as the area's nodes place them:
        from crossing to what it stands for, a few steps), and where; None while a tile that
        still runs may move one further."""
        if self.moved[k] is not None:
            return self.moved[k]
        cut, starts = self.cut_ends[k]
        if self.joins.running_by(starts).any():
            return None
        at, to = [], []
        for e, start in zip(cut.tolist(), starts.tolist()):
            p = origin = (start[0], start[1])
            if p not in self.alias:
                continue
            seen = 0
            while True:
                if 0 < seen < STEPS and self.joins.running_by([p]).any():
                    return None
                step = self.alias.get(p)
                if step is None or seen >= STEPS:
                    break
                p, seen = step[1], seen + 1
            if p != origin:
                at.append(e)
                to.append(p)
        self.moved[k] = (np.array(at, np.int64), np.array(to, float).reshape(-1, 2))
        return self.moved[k]

    def _batch_if_ready(self, name, ready_batches):
        members = self.batches.get(name)
        if members is None or name in self.sent or self.unsettled_in.get(name, 0):
            return
        if not all(self.joins.finished[k] and self.moved_ends(k) is not None for k in members):
            self.held.add(name)
            return
        self.held.discard(name)
        self.sent.add(name)
        spec_tiles = []
        for k in sorted(members):
            tile = self.tiles[k]
            spec_tiles.append({"index": k, "name": tile.name, "folder": self.folder_of(tile), "key": self.keys[k],
                               "groups": sorted(members[k]), "moved": self.moved_ends(k)})
        home = self.tiles[spec_tiles[0]["index"]]
        spec = {"home": self.folder_of(home), "path": os.path.join(self.parts_folder, f"{name}.npz"),
                "snap": self.snap, "tiles": spec_tiles}
        spec["key"] = part_verdict.batch_key(spec)
        self.paths.append(spec["path"])
        ready_batches.append(spec)

    def _layers_if_ready(self, k, ready_layers):
        if not self.with_lines[k] or not self.settled[k] or self.given[k]:
            return
        if all(name in self.decided for name in self.in_batches[k]):
            self.given[k] = True
            ready_layers.append(k)
