"""The area step as the tiles' results come, in the calling process: the connected parts of the
network closed while other tiles still run, so that their verdict and the tiles' layers go to the
workers early. A part is closed when every tile it may reach is done (a failed or empty tile
counts as done; a square with no tile is an outlet): the tiles around each tile it holds lines
in, those around where its ends may meet another tile's, and those that read one of its
features. Over-joining is safe for that wait: the groups are joined at every position their
ports and the dropped pieces' crossings name, and by every feature several tiles read; once such
a set is closed, its parts, nodes and parts along features are found exactly as over the whole
area (area/step, area/part_labels). A tile is settled when all its groups are closed; a batch of
parts (a block of BLOCK x BLOCK tiles) goes to a worker once its block's tiles and its members
are settled; a tile's layers once every batch holding its lines is decided. Tiles are numbered
in the plan's order, that of the area."""

import os
import time
import types

import numpy as np

from ..analysis import findings as fnd
from ..analysis.network_direction import NONE
from ..analysis.run_rule import Directions
from ..output.report_layers import evidence_fields
from ..tile.frame import SIZE
from . import part_labels, part_verdict
from .joining import Joins
from .parts import sparse_text

LINE_FIELDS = (("forward", bool, False), ("decided", bool, False), ("in_loop", bool, False), ("basis", np.int64, NONE),
               ("fit_drop", float, np.nan), ("rise_forward", float, np.nan), ("rise_backward", float, np.nan),
               ("profile", np.int8, -1))
END_FIELDS = (("node_kind", np.int64), ("node_inflow", np.int64), ("node_outflow", np.int64))


def block_of(tile, across):
    """The name of the block of ACROSS x ACROSS tiles that holds TILE: its corner in km."""
    return f"{int(tile.west // SIZE) // across * across}_{int(tile.north // SIZE) // across * across}"


