"""The review of a findings layer carried from one check to the next: each finding's status
(open, accepted, fixed, false alarm, withdrawn), note and the columns the reviewer added go to the
same finding of the new check (same kind, a climb and a rim_climb alike, same source feature,
within NEAR metres); a finding that no longer occurs is kept as fixed where the data changed
there, as withdrawn where only the check's options did; a new one starts open, or accepted where
it lies on one of the user's places (--accept: known culverts, roads, dams). Statuses are read as
people type them (any case, spaces or hyphens, the plain synonyms) and written back in their own
spelling; one that cannot be read is kept as typed, and a row that cannot be placed (no point, a
kind that is none of the check's) is kept as it is; both are said."""

import os
import re
import warnings

import numpy as np
import shapely

from ..analysis.findings import FINDING_KINDS
from ..errors import need
from ..gpkg import read_columns

STATUSES = ("open", "accepted", "fixed", "false alarm", "withdrawn")
NEAR = 5.0  # metres: how far a finding may move between checks and stay the same finding
# Kinds that are one finding from one check to the next: a rise out of a closed depression was a
# climb before it had a kind of its own, and a climb's kind follows the ground around it.
SAME_AS = {"rim_climb": "climb"}
# How reviewers type the statuses, by their letters alone (case, spaces, hyphens and dots aside).
SAID_AS = {
    "open": ("open", "opened", "reopen", "reopened", "new", "todo", "unchecked", "notchecked", "unreviewed"),
    "accepted": ("accepted", "accept", "accepts", "acceptable", "ok", "okay", "approved", "approve", "explained"),
    "fixed": ("fixed", "fix", "fixes", "done", "corrected", "resolved", "repaired", "mended"),
    "false alarm": ("falsealarm", "falsealarms", "false", "falsepositive", "fa", "notanerror", "noerror",
                    "noproblem", "notaproblem", "noissue", "notanissue"),
    "withdrawn": ("withdrawn", "withdraw"),
}
READS = {typed: status for status, spellings in SAID_AS.items() for typed in spellings}
# The check's own columns of the findings layer; any other is the reviewer's, carried over.
OWN_COLUMNS = ("kind", "severity", "source_fid", "part", "value", "message", "tile", "status", "note", "rank", "role")
GONE = ("fixed", "withdrawn")  # a finding that no longer occurs


def read_statuses(values):
    """Each row's status in its own spelling; where a value cannot be read, the value as typed.
    Returns (statuses, {typed: rows} of those not read). Empty and NULL are open."""
    values = np.asarray(values, dtype=object)
    texts = np.array(["" if v is None or (isinstance(v, float) and v != v) else str(v) for v in values.tolist()],
                     dtype=object) if len(values) else np.zeros(0, dtype=object)
    distinct, inverse = np.unique(texts.astype(str), return_inverse=True)
    read = []
    unread = {}
    for k, typed in enumerate(distinct.tolist()):  # a handful of distinct spellings
        letters = re.sub(r"[^a-z]", "", typed.lower())
        status = "open" if not letters and not typed.strip() else READS.get(letters)
        if status is None:
            status = typed
            unread[typed] = int((inverse == k).sum())
        read.append(status)
    return np.array(read, dtype=object)[inverse.ravel()] if len(texts) else texts, unread


def findings_layer(path, pyogrio):
    """PATH's layer of findings: `findings`, else the one layer with the columns kind, source_fid and
    status (the findings renamed in the GIS); None when there is none."""
    names = [str(n) for n in pyogrio.list_layers(path)[:, 0]]
    if "findings" in names:
        return "findings"
    like = [n for n in names if {"kind", "source_fid", "status"} <= set(pyogrio.read_info(path, layer=n)["fields"])]
    return like[0] if len(like) == 1 else None


def points_of(wkb):
    """x, y of each row's point (NaN where it has none: no geometry, an empty one)."""
    n = len(wkb)
    if not n:
        return np.zeros(0), np.zeros(0)
    geoms = shapely.from_wkb(wkb, on_invalid="ignore")
    placed = ~shapely.is_missing(geoms) & ~shapely.is_empty(geoms)
    at = np.full(n, None, dtype=object)
    at[placed] = shapely.point_on_surface(geoms[placed])
    x, y = np.full(n, np.nan), np.full(n, np.nan)
    x[placed], y[placed] = shapely.get_x(at[placed]), shapely.get_y(at[placed])
    return x, y


