"""The area step as the tiles' results come, in the calling process: the connected parts of the
network closed while other tiles still run, so that their verdict and the tiles' layers go to the
workers early. A part is closed when every tile it may reach is done (a failed or empty tile
counts as done; a square with no tile is an outlet): the tiles around each tile it holds lines
in, those around where its ends may meet another tile's, and those that read one of its
features (area/joining). Over-joining is safe for that wait: the groups are joined at every
position their ports and the dropped pieces' crossings name, and by every feature several tiles
read; once such a set is closed, its parts, nodes and parts along features are found exactly as
over the whole area (area/closed_sets). A tile is settled when all its groups are closed; its
parts alone are decided by its own task, those across tiles by batches on the workers
(area/readiness says when each batch and each tile's layers may go); their verdicts come back
here, into the tiles' lines, the features and the findings. Tiles are numbered in the plan's
order, that of the area."""

import time

import numpy as np

from ...analysis import findings as fnd
from ...analysis import network_checks
from ...analysis.network_direction import NONE
from ..verdict import part_verdict
from .closed_sets import set_nodes, set_parts
from .joining import Joins
from .layer_numbers import layer_numbers
from .readiness import Readiness

# Held per line until the tile's layers are given: each as narrow as the verdict's record has it.
LINE_FIELDS = (("forward", bool, False), ("decided", bool, False), ("in_loop", bool, False), ("basis", np.int8, NONE),
               ("fit_drop", float, np.nan), ("rise_forward", float, np.nan), ("rise_backward", float, np.nan),
               ("profile", np.int8, -1))
LINES_KEPT = 32  # tiles' lines read from their folders kept at once (a few MB)
END_FIELDS = (("node_kind", np.int8), ("node_inflow", np.int32), ("node_outflow", np.int32))