class AreaClosing:
    """The area's parts as its tiles' results come. TILES: as planned; FIDS: every feature row's
    id; FOLDER_OF(tile), PARTS_FOLDER, SNAP: what the batches of parts are decided from."""

    def __init__(self, tiles, fids, folder_of, parts_folder, snap, left_out=None, across=None):
        from .step import BLOCK

        self.tiles, self.fids, self.folder_of, self.parts_folder, self.snap = tiles, fids, folder_of, parts_folder, snap
        self.across = across or BLOCK
        n = len(tiles)
        self.status = [None] * n
        self.keys = [""] * n
        # Per tile: its features' rows as planned (their fields too), which its layers carry.
        self.contents = [""] * n
        self.seconds = 0.0  # the caller's own time in the area step
        self.joins = Joins(tiles)
        # The blocks' tiles not yet settled.
        self.block = [block_of(t, self.across) for t in tiles]
        self.unsettled_in = {}
        for b in self.block:
            self.unsettled_in[b] = self.unsettled_in.get(b, 0) + 1
        self.alias = {}  # a dropped piece's crossing -> (its tile, the position it stands for), the area's last
        self.held_batches = set()  # batches whose members' moved ends some running tile may still move
        self.tile = [None] * n  # per tile with lines: what its layers and batches need, until written
        self.settled = [False] * n
        self.open_groups = [0] * n
        self.batches = {}  # block -> {tile: [groups]}
        self.in_batches = [set() for _ in range(n)]
        self.sent, self.decided = set(), set()
        self.part_alone, self.part_home = [], []
        self.has_piece = np.zeros(len(fids), bool)
        features = len(fids)
        self.feature_verdict = (np.full(features, -1), np.zeros(features, np.int64), np.zeros(features, bool),
                                np.full(features, "not in the run (not a line, or dropped)", dtype=object),
                                np.zeros(features, bool))
        self.left_out = left_out or {}
        for row, why in self.left_out.items():
            self.feature_verdict[3][row] = why
        self.tables, self.climbs, self.dropped, self.mismatch_xy = [], [], {}, {}
        self.polylines = 0
        self.batch_paths, self.batch_stats = [], []
        self.verdict_seconds = 0.0

    def _moved(self, k):
        """Tile K's cut ends that dropped pieces' crossings move (as the area's nodes place them:
        from crossing to what it stands for, a few steps), and where; None while a tile that
        still runs may move one further."""
        t = self.tile[k]
        if t.get("moved") is not None:
            return t["moved"]
        cut = np.flatnonzero(np.asarray(t["at_cut"], bool).ravel())
        starts = np.round(np.asarray(t["ends"], float).reshape(-1, 2)[cut], 6)
        if self.joins.running_by(starts).any():
            return None
        at, to = [], []
        for e, start in zip(cut.tolist(), starts.tolist()):
            p = origin = (start[0], start[1])
            if p not in self.alias:
                continue
            seen = 0
            while True:
                if 0 < seen < 8 and self.joins.running_by([p]).any():
                    return None
                step = self.alias.get(p)
                if step is None or seen >= 8:
                    break
                p, seen = step[1], seen + 1
            if p != origin:
                at.append(e)
                to.append(p)
        t["moved"] = (np.array(at, np.int64), np.array(to, float).reshape(-1, 2))
        return t["moved"]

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
        if g is not None and len(g["feature"]) and "p_group" in g:
            touched |= self._add_tile(k, g)
        ready_batches, ready_layers = [], []
        closed = self.joins.close(touched)
        if closed is not None:
            self._close(*closed, ready_batches, ready_layers)
        if self.tile[k] is None and not self.settled[k]:  # no lines: nothing of it waits
            self._settle(k, ready_batches, ready_layers)
        for name in sorted(self.held_batches):
            self._batch_if_ready(name, ready_batches)
        self.seconds += time.perf_counter() - start
        return ready_batches, ready_layers

    def _add_tile(self, k, g):
        from .part_verdict import no_decision, read_form

        group = g.pop("p_group").astype(np.int64)
        crossing = g.pop("p_crossing")
        ports = g.pop("p_ports")
        port_xy = g.pop("p_port_xy")
        # Each (feature row, group) once, in that order.
        span = int(group.max(initial=0)) + 1
        key = np.unique(np.asarray(g["feature"], np.int64) * span + group)
        pairs = np.column_stack([key // span, key % span])
        own = read_form({key[2:]: g.pop(key) for key in [key for key in g if key.startswith("v_")]}) or no_decision()
        n = len(g["feature"])
        groups = len(crossing)
        lines = {"group": group, "crossing": crossing, "port_group": group[ports // 2], "port_xy": port_xy,
                 "pairs": pairs, "own": own, "part": np.zeros(n, np.int64), "group_part": np.full(groups, -1),
                 "nodes": [], "moved": None, "rows": [], "aliases": np.asarray(g["aliases"], float).reshape(-1, 4)}
        for name in ("feature", "source_fid", "ends", "at_cut", "edge", "against", "along", "flat", "key", "m_down"):
            lines[name] = g[name]
        for name, kind, blank in LINE_FIELDS:
            lines[name] = np.full(n, blank, kind)
        for name, kind in END_FIELDS:
            lines[name] = np.zeros(2 * n, kind)
        self.tile[k] = lines
        self.polylines += n
        self.has_piece[np.asarray(g["feature"], np.int64)] = True
        dropped = np.asarray(g.get("dropped", np.zeros((0, 4))), float).reshape(-1, 4)
        if len(dropped):
            self.dropped[k] = dropped
        self.open_groups[k] = groups
        for cx, cy, tx, ty in lines["aliases"].tolist():
            crossing = (round(cx, 6), round(cy, 6))
            if self.alias.get(crossing, (-1,))[0] <= k:
                self.alias[crossing] = (k, (round(tx, 6), round(ty, 6)))
        return self.joins.add_tile(k, groups, lines["port_group"], port_xy, lines["aliases"], pairs)

    def _close(self, groups, reached, ready_batches, ready_layers):
        """Sets of groups that nothing still running reaches, taken together (GROUPS: per tile its
        groups among them; REACHED: the tiles they reached): their parts, nodes and parts along
        features, as over the whole area."""
        comp = sorted(groups)
        aliases = np.concatenate([self.tile[w]["aliases"] for w in reached if self.tile[w] is not None] +
                                 [np.zeros((0, 4))])
        self._parts(comp, groups, aliases)
        self._nodes(comp, groups, aliases, reached)
        for k in comp:
            self.open_groups[k] -= len(groups[k])
            if not self.open_groups[k]:
                self._settle(k, ready_batches, ready_layers)

    def _parts(self, comp, groups, aliases):
        """The exact parts among the groups of a closed set; those across tiles put in their batch."""
        subsets, remaps = [], []
        for k in comp:
            t, mine = self.tile[k], groups[k]
            remap = np.full(len(t["crossing"]), -1)
            remap[mine] = np.arange(len(mine))
            remaps.append(remap)
            keep = remap[t["port_group"]] >= 0
            held = remap[t["pairs"][:, 1]] >= 0
            subsets.append((len(mine), t["crossing"][mine], remap[t["port_group"][keep]], t["port_xy"][keep],
                            np.column_stack([t["pairs"][held, 0], remap[t["pairs"][held, 1]]])))
        parts_of, alone = part_labels.area_parts_of(subsets, aliases)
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
                    self._join_batch(part, k, j)

    def _join_batch(self, part, k, j):
        name = self.block[self.part_home[part]]
        self.batches.setdefault(name, {}).setdefault(k, []).append(j)
        self.in_batches[k].add(name)

    def _nodes(self, comp, groups, aliases, reached):
        """The nodes of a closed set's lines (each tile's own, those whose first end it holds), the
        ends a dropped piece's crossing moves, the parts along its features and their owners."""
        from .part_verdict import parts_along
        from .step import area_nodes

        keeps = []
        for k in comp:
            mine = np.zeros(len(self.tile[k]["crossing"]), bool)
            mine[groups[k]] = True
            keeps.append(mine[self.tile[k]["group"]])
        counts = [int(m.sum()) for m in keeps]
        starts = np.r_[0, np.cumsum(counts)]

        def joined(name):
            return np.concatenate([self.tile[k][name][m] for k, m in zip(comp, keeps)])
        sub = {name: joined(name) for name in ("ends", "at_cut", "edge", "against", "along", "flat", "source_fid",
                                                "feature", "key")}
        sub["dirs"] = Directions(sub["against"], sub["along"], sub["flat"])
        sub["aliases"] = aliases
        sub["tile"] = np.repeat(np.arange(len(comp)), counts)
        downs = []
        for k, m, s in zip(comp, keeps, starts):
            down = np.asarray(self.tile[k]["m_down"], np.int64)
            new = np.cumsum(m) - 1
            downs.append(new[down[m[down]]] + s)
        sub["m_down"] = np.concatenate(downs)
        # Whether the check has a tile beyond an edge: the tiles around, all done by now.
        held = set(comp)
        near = [self.tiles[k] for k in comp] + [self.tiles[w] for w in reached
                                                if w not in held and self.status[w] != "empty"]
        nodes = area_nodes(sub, near)
        end_node = nodes["end_node"]
        first_end = np.zeros(len(nodes["kind"]), np.int64)
        first_end[end_node[::-1]] = np.arange(len(end_node))[::-1]
        local_line = np.concatenate([np.flatnonzero(m) for m in keeps])
        local_end = 2 * np.repeat(local_line, 2) + np.tile([0, 1], len(local_line))
        part = parts_along(sub["feature"], sub["key"])
        rows, inverse = np.unique(sub["feature"], return_inverse=True)
        owner = np.full(len(rows), np.iinfo(np.int64).max)
        np.minimum.at(owner, inverse.ravel(), sub["tile"])
        # Per tile of the set: its nodes and its features' rows (those it owns), in order.
        by_tile = np.argsort(nodes["tile"], kind="stable")
        node_cut = np.searchsorted(nodes["tile"][by_tile], np.arange(len(comp) + 1))
        by_owner = np.argsort(owner, kind="stable")
        row_cut = np.searchsorted(owner[by_owner], np.arange(len(comp) + 1))
        for s, k in enumerate(comp):
            t = self.tile[k]
            t["part"][local_line[starts[s]:starts[s + 1]]] = part[starts[s]:starts[s + 1]]
            mine = by_tile[node_cut[s]:node_cut[s + 1]]
            if len(mine):
                t["nodes"].append({"end": local_end[first_end[mine]], "xy": nodes["xy"][mine],
                                   "run_kind": nodes["kind"][mine], "flat": nodes["flat"][mine],
                                   "mismatch_rows": nodes["mismatch_rows"][mine], "message": nodes["message"][mine]})
            t["rows"].append(rows[by_owner[row_cut[s]:row_cut[s + 1]]])

    def _settle(self, k, ready_batches, ready_layers):
        """Tile K's groups all closed: the parts it holds alone from its own task, unless a
        feature joins one of them to another tile's (then all of its parts go to batches)."""
        self.settled[k] = True
        self.unsettled_in[self.block[k]] -= 1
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
                        self._join_batch(p, k, j)
            t["own"] = None
        for name in sorted(self.in_batches[k] | {self.block[k]}):
            self._batch_if_ready(name, ready_batches)
        self._layers_if_ready(k, ready_layers)

    def _batch_if_ready(self, name, ready_batches):
        members = self.batches.get(name)
        if members is None or name in self.sent or self.unsettled_in.get(name, 0):
            return
        if not all(self.status[k] is not None and self._moved(k) is not None for k in members):
            self.held_batches.add(name)
            return
        self.held_batches.discard(name)
        self.sent.add(name)
        spec_tiles = []
        for k in sorted(members):
            tile = self.tiles[k]
            spec_tiles.append({"index": k, "name": tile.name, "folder": self.folder_of(tile), "key": self.keys[k],
                               "groups": sorted(members[k]), "moved": self._moved(k)})
        home = self.tiles[spec_tiles[0]["index"]]
        spec = {"home": self.folder_of(home), "path": os.path.join(self.parts_folder, f"{name}.npz"),
                "snap": self.snap, "tiles": spec_tiles}
        spec["key"] = part_verdict.batch_key(spec)
        self.batch_paths.append(spec["path"])
        ready_batches.append(spec)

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
        self.decided.add(os.path.basename(spec["path"])[:-4])
        ready = []
        for k in members.tolist():
            self._layers_if_ready(k, ready)
        self.seconds += time.perf_counter() - start
        return ready

    def _apply(self, record):
        """A record's verdict into its tiles' lines, its features and the findings."""
        from .part_verdict import FEATURE_FIELDS

        tile = np.asarray(record["tile"], np.int64)
        for k in np.unique(tile).tolist():
            t = self.tile[k]
            sel = tile == k
            line = np.asarray(record["line"], np.int64)[sel]
            for name, _, _ in LINE_FIELDS:
                t[name][line] = record[name][sel]
            ends = np.stack([2 * line, 2 * line + 1], axis=1).ravel()
            both = np.repeat(sel, 2)
            for name, _ in END_FIELDS:
                t[name][ends] = record[name][both]
        rows = np.asarray(record["f_row"], np.int64)
        for name, column in zip(FEATURE_FIELDS[1:], self.feature_verdict):
            column[rows] = record[name]
        self.tables.append({key: record[f"found_{key}"] for key in fnd.FIELDS})
        self.climbs.append({key: record[f"climbs_{key}"] for key in fnd.FIELDS})

    def _layers_if_ready(self, k, ready_layers):
        if not self.with_lines(k) or not self.settled[k] or self.tile[k].get("ready"):
            return
        if all(name in self.decided for name in self.in_batches[k]):
            self.tile[k]["ready"] = True
            ready_layers.append(k)

    def layer_numbers(self, k):
        """What tile K's layer writer gets of the area step (numbers only, texts where there are
        any); the tile's lines let go of here."""
        t = self.tile[k]
        self.tile[k] = {"aliases": t["aliases"]}  # a later closed set's nodes may still follow them
        nodes = t["nodes"]
        cat = {name: np.concatenate([c[name] for c in nodes]) if nodes else np.zeros(0)
               for name in ("end", "run_kind", "flat", "mismatch_rows")}
        xy = np.concatenate([c["xy"] for c in nodes]) if nodes else np.zeros((0, 2))
        message = np.concatenate([c["message"] for c in nodes]) if nodes else np.zeros(0, dtype=object)
        order = np.argsort(cat["end"], kind="stable")
        first = cat["end"][order].astype(np.int64)
        xy, message = xy[order], message[order]
        node_cols = {"kind": t["node_kind"][first].astype(np.int8), "run_kind": cat["run_kind"][order].astype(np.int8),
                     "inflow": t["node_inflow"][first].astype(np.int32),
                     "outflow": t["node_outflow"][first].astype(np.int32),
                     "flat": cat["flat"][order].astype(np.int32),
                     "mismatch_rows": cat["mismatch_rows"][order].astype(np.int32)}
        self.mismatch_xy[k] = xy[node_cols["mismatch_rows"] > 0]
        verdict = types.SimpleNamespace(forward=t["forward"], decided=t["decided"], in_loop=t["in_loop"],
                                        basis=t["basis"])
        table = {name: t[name] for name in ("fit_drop", "rise_forward", "rise_backward", "profile")}
        ev_fields, ev_masks = evidence_fields(verdict, table, Directions(t["against"], t["along"], t["flat"]))
        ev_fields = {**{key: v.astype(np.int8) if v.dtype == np.int32 else v for key, v in ev_fields.items()},
                     "decided_by": t["basis"].astype(np.int8)}
        rows = np.sort(np.concatenate(t["rows"] + [np.zeros(0, np.int64)]).astype(np.int64))
        against, pieces, mixed, f_message, _ = self.feature_verdict
        return {"key": f"{self.keys[k]}+{self.contents[k]}", "part": t["part"].astype(np.int32), "flip": t["decided"] & ~t["forward"],
                "evidence": ev_fields, "evidence_masks": ev_masks, "node_xy": xy, "nodes": node_cols,
                "node_message": sparse_text(message, message != ""),
                "features": {"fid": self.fids[rows], "against": against[rows].astype(np.int8),
                             "pieces": pieces[rows].astype(np.int32), "mixed": mixed[rows],
                             "message": sparse_text(f_message[rows], f_message[rows] != "")}}

    def with_lines(self, k):
        return self.tile[k] is not None and "group" in self.tile[k]

    def everything_settled(self):
        return all(self.settled)

    def area(self, waited):
        """What the rest of the check needs of the area step, once every batch is decided: the
        findings (the embankments over all the parts' climbs), every feature's verdict, the
        features no tile holds, the mismatch nodes."""
        from ..analysis.flow_analysis import findings_over

        start = time.perf_counter()
        message = self.feature_verdict[3]
        for row, why in self.left_out.items():
            message[row] = why
        fids = self.fids
        stats = {"shared": len(self.batch_stats), "again": sum(a for a, _ in self.batch_stats), "waited": waited,
                 "seconds": sum(s for _, s in self.batch_stats) + self.verdict_seconds}
        part_verdict.forget_others(self.parts_folder, self.batch_paths)
        if not self.polylines:  # no tile ran: every feature is written by the calling process
            nothing = np.zeros(len(fids))
            message = np.full(len(fids), "", dtype=object)
            for row, why in self.left_out.items():
                message[row] = why
            g = {"empty": True, "polylines": 0, "findings": fnd.combine([]), "orphans": np.arange(len(fids)),
                 "fids": fids, "feature_verdict": (np.full(len(fids), -1), nothing.astype(np.int64),
                                                   nothing.astype(bool), message, nothing.astype(bool)),
                 "node_mismatch_xy": np.zeros((0, 2)), "parts": stats}
            return g
        tables = list(self.tables)
        if self.dropped:
            dropped = np.concatenate([self.dropped[k] for k in sorted(self.dropped)])
            tables += fnd.dropped_findings(dropped[:, :2], dropped[:, 3].astype(np.int64), dropped[:, 2])
        found = findings_over(tables, self.climbs)
        self.tables = self.climbs = None
        marked = [self.mismatch_xy[k] for k in sorted(self.mismatch_xy)]
        g = {"empty": False, "polylines": self.polylines, "findings": found, "fids": fids,
             "feature_verdict": self.feature_verdict, "orphans": np.flatnonzero(~self.has_piece),
             "node_mismatch_xy": np.concatenate(marked) if marked else np.zeros((0, 2)), "parts": stats}
        self.seconds += time.perf_counter() - start
        return g