def as_values(column, dtype):
    """A column as read (NULL numbers NaN, NULL dates NaT) as Python values with None for NULL,
    which the layer writer gives GDAL as the same kind of field again."""
    column = np.asarray(column)
    if column.dtype.kind == "M":
        return column.astype("datetime64[us]").astype(object)
    if column.dtype == object:
        return column.copy()
    null = np.isnan(column) if column.dtype.kind == "f" else np.zeros(len(column), bool)
    kind = np.dtype(dtype).kind if dtype not in ("", "None") else "f"
    filled = np.where(null, 0, column)
    out = (filled.astype(bool) if kind == "b" else filled.astype(np.int64) if kind in "iu" else filled).astype(object)
    out[null] = None
    return out


def old_findings(path):
    """The findings of PATH (a GeoPackage, or a list of them: the blocks, each as its reviewer left
    it), as one_file_findings() gives them; None when none holds findings."""
    if not isinstance(path, (list, tuple)):
        return one_file_findings(path)
    read = [f for f in (one_file_findings(p) for p in path) if f is not None]
    if len(read) < 2:
        return read[0] if read else None
    names = list(dict.fromkeys(k for f in read for k in f["columns"]))
    extras = list(dict.fromkeys(k for f in read for k in f["extra"]))

    def joined(arrays):
        sizes = [len(f["x"]) for f in read]
        numeric = all(a.dtype != object for a in arrays if a is not None)
        return np.concatenate([np.full(n, np.nan if numeric else None, dtype=float if numeric else object)
                               if a is None else a for a, n in zip(arrays, sizes)])

    unread = {}
    for f in read:
        for typed, n in f["unread"].items():
            unread[typed] = unread.get(typed, 0) + n
    out = {k: np.concatenate([f[k] for f in read]) for k in ("x", "y", "status", "note", "placed")}
    out["columns"] = {k: joined([f["columns"].get(k) for f in read]) for k in names}
    out["extra"] = {k: joined([f["extra"].get(k) for f in read]).astype(object) for k in extras}
    for k in extras:
        v = out["extra"][k]
        v[[isinstance(e, float) and e != e for e in v.tolist()]] = None
    out.update(layer=read[0]["layer"], unread=unread)
    return out


def one_file_findings(path):
    """The findings layer of the GeoPackage (or VRT) PATH as the user left it: its columns, x and
    y, each row's status (read as typed, see read_statuses) and note, and which rows are placed
    (a point and one of the check's kinds); None when it holds no findings. Also the layer's name,
    the statuses not read and the reviewer's own columns ({name: (values, type)})."""
    pyogrio = need("report", "pyogrio")
    if not os.path.exists(path):
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            layer = findings_layer(path, pyogrio)
            if layer is None:
                return None
            meta, _, wkb, data = read_columns(path, layer=layer)
    except Exception:  # not a GeoPackage we can read: nothing to carry over
        return None
    columns = {str(n): d for n, d in zip(meta["fields"], data)}
    if not {"kind", "source_fid"} <= set(columns):
        return None
    n = len(data[0]) if data else 0
    wkb = np.full(n, None, dtype=object) if wkb is None else wkb
    x, y = points_of(wkb)
    status, unread = read_statuses(columns.get("status", np.full(n, None, dtype=object)))
    note = columns.get("note", np.full(n, None, dtype=object))
    note = np.array(["" if v is None else str(v) for v in note.tolist()], dtype=object)
    fid = np.asarray(columns["source_fid"], dtype=float)
    columns["source_fid"] = np.where(np.isfinite(fid), fid, -1).astype(np.int64)
    kind = np.array(["" if v is None else str(v) for v in columns["kind"].tolist()], dtype=object)
    placed = np.isfinite(x) & np.isfinite(y) & np.isin(kind.astype(str), FINDING_KINDS)
    extra = {str(name): as_values(columns[str(name)], str(dtype)) for name, dtype in zip(meta["fields"], meta["dtypes"])
             if str(name) not in OWN_COLUMNS}
    return {"x": x, "y": y, "status": status, "note": note, "columns": columns, "placed": placed, "layer": layer,
            "unread": unread, "extra": extra}