class AreaClosing:
    """The area's parts as its tiles' results come. TILES: as planned; FIDS: every feature row's
    id; FOLDER_OF(tile), PARTS_FOLDER, SNAP: what the batches of parts are decided from."""

    def __init__(self, tiles, fids, folder_of, parts_folder, snap, left_out=None, across=None):
        from ..verdict.step import BLOCK

        self.tiles, self.fids, self.folder_of, self.parts_folder, self.snap = tiles, fids, folder_of, parts_folder, snap
        n = len(tiles)
        self.status = [None] * n
        self.keys = [""] * n
        # Per tile: its features' rows as planned (their fields too), which its layers carry.
        self.contents = [""] * n
        self.seconds = 0.0  # the caller's own time in the area step
        self.joins = Joins(tiles)
        self.ready = Readiness(tiles, self.joins, folder_of, parts_folder, snap, self.keys, across or BLOCK)
        self.tile = [None] * n  # per tile with lines: what its layers and batches need, until written
        self.open_groups = [0] * n  # per tile: its groups in no closed set yet
        # The closed sets none of whose tiles they would settle: taken with the next that does,
        # in one pass (per tile their groups, the tiles they reached).
        self.later, self.later_reached = {}, set()
        self.part_alone, self.part_home = [], []
        self.has_piece = np.zeros(len(fids), bool)
        features = len(fids)
        self.feature_role = np.full(features, -1, np.int8)  # tile/feature_roles: a stream where none is given
        self.feature_verdict = (np.full(features, -1), np.zeros(features, np.int64), np.zeros(features, bool),
                                np.full(features, "not in the run (not a line, or dropped)", dtype=object),
                                np.zeros(features, bool))
        self.left_out = left_out or {}
        for row, why in self.left_out.items():
            self.feature_verdict[3][row] = why
        self.tables, self.climbs, self.dropped, self.mismatch_xy = [], [], {}, {}
        self.joined = {}  # per tile, the ends it joined in a crowded cell (rows, fids)
        self.checks = {}  # per tile, the network checks of the lines as given in its square
        self.bands = {}  # per tile: its embankment bands, joined at the tiles' edges once all are in
        self.polylines = 0
        self.lines_read = {}  # the last tiles' lines read from their folders (area/port_graph)
        self.units = []  # the closed sets some tile got nothing of, its lines in its folder: (groups, aliases, near)
        self.placed = {}  # per tile whose layers were given: what the next check's record keeps of it
        self.batch_stats = []
        self.verdict_seconds = 0.0

    # What comes from the tiles and the batches.

    def arrived(self, k, result):
        """Tile K's result; returns (the batches now ready, the tiles whose layers are ready)."""
        start = time.perf_counter()
        self.status[k] = result.get("status") or "failed"
        self.keys[k] = result.get("key") or ""
        self.contents[k] = result.get("planned_key") or ""
        if not result.get("reused"):
            self.verdict_seconds += result.get("verdict_seconds") or 0.0
        g = result.get("graph")
        result["graph"] = None
        touched = self.joins.tile_done(k)
        if g is not None and (g.get("q_lines") or ("p_group" in g and len(g["feature"]))):
            touched |= self._add_tile(k, g)
        ready_batches, ready_layers = [], []
        closed = self.joins.close(touched)
        if closed is not None and self._settles(*closed):
            groups, reached = self.later, sorted(self.later_reached)
            self.later, self.later_reached = {}, set()
            self._close({k: np.sort(np.concatenate(groups[k])) for k in sorted(groups)}, reached, ready_batches,
                        ready_layers)
        if self.tile[k] is None and not self.ready.settled[k]:  # no lines: nothing of it waits
            self._settle(k, ready_batches, ready_layers)
        self.ready.look_again(ready_batches)
        self.seconds += time.perf_counter() - start
        return ready_batches, ready_layers

    def _add_tile(self, k, g):
        from ..verdict.part_verdict import no_decision, read_form
        from . import port_graph

        port = port_graph.port_graph_of(g)
        own = read_form({key[2:]: g.pop(key) for key in [key for key in g if key.startswith("v_")]}) or no_decision()
        n, groups = port["lines"], len(port["crossing"])
        lines = {"crossing": port["crossing"], "port_group": port["port_group"], "port_xy": port["port_xy"],
                 "pairs": port["pairs"], "own": own, "group_part": np.full(groups, -1), "units": [], "records": [],
                 "held_rows": port["rows"], "lines": n, "aliases": np.asarray(g["aliases"], float).reshape(-1, 4)}
        # A tile given again as its last run left it, whose layers that run's record keeps: its lines
        # stay in its folder while each of its parts is as that run placed it (area/kept_parts).
        kept = self.kept_entry(k) if "feature" not in g else None
        if kept is not None:
            lines.update(light=True, kept=kept)
        else:
            self._with_lines(k, lines, g if "feature" in g else self._lines_of(k))
        self.tile[k] = lines
        self.polylines += n
        self.has_piece[port["rows"]] = True
        self.feature_role[port["rows"]] = port["roles"]
        bands = {key[2:]: g.pop(key) for key in [key for key in g if key.startswith("b_")]}
        if bands and len(bands["length"]):
            self.bands[k] = bands
        dropped = np.asarray(g.get("dropped", np.zeros((0, 4))), float).reshape(-1, 4)
        if len(dropped):
            self.dropped[k] = dropped
        if len(g.get("joins", ())):
            self.joined[k] = (g["joins"], g["join_fids"])
        if len(g.get("c_kind", ())):
            self.checks[k] = {name[2:]: g[name] for name in g if name.startswith("c_")}
        self.open_groups[k] = groups
        self.ready.tile_lines(k, port["cut"], port["cut_xy"], lines["aliases"])
        return self.joins.add_tile(k, groups, lines["port_group"], port["port_xy"], lines["aliases"], port["pairs"])

    @staticmethod
    def _with_lines(k, state, g):
        """Tile state STATE given the lines of G (what the nodes of its parts and its layers need)."""
        n = len(g["feature"])
        state["group"] = np.asarray(g["p_group"]).astype(np.int32)
        state["part"] = np.zeros(n, np.int32)
        for name in ("feature", "source_fid", "ends", "at_cut", "edge", "against", "along", "flat", "key", "m_down"):
            state[name] = g[name]
        for name, kind, blank in LINE_FIELDS:
            state[name] = np.full(n, blank, kind)
        for name, kind in END_FIELDS:
            state[name] = np.zeros(2 * n, kind)
        state["nodes"], state["rows"], state["light"] = [], [], False

    def kept_entry(self, k):
        """The last check's record of tile K's layers when they may stay as they are (set by the
        overlap once the layout is known); None: its parts are all placed again."""
        return None

    def _settles(self, groups, reached):
        """A closed set kept for later; whether it closes a tile's last groups."""
        self.later_reached.update(reached)
        last = False
        for k, mine in groups.items():
            self.later.setdefault(k, []).append(mine)
            self.open_groups[k] -= len(mine)
            last |= not self.open_groups[k]
        return last

    def _close(self, groups, reached, ready_batches, ready_layers):
        """Sets of groups that nothing still running reaches, taken together (GROUPS: per tile its
        groups among them; REACHED: the tiles they reached): their parts (those across tiles put
        in their batch), nodes and parts along features, as over the whole area."""
        comp = sorted(groups)
        aliases = np.concatenate([self.tile[w]["aliases"] for w in reached if self.tile[w] is not None] +
                                 [np.zeros((0, 4))])
        parts_of, alone = set_parts(self.tile, comp, groups, aliases)
        base = len(self.part_alone)
        self.part_alone += alone.tolist()
        home = np.full(len(alone), np.iinfo(np.int64).max)
        for k, p in zip(comp, parts_of):
            self.tile[k]["group_part"][groups[k]] = p + base
            np.minimum.at(home, p, k)
        self.part_home += home.tolist()
        for k, p in zip(comp, parts_of):
            for j, part in zip(groups[k].tolist(), (p + base).tolist()):
                if not self.part_alone[part]:
                    self.ready.join(self.part_home[part], k, j)
        # Whether the check has a tile beyond an edge: the tiles around, all done by now.
        held = set(comp)
        near = [self.tiles[k] for k in comp] + [self.tiles[w] for w in reached
                                                if w not in held and self.status[w] != "empty"]
        self._place(comp, groups, aliases, near)
        for k in comp:
            if not self.open_groups[k]:
                self._settle(k, ready_batches, ready_layers)

    def _place(self, comp, groups, aliases, near):
        """The nodes, parts along features and owners of a closed set's lines, into the states of
        its tiles with lines. A tile's share needs only the lines of the tiles around it and of
        those that read its features: only they are read of the tiles whose lines stay in their
        folders. Those tiles get nothing: the set is kept, placed again for one of them should its
        layers be written (layer_numbers)."""
        full = [k for k in comp if not self.tile[k]["light"]]
        light = [k for k in comp if self.tile[k]["light"]]
        if full:
            need = set(full).union(*[self._neighbours(k) for k in full])
            self._nodes(comp, {k: groups[k] if k in need else groups[k][:0] for k in comp}, aliases, near, set(full))
        for k in light:
            self.tile[k]["units"].append(len(self.units))
        if light:
            self.units.append((groups, aliases, near))

    def _neighbours(self, k):
        """The tiles whose lines tile K's share of the nodes and features reads: those around it
        and those that read one of its features."""
        t = self.tile[k]
        if "neighbours" not in t:
            t["neighbours"] = set(self.joins.around(k)) | self.joins.readers(t["held_rows"])
        return t["neighbours"]

    def _placed_from(self, k):
        """A digest of what tile K's share of the nodes and features is placed from: the results
        and statuses of the tiles whose lines it reads (those around it hold the dropped pieces'
        crossings on its edges too)."""
        import hashlib

        near = set(self._neighbours(k)) | {k}
        # Their order in the plan too: a node on an edge between two of them is the first's.
        text = repr([(w, self.tiles[w].name, self.keys[w], self.contents[w], self.status[w]) for w in sorted(near)])
        return hashlib.blake2b(text.encode(), digest_size=12).hexdigest()

    def _verdict_of(self, k, t):
        """A digest of tile K's lines' verdict (state T's fields) and of its features'."""
        import hashlib

        h = hashlib.blake2b(digest_size=12)
        for name, _, _ in LINE_FIELDS:
            h.update(np.ascontiguousarray(t[name]).tobytes())
        for name, _ in END_FIELDS:
            h.update(np.ascontiguousarray(t[name]).tobytes())
        rows = self.tile[k]["held_rows"]
        for column in self.feature_verdict:
            h.update(repr(column[rows].tolist()).encode())
        h.update(np.ascontiguousarray(self.feature_role[rows]).tobytes())
        return h.hexdigest()

    def _read_lines(self, k):
        """Tile K's lines read from its folder (its layers are written anew): the sets it was in
        placed again for it alone, the verdicts kept for it put into its lines."""
        t = self.tile[k]
        self._with_lines(k, t, self._lines_of(k))
        need = self._neighbours(k) | {k}
        for n in t["units"]:
            groups, aliases, near = self.units[n]
            comp = sorted(groups)
            self._nodes(comp, {w: groups[w] if w in need else groups[w][:0] for w in comp}, aliases, near, {k})
        for mine in t["records"]:
            self._into_lines(t, mine)
        t["units"], t["records"] = [], []

    def _nodes(self, comp, groups, aliases, near, into):
        """set_nodes() over GROUPS (per tile of COMP: NEAR's first tiles), into the states of the
        tiles of INTO; the others' lines are read from their folders for the while."""
        # The tiles with none of these groups are left out, their squares still among those near.
        some = [k for k in comp if len(groups[k])]
        near = [self.tiles[k] for k in some] + [self.tiles[k] for k in comp if not len(groups[k])] + near[len(comp):]
        states = {}
        for k in some:
            t = self.tile[k]
            if k in into:
                states[k] = t
            else:
                states[k] = {"crossing": np.zeros(t["groups"]) if "groups" in t else t["crossing"]}
                self._with_lines(k, states[k], self._lines_of(k))
        set_nodes(states, some, groups, aliases, near)

    def _lines_of(self, k):
        """Tile K's lines from its folder, the last few read kept: the sets around a tile read
        the same tiles."""
        from . import port_graph

        lines = self.lines_read.pop(k, None)
        if lines is None:
            lines = port_graph.lines_of(self.folder_of(self.tiles[k]))
            if len(self.lines_read) >= LINES_KEPT:
                self.lines_read.pop(next(iter(self.lines_read)))
        self.lines_read[k] = lines
        return lines

    def _settle(self, k, ready_batches, ready_layers):
        """Tile K's groups all closed: the parts it holds alone from its own task, unless a
        feature joins one of them to another tile's (then all of its parts go to batches)."""
        t = self.tile[k]
        if t is not None:
            inner = np.flatnonzero(~np.asarray(t["crossing"], bool))
            parts = t["group_part"][inner]
            if all(self.part_alone[p] for p in parts.tolist()):
                own = t["own"]
                own["tile"] = np.full(len(own["line"]), k, np.int32)
                self._apply(own)
            else:
                for j, p in zip(inner.tolist(), parts.tolist()):
                    if self.part_alone[p]:
                        self.part_home[p] = k
                        self.ready.join(k, k, j)
            t["own"] = None
        self.ready.settle(k, ready_batches, ready_layers)

    def batch_decided(self, spec, decided):
        """A batch's verdict (what decide_parts() gave); returns the tiles whose layers are ready."""
        start = time.perf_counter()
        record = dict(decided["record"])
        members = np.array([t["index"] for t in spec["tiles"]], np.int64)
        given = np.unique(record["tile"])
        # A record kept by an earlier check numbers its tiles as that check did, in the same order.
        if len(given) == len(members):
            record["tile"] = members[np.searchsorted(given, record["tile"])]
        self._apply(record)
        self.batch_stats.append((bool(decided["again"]), float(decided["seconds"])))
        ready = self.ready.batch_decided(spec["path"], members.tolist())
        self.seconds += time.perf_counter() - start
        return ready

    def _apply(self, record):
        """A record's verdict into its tiles' lines, its features and the findings."""
        from ..verdict.part_verdict import FEATURE_FIELDS

        tile = np.asarray(record["tile"], np.int64)
        for k in np.unique(tile).tolist():
            t = self.tile[k]
            sel = tile == k
            both = np.repeat(sel, 2)
            mine = {"line": np.asarray(record["line"], np.int64)[sel],
                    **{name: record[name][sel] for name, _, _ in LINE_FIELDS},
                    **{name: record[name][both] for name, _ in END_FIELDS}}
            if t.get("light"):  # kept for it while it may still read its lines
                t["records"].append(mine)
            else:
                self._into_lines(t, mine)
        rows = np.asarray(record["f_row"], np.int64)
        for name, column in zip(FEATURE_FIELDS[1:], self.feature_verdict):
            column[rows] = record[name]
        self.tables.append({key: record[f"found_{key}"] for key in fnd.FIELDS})
        self.climbs.append({key: record[f"climbs_{key}"] for key in fnd.FIELDS})

    @staticmethod
    def _into_lines(t, mine):
        """A record's verdict of tile state T's lines (MINE: their indices, lines' and ends' fields)."""
        line = mine["line"]
        for name, _, _ in LINE_FIELDS:
            t[name][line] = mine[name]
        ends = np.stack([2 * line, 2 * line + 1], axis=1).ravel()
        for name, _ in END_FIELDS:
            t[name][ends] = mine[name]

    def layer_numbers(self, k):
        """What tile K's layer writer gets of the area step (area/layer_numbers); the tile's lines
        let go of here."""
        t = self.tile[k]
        spec = self._numbers(k, t)
        # A later closed set's nodes may still follow its aliases, or place a part of it again.
        self.tile[k] = {"aliases": t["aliases"], "groups": len(t["crossing"])}
        self.ready.layers_given(k)
        return spec

    def _numbers(self, k, t):
        """Tile K's layer numbers from its state T; None for a tile whose lines stayed in its
        folder and whose share and verdict are those its last check's record has."""
        placed = self._placed_from(k)
        if t["light"]:
            lines = {name: np.full(t["lines"], blank, kind) for name, kind, blank in LINE_FIELDS}
            lines.update({name: np.zeros(2 * t["lines"], kind) for name, kind in END_FIELDS})
            for mine in t["records"]:
                self._into_lines(lines, mine)
            verdict = self._verdict_of(k, lines)
            kept = t["kept"]
            if [kept.get("placed"), kept.get("verdict")] == [placed, verdict]:
                # As the last check left them: its numbers would be those its record has.
                self.mismatch_xy[k] = np.asarray(kept["mismatch"], float).reshape(-1, 2)
                self.placed[k] = {k2: kept[k2] for k2 in ("placed", "verdict", "mismatch")}
                return None
            self._read_lines(k)
        self.placed[k] = {"placed": placed, "verdict": self._verdict_of(k, t)}
        spec, self.mismatch_xy[k] = layer_numbers(t, f"{self.keys[k]}+{self.contents[k]}", self.fids,
                                                  self.feature_verdict, self.feature_role)
        self.placed[k]["mismatch"] = np.asarray(self.mismatch_xy[k], float).reshape(-1, 2).tolist()
        return spec

    def kept_record(self, k):
        """What the next check's record keeps of tile K beside its layers: digests of what its
        share of the nodes and features was placed from and of its verdict, its mismatch nodes."""
        return self.placed.get(k, {})

    def with_lines(self, k):
        return self.tile[k] is not None and "crossing" in self.tile[k]

    def everything_settled(self):
        return all(self.ready.settled)

    def area(self, waited):
        """What the rest of the check needs of the area step, once every batch is decided: the
        findings (the tiles' embankment bands joined at their edges, with the parts' climbs over them), every feature's verdict, the
        features no tile holds, the mismatch nodes."""
        from ...analysis.flow_analysis import findings_over

        start = time.perf_counter()
        message = self.feature_verdict[3]
        for row, why in self.left_out.items():
            message[row] = why
        fids = self.fids
        stats = {"shared": len(self.batch_stats), "again": sum(a for a, _ in self.batch_stats), "waited": waited,
                 "seconds": sum(s for _, s in self.batch_stats) + self.verdict_seconds}
        part_verdict.forget_others(self.parts_folder, self.ready.paths)
        if not self.polylines:  # no tile ran: every feature is written by the calling process
            nothing = np.zeros(len(fids))
            message = np.full(len(fids), "", dtype=object)
            for row, why in self.left_out.items():
                message[row] = why
            g = {"empty": True, "polylines": 0, "findings": fnd.combine([]), "orphans": np.arange(len(fids)),
                 "feature_role": self.feature_role,
                 "fids": fids, "feature_verdict": (np.full(len(fids), -1), nothing.astype(np.int64),
                                                   nothing.astype(bool), message, nothing.astype(bool)),
                 "node_mismatch_xy": np.zeros((0, 2)), "parts": stats}
            return g
        tables = list(self.tables)
        if self.dropped:
            dropped = np.concatenate([self.dropped[k] for k in sorted(self.dropped)])
            tables += fnd.dropped_findings(dropped[:, :2], dropped[:, 3].astype(np.int64), dropped[:, 2])
        for k in sorted(self.joined):
            tables += fnd.join_findings(*self.joined[k], self.snap)
        tables.append(network_checks.joined_tables([self.checks[k] for k in sorted(self.checks)]))
        found = findings_over(network_checks.one_per_fault(tables), self.climbs,
                              [self.bands[k] for k in sorted(self.bands)])
        found["role"] = finding_roles(found["source_fid"], fids, self.feature_role)
        self.tables = self.climbs = self.bands = None
        marked = [self.mismatch_xy[k] for k in sorted(self.mismatch_xy)]
        g = {"empty": False, "polylines": self.polylines, "findings": found, "fids": fids,
             "feature_role": self.feature_role,
             "feature_verdict": self.feature_verdict, "orphans": np.flatnonzero(~self.has_piece),
             "node_mismatch_xy": np.concatenate(marked) if marked else np.zeros((0, 2)), "parts": stats}
        self.seconds += time.perf_counter() - start
        return g


def finding_roles(source_fid, fids, feature_role):
    """Per finding the role of its feature (tile/feature_roles), None where it names none."""
    from ...tile.feature_roles import ROLES

    names = np.array(list(ROLES) + [None], dtype=object)
    order = np.argsort(fids, kind="stable")
    fid = np.nan_to_num(np.asarray(source_fid, float), nan=-1).astype(np.int64)
    at = np.clip(np.searchsorted(fids[order], fid), 0, max(len(fids) - 1, 0))
    found = (len(fids) > 0) & (fids[order][at] == fid) if len(fids) else np.zeros(len(fid), bool)
    role = np.where(found, feature_role[order][at] if len(fids) else -1, -1)
    return names[role]

