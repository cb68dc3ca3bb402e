"""The tiles' parts as the last check left them, so that a re-run sends no task for a tile whose
layers are unchanged and updates network.gpkg only where they changed. DIR/tiles/layers.npz
holds, per tile: its part's key, the pixels of its thumbnails, what its writer gave for the
overview (thumbnails, arrows, counts, extent), the stamp of its layers.json, and in the single
layout its rows in network.gpkg (the ids and the extent of each layer's rows), beside the
digests of the network.gpkg it describes. It is put in place with the check's results."""

import json
import os

import numpy as np

from ..planning.outputs import NETWORK, WRITTEN
from ..writing.parts import LAYERS_RECORD, spec_key

RECORD = os.path.join("tiles", "layers.npz")
STAGED = os.path.join("tiles", "layers.next.part.npz")
# The record's form: a record of another form is not trusted.
FORM = 1
RANGES = ("polylines", "nodes", "mismatches")  # each tile's rows hold consecutive ids in these


def stamp(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return [st.st_size, st.st_mtime_ns]


def written_digests(out):
    try:
        with open(os.path.join(out, WRITTEN)) as fh:
            return json.load(fh)["digests"]
    except (OSError, ValueError, KeyError, TypeError):
        return None


def read(out, crs, lines, layer):
    """The last check's record, when it is of this form and of the same lines, layer and CRS."""
    try:
        with np.load(os.path.join(out, RECORD), allow_pickle=False) as a:
            meta = json.loads(str(a["meta"]))
            fids = a["feature_fids"]
    except (OSError, ValueError, KeyError):
        return None
    if meta.get("form") != FORM or [meta.get("crs"), meta.get("lines"), meta.get("layer")] != [crs, lines, layer]:
        return None
    meta["feature_fids"] = fids
    return meta


def size_of(spec):
    return [int(spec.get("thumbnail_size", 0)), int(spec.get("arrows", 0)), int(spec.get("block_thumbnail_size", 0))]


def light(d):
    """What a writer gave, as the record keeps it (no envelopes: the rows are in network.gpkg)."""
    extent = d.get("extent")
    return {"thumbnail": d.get("thumbnail"), "block_thumbnail": d.get("block_thumbnail"), "key": d["key"],
            "arrows": np.asarray(d["arrows"], np.float64).reshape(-1, 5).tolist(),
            "counts": [int(c) for c in d["counts"]], "extent": None if extent is None else np.asarray(extent).tolist()}


def heavy(entry):
    d = dict(entry["drawn"])
    d.update(arrows=np.asarray(d["arrows"], np.float64).reshape(-1, 5), counts=tuple(d["counts"]), extents=None,
             rewritten=False, extent=None if d["extent"] is None else np.asarray(d["extent"], np.float64))
    return d


def union(extents):
    e = [x for x in extents if x is not None]
    if not e:
        return None
    e = np.asarray(e, np.float64)
    return [float(e[:, 0].min()), float(e[:, 1].max()), float(e[:, 2].min()), float(e[:, 3].max())]


class KeptParts:
    """The last check's record and this check's: which tiles need no layers task, and, in the
    single layout, whether network.gpkg there can be updated in place (the record belongs to it
    and nothing but the findings' review was edited since)."""

    def __init__(self, out, crs, lines, layer, layout):
        self.out, self.crs, self.lines, self.layer, self.layout = out, crs, lines, layer, layout
        self.old = read(out, crs, lines, layer)
        self.network = os.path.join(out, NETWORK)
        self.changed = None  # what the user edited in network.gpkg, once told
        self.told = False
        self.entries = {}
        self.orphans = None
        self.updated = None  # (tiles written again, tiles) when network.gpkg was updated in place

    def edits(self):
        """kept_edits.edits() of network.gpkg, told once for the check."""
        if not self.told:
            from ...output import kept_edits

            self.changed = kept_edits.edits(self.network, os.path.join(self.out, WRITTEN))
            self.told = True
        return self.changed

    def updatable(self):
        """network.gpkg there holds the rows the record says, and may be updated in place."""
        if self.layout != "single" or self.old is None or not os.path.exists(self.network):
            return False
        if self.old.get("written") is None or self.old["written"] != written_digests(self.out):
            return False
        return self.edits() is None

    def reused(self, specs):
        """{n: what the writer of SPECS[n] gave last time} of the specs whose part, thumbnails and
        arrows are those the record holds, their folders as it left them."""
        out = {}
        for n, spec in enumerate(specs):
            entry = self.kept_entry(spec, needs_parts=False)
            if entry is not None and entry["key"] == spec_key(spec):
                out[n] = heavy(entry)
        return out

    def kept_entry(self, spec, needs_parts=True):
        """The record's entry of SPEC's tile (its frame, area/pipeline) when its thumbnails and
        arrows are those the record holds and its folder is as it left it (and, NEEDS_PARTS, the
        record knows what its numbers were placed from): its layers stay if its numbers are the
        same."""
        if self.old is None or (self.layout == "single" and not self.updatable()):
            return None
        entry = self.old["tiles"].get(spec["name"])
        if entry is None or entry["sizes"] != size_of(spec) or (self.layout == "single") != ("rows" in entry):
            return None
        if needs_parts and "placed" not in entry:
            return None
        if entry["stamp"] is None or entry["stamp"] != stamp(os.path.join(spec["folder"], LAYERS_RECORD)):
            return None
        pictures = [entry["drawn"].get(k) for k in ("thumbnail", "block_thumbnail")]
        return entry if all(p is None or os.path.exists(p) for p in pictures) else None

    def kept_drawn(self, spec):
        """What the writer of SPEC's tile gave last time, its layers kept (kept_entry() said so)."""
        entry = self.kept_entry(spec)
        if entry is None:
            raise RuntimeError(f"the layers of the tile {spec['name']} are no longer as the last check left them")
        return heavy(entry)

    def note(self, specs, drawn, placed=None):
        """This check's entries, from its specs and what their writers gave (or the record gave);
        PLACED: per spec its parts' digests and mismatch nodes (area/closing)."""
        old = (self.old or {}).get("tiles", {})
        for n, (spec, d) in enumerate(zip(specs, drawn)):
            entry = {"key": d["key"], "sizes": size_of(spec), "drawn": light(d),
                     "stamp": stamp(os.path.join(spec["folder"], LAYERS_RECORD))}
            if placed is not None:
                entry.update(placed[n])
            if d.get("extents") is not None:
                entry["extent"] = {t: d["extents"][t] for t in ("polylines", "features", "nodes", "mismatches")}
            elif spec["name"] in old and not d.get("rewritten", True):
                entry["extent"] = old[spec["name"]].get("extent")
            self.entries[spec["name"]] = entry

    def old_rows(self, name):
        """The rows of the tile NAME in network.gpkg as the record has them: {layer: (first id,
        count)} and its features' ids; None for a tile it does not hold."""
        entry = (self.old or {}).get("tiles", {}).get(name)
        if entry is None or "rows" not in entry:
            return None
        a, n = entry["features"]
        return {t: tuple(entry["rows"][t]) for t in RANGES}, self.old["feature_fids"][a:a + n]

    def old_orphans(self):
        if self.old is None or self.old.get("orphans") is None:
            return np.zeros(0, np.int64)
        a, n = self.old["orphans"]["features"]
        return self.old["feature_fids"][a:a + n]

    def placed(self, name, rows, fids, extent=None):
        """The rows of tile NAME (None: the features no tile holds) as network.gpkg now holds them."""
        entry = self.entries.setdefault(name, {}) if name is not None else {}
        entry["rows"] = {t: [int(v) for v in rows.get(t, (0, 0))] for t in RANGES}
        entry["feature_ids"] = np.asarray(fids, np.int64)
        if extent is not None:
            entry["extent"] = extent
        if name is None:
            self.orphans = entry

    def extent(self, table):
        """The extent (minx, maxx, miny, maxy) of TABLE's rows over every tile and the features no
        tile holds; None when no entry knows it."""
        entries = list(self.entries.values()) + ([self.orphans] if self.orphans else [])
        return union([(e.get("extent") or {}).get(table) for e in entries])

    def write(self, path, digests=None):
        fids, meta_tiles = [], {}
        at = 0
        for name, entry in self.entries.items():
            e = {k: v for k, v in entry.items() if k != "feature_ids"}
            if "feature_ids" in entry:
                n = len(entry["feature_ids"])
                fids.append(entry["feature_ids"])
                e["features"] = [at, n]
                at += n
            elif "rows" in e:
                del e["rows"]
            meta_tiles[name] = e
        orphans = None
        if self.orphans is not None:
            n = len(self.orphans["feature_ids"])
            fids.append(self.orphans["feature_ids"])
            orphans = {"features": [at, n], "extent": self.orphans.get("extent")}
        meta = {"form": FORM, "crs": self.crs, "lines": self.lines, "layer": self.layer, "written": digests,
                "tiles": meta_tiles, "orphans": orphans}
        with open(path, "wb") as fh:
            np.savez(fh, meta=np.array(json.dumps(meta)),
                     feature_fids=np.concatenate(fids) if fids else np.zeros(0, np.int64))

    def stage(self):
        """The record of network.gpkg as just written (its digests, from the check's own record)."""
        self.write(os.path.join(self.out, STAGED), written_digests(self.out))

    def put_in_place(self):
        """With the check's results: the staged record of network.gpkg, or in the blocks layout
        the tiles' entries alone."""
        staged, path = os.path.join(self.out, STAGED), os.path.join(self.out, RECORD)
        if self.layout == "single" and os.path.exists(staged):
            os.replace(staged, path)
            return
        for entry in self.entries.values():
            entry.pop("rows", None)
            entry.pop("feature_ids", None)
        self.orphans = None
        self.write(staged)
        os.replace(staged, path)