def same_keys(kind_a, fid_a, kind_b, fid_b):
    """Every pair (row of A, row of B) of the same kind and source feature, by A's rows: a
    finding moves a few metres at most, its feature's other findings are few."""
    kinds, kind = np.unique(np.concatenate([np.asarray(kind_a, dtype=object), np.asarray(kind_b, dtype=object)])
                            .astype(str), return_inverse=True)
    fids, fid = np.unique(np.concatenate([np.asarray(fid_a, np.int64), np.asarray(fid_b, np.int64)]),
                          return_inverse=True)
    key = kind.ravel().astype(np.int64) * len(fids) + fid.ravel()
    key_a, key_b = key[:len(kind_a)], key[len(kind_a):]
    by_key = np.argsort(key_b, kind="stable")
    sorted_b = key_b[by_key]
    lo, hi = np.searchsorted(sorted_b, key_a, "left"), np.searchsorted(sorted_b, key_a, "right")
    counts = hi - lo
    a = np.repeat(np.arange(len(key_a)), counts)
    starts = np.cumsum(counts) - counts
    b = by_key[np.arange(len(a)) - np.repeat(starts - lo, counts)]
    return a, b


def one_kind(kinds):
    """KINDS with those of SAME_AS as the kind they are the same finding as."""
    kinds = np.asarray(kinds, dtype=object).astype(str).astype(object)
    for kind, same in SAME_AS.items():
        kinds[kinds == kind] = same
    return kinds


def same_findings(new, old):
    """Pairs (new row, old row) of the same finding: same kind and source feature, within NEAR
    metres, each row in one pair at most, the nearest first."""
    if not len(new["x"]) or not len(old["x"]):
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    a, b = same_keys(one_kind(new["kind"]), np.asarray(new["source_fid"]), one_kind(old["columns"]["kind"]),
                     old["columns"]["source_fid"])
    dx, dy = new["x"][a] - old["x"][b], new["y"][a] - old["y"][b]
    # Within NEAR as GEOS measures two points apart; a point without a place is near nothing.
    with np.errstate(invalid="ignore"):
        keep = np.sqrt(dx * dx + dy * dy) <= NEAR
    a, b = a[keep], b[keep]
    d = np.hypot(new["x"][a] - old["x"][b], new["y"][a] - old["y"][b])
    order = np.lexsort((b, a, d))
    a, b = a[order], b[order]
    pairs_a, pairs_b = [], []
    # Rounds of mutual nearest choices: one or two rounds in practice.
    while len(a):
        first_a = np.sort(np.unique(a, return_index=True)[1])  # each new row's nearest, nearest first
        ca, cb = a[first_a], b[first_a]
        pick = np.sort(np.unique(cb, return_index=True)[1])
        ca, cb = ca[pick], cb[pick]
        pairs_a.append(ca)
        pairs_b.append(cb)
        left = ~np.isin(a, ca) & ~np.isin(b, cb)
        a, b = a[left], b[left]
    if not pairs_a:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    return np.concatenate(pairs_a), np.concatenate(pairs_b)


