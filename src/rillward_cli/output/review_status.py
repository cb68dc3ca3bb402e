"""The review of a findings layer carried from one check to the next: each finding's status
(open, accepted, fixed, false alarm) and note go to the same finding of the new check (same
kind, same source feature, within NEAR metres); a finding that no longer occurs is kept as
fixed; a new one starts open, or accepted where it lies on one of the user's places (--accept:
known culverts, roads, dams)."""

import os
import warnings

import numpy as np
import shapely

from ..errors import need
from ..gpkg import read_columns

STATUSES = ("open", "accepted", "fixed", "false alarm")
NEAR = 5.0  # metres: how far a finding may move between checks and stay the same finding


def old_findings(path):
    """The findings layer of the GeoPackage PATH as the user left it: its columns (with status
    and note, open and empty where it has none) and x, y; None when there is no such layer."""
    pyogrio = need("report", "pyogrio")
    if not os.path.exists(path):
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if "findings" not in [str(n) for n in pyogrio.list_layers(path)[:, 0]]:
                return None
            meta, _, wkb, data = read_columns(path, layer="findings")
    except Exception:  # not a GeoPackage we can read: nothing to carry over
        return None
    columns = {str(n): d for n, d in zip(meta["fields"], data)}
    if not {"kind", "source_fid"} <= set(columns):
        return None
    n = len(wkb)
    xy = shapely.get_coordinates(shapely.from_wkb(wkb, on_invalid="ignore")) if n else np.zeros((0, 2))
    if len(xy) != n:
        return None
    status = columns.get("status", np.full(n, "open", dtype=object))
    status = np.array([s if s in STATUSES else "open" for s in status.tolist()], dtype=object)
    note = columns.get("note", np.full(n, None, dtype=object))
    note = np.array(["" if v is None else str(v) for v in note.tolist()], dtype=object)
    fid = np.asarray(columns["source_fid"], dtype=float)
    columns["source_fid"] = np.where(np.isfinite(fid), fid, -1).astype(np.int64)
    return {"x": xy[:, 0], "y": xy[:, 1], "status": status, "note": note, "columns": columns}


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


def same_findings(new, old):
    """Pairs (new row, old row) of the same finding: same kind and source feature, within NEAR
    metres, each row in one pair at most, the nearest first."""
    if not len(new["x"]) or not len(old["x"]):
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    a, b = same_keys(new["kind"], np.asarray(new["source_fid"]), old["columns"]["kind"], old["columns"]["source_fid"])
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


def carried(new, old, places=None):
    """The findings of this check with their review: STATUS and NOTE per new row (carried over
    from the same finding of OLD, else open, or accepted on PLACES), and the old rows that no
    longer occur, as fixed (their index in OLD). A finding marked fixed that occurs again is
    open again."""
    n = len(new["x"])
    status = np.full(n, "open", dtype=object)
    note = np.full(n, "", dtype=object)
    gone = np.zeros(0, np.int64)
    if old is not None:
        a, b = same_findings(new, old)
        status[a] = old["status"][b]
        note[a] = old["note"][b]
        status[a[status[a] == "fixed"]] = "open"
        seen = np.zeros(len(old["x"]), bool)
        seen[b] = True
        gone = np.flatnonzero(~seen)
    if places is not None:  # the kinds a place explains start accepted, the note naming it
        from .accepted_places import accepted_by

        hit, why = accepted_by(new, places)
        take = hit & (status == "open")
        note[take & (note == "")] = why[take & (note == "")]
        status[take] = "accepted"
    return status, note, gone


def counts(status):
    return {s: int((np.asarray(status) == s).sum()) for s in STATUSES}


def reviewed_table(found, tile, old, places=None):
    """FOUND (a findings table) with its review: tile, status and note per row, then the rows of
    OLD that no longer occur, as fixed; and the status of FOUND's own rows."""
    status, note, gone = carried(found, old, places)
    table = {k: found[k] for k in ("x", "y", "kind", "severity", "source_fid", "part", "value", "message")}
    table["tile"], table["status"], table["note"] = np.asarray(tile, dtype=object), status, note
    if len(gone):
        c = old["columns"]
        n = len(gone)

        def column(name, kind, missing):
            v = c.get(name)
            return np.full(n, missing, dtype=kind) if v is None else np.asarray(v)[gone].astype(kind)

        was = {"x": old["x"][gone], "y": old["y"][gone], "kind": column("kind", object, ""),
               "severity": np.nan_to_num(column("severity", float, 3.0), nan=3.0).astype(np.int32),
               "source_fid": c["source_fid"][gone], "part": np.nan_to_num(column("part", float, -1.0), nan=-1.0),
               "value": column("value", float, np.nan), "message": column("message", object, ""),
               "tile": column("tile", object, ""), "status": np.full(n, "fixed", dtype=object),
               "note": old["note"][gone]}
        table = {k: np.concatenate([np.asarray(table[k]), np.asarray(was[k]).astype(np.asarray(table[k]).dtype)
                                    if k not in ("kind", "message", "tile", "status", "note") else
                                    np.asarray(was[k], dtype=object)]) for k in table}
    return table, status