def review_of(new, old, places=None, gone_as=None):
    """The review of NEW (this check's findings) from OLD (old_findings()): the pairs (new row, old
    row) of the same finding, each new row's STATUS and NOTE (carried over, else open, or accepted
    on PLACES; one carried as fixed or withdrawn that occurs again is open again), the old placed
    rows that no longer occur and their status (kept where already gone; else as GONE_AS(their
    tiles) says: withdrawn where only the options changed there, kept as it was where the tile
    was not checked this time; else fixed), and the old rows that cannot be placed."""
    n = len(new["x"])
    status = np.full(n, "open", dtype=object)
    note = np.full(n, "", dtype=object)
    a = b = gone = unplaced = np.zeros(0, np.int64)
    unchecked = np.zeros(0, bool)
    gone_status = np.zeros(0, dtype=object)
    if old is not None:
        a, b = same_findings(new, old)
        status[a] = old["status"][b]
        note[a] = old["note"][b]
        status[a[np.isin(status[a].astype(str), GONE)]] = "open"
        seen = np.zeros(len(old["x"]), bool)
        seen[b] = True
        placed = old.get("placed", np.ones(len(old["x"]), bool))
        gone = np.flatnonzero(~seen & placed)
        unplaced = np.flatnonzero(~placed)
        gone_status = old["status"][gone].astype(object)
        fresh = ~np.isin(gone_status.astype(str), GONE)
        gone_status[fresh] = "fixed"
        unchecked = np.zeros(len(gone), bool)
        if gone_as is not None and fresh.any():
            tiles = old["columns"].get("tile")
            tiles = np.full(len(gone), "", dtype=object) if tiles is None else np.asarray(tiles, dtype=object)[gone]
            why = np.asarray(gone_as(tiles), dtype=object)
            gone_status[fresh & (why == "withdrawn")] = "withdrawn"
            unchecked = fresh & (why == "unchecked")
            gone_status[unchecked] = old["status"][gone][unchecked]
    # The kinds a place explains start accepted, the note naming it.
    accepted = np.zeros(n, bool)
    if places is not None:
        from .accepted_places import accepted_by

        hit, why = accepted_by(new, places)
        accepted = hit & (status == "open")
        note[accepted & (note == "")] = why[accepted & (note == "")]
        status[accepted] = "accepted"
    return {"pairs": (a, b), "status": status, "note": note, "gone": gone, "gone_status": gone_status,
            "newly_gone": gone[np.isin(old["status"][gone].astype(str), GONE, invert=True) & ~unchecked]
            if len(gone) else gone, "unchecked": int(unchecked.sum()) if len(gone) else 0,
            "unplaced": unplaced, "on_places": int(accepted.sum())}


def carried(new, old, places=None):
    """The findings of this check with their review: STATUS and NOTE per new row (carried over
    from the same finding of OLD, else open, or accepted on PLACES), and the old rows that no
    longer occur (their index in OLD). A finding marked fixed that occurs again is open again."""
    r = review_of(new, old, places)
    return r["status"], r["note"], r["gone"]


def counts(status):
    return {s: int((np.asarray(status) == s).sum()) for s in STATUSES}


def reviewed_table(found, tile, old, places=None, gone_as=None):
    """FOUND (a findings table) with its review: tile, status, note and the reviewer's own columns
    per row, then the rows of OLD that no longer occur (fixed or withdrawn, see review_of), then
    those of OLD that cannot be placed, as they were; the whole in working order with its rank.
    Returns the table and what the review did: STATUS (of FOUND's own rows, in its order), the
    counts carried over, gone, accepted on the places, the statuses not read and the rows not
    placed (for the console)."""
    from .working_order import working_order

    r = review_of(found, old, places, gone_as)
    status, note = r["status"], r["note"]
    a, b = r["pairs"]
    n_new = len(status)
    table = {k: found[k] for k in ("x", "y", "kind", "severity", "source_fid", "part", "value", "message")}
    table["role"] = np.asarray(found["role"], dtype=object) if "role" in found else np.full(n_new, None, dtype=object)
    table["tile"], table["status"], table["note"] = np.asarray(tile, dtype=object), status, note
    extra = old["extra"] if old is not None and old.get("extra") else {}
    for name, values in extra.items():
        mine = np.full(n_new, None, dtype=object)
        mine[a] = values[b]
        table[EXTRA + name] = mine
    stage = np.zeros(n_new, np.int8)
    kept = np.concatenate([r["gone"], r["unplaced"]])
    if len(kept):
        c = old["columns"]
        n = len(kept)

        def column(name, kind, missing):
            v = c.get(name)
            return np.full(n, missing, dtype=kind) if v is None else np.asarray(v)[kept].astype(kind)

        was = {"x": old["x"][kept], "y": old["y"][kept], "kind": column("kind", object, ""),
               "severity": np.nan_to_num(column("severity", float, -1.0), nan=-1.0).astype(np.int32),
               "source_fid": c["source_fid"][kept], "part": np.nan_to_num(column("part", float, -1.0), nan=-1.0),
               "value": column("value", float, np.nan), "message": column("message", object, ""),
               "tile": column("tile", object, ""), "role": column("role", object, None),
               "status": np.concatenate([r["gone_status"], old["status"][r["unplaced"]]]).astype(object),
               "note": old["note"][kept]}
        for name, values in extra.items():
            was[EXTRA + name] = values[kept]
        table = {k: np.concatenate([np.asarray(table[k]), np.asarray(was[k]).astype(np.asarray(table[k]).dtype)
                                    if np.asarray(table[k]).dtype != object else np.asarray(was[k], dtype=object)])
                 for k in table}
        # The gone ones after the others (those of a tile not checked this time are still to work on).
        later = np.isin(r["gone_status"].astype(str), GONE).astype(np.int8)
        stage = np.concatenate([stage, later, np.full(len(r["unplaced"]), 2, np.int8)])
    order = working_order(table["severity"], table["kind"], table["x"], table["y"], stage)
    table = {k: np.asarray(v)[order] for k, v in table.items()}
    table["rank"] = np.arange(1, len(order) + 1, dtype=np.int32)
    unplaced_rows = r["unplaced"]
    no_point = int((~(np.isfinite(old["x"]) & np.isfinite(old["y"]))[unplaced_rows]).sum()) if len(unplaced_rows) else 0
    newly = np.isin(r["gone"], r["newly_gone"])
    review = {"status": status, "layer": None if old is None else old.get("layer"),
              "carried": counts(status[a]) if len(a) else {}, "on_places": r["on_places"],
              "gone": {s: int((r["gone_status"][newly] == s).sum()) for s in GONE},
              "unread": dict(old.get("unread") or {}) if old is not None else {}, "unchecked": r["unchecked"],
              "unplaced": (no_point, len(unplaced_rows) - no_point), "extra": sorted(extra)}
    return table, review


EXTRA = "reviewer:"  # the table's key of a column the reviewer added (its name follows)


def extra_columns(table):
    """{name: values} of the reviewer's own columns in TABLE."""
    return {k[len(EXTRA):]: v for k, v in table.items() if k.startswith(EXTRA)}


def said(review, read_from=None):
    """What the console says of REVIEW: what was carried over (only that), what is gone since,
    what was accepted on the places, the statuses it could not read and the rows it could not place."""
    lines = []
    carried_ = {s: n for s, n in (review.get("carried") or {}).items() if n and s != "open"}
    if carried_:
        lines.append("review carried over from the last check: " + ", ".join(f"{n} {s}" for s, n in carried_.items())
                     + " (the findings' status" + (f", from its layer {review['layer']}" if review.get("layer") not in
                                                  (None, "findings") else "") + ")")
    gone = review.get("gone") or {}
    if sum(gone.values()):
        lines.append(f"{sum(gone.values())} findings of the last check no longer occur: {gone.get('fixed', 0)} fixed "
                     f"(the data changed there), {gone.get('withdrawn', 0)} withdrawn (only the check's options "
                     f"changed there); both stay in the layer with their note")
    if review.get("unchecked"):
        lines.append(f"{review['unchecked']} findings of the last check lie in tiles not done this time: kept as they "
                     f"were, status and note")
    if review.get("on_places"):
        lines.append(f"{review['on_places']} new findings accepted on the places of --accept")
    unread = review.get("unread") or {}
    if unread:
        shown = ", ".join(f"{typed!r} ({n})" for typed, n in sorted(unread.items(), key=lambda t: -t[1])[:8])
        lines.append(f"warning: {sum(unread.values())} findings have a status it cannot read, kept as typed: {shown}; "
                     f"a status is one of {', '.join(STATUSES)}")
    no_point, other_kind = review.get("unplaced") or (0, 0)
    if no_point or other_kind:
        why = [w for w, n in ((f"{no_point} without a point", no_point),
                              (f"{other_kind} of a kind that is none of the check's", other_kind)) if n]
        lines.append(f"warning: {no_point + other_kind} rows of the findings cannot be placed ({', '.join(why)}): kept "
                     f"as they are at the end of the new findings layer, never matched to a finding")
    return lines


def carried_words(review):
    """How the review of an edited file went into the new one, for the line that says where the
    edited file was kept."""
    if review is None or review.get("layer") is None:
        return "no findings layer was found in it, so no review is carried over: it stays in the kept file"
    where = "" if review["layer"] == "findings" else f" (from its layer {review['layer']})"
    return f"the findings' status, note and own columns{where} are carried over into the new one"
