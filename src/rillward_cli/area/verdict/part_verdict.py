"""The verdict of some connected parts of the area, where their tiles' tables are: the lines of
those parts taken from each tile's table (their ends placed as the area's nodes place them),
decided together, as the whole area would decide them (each part is decided alone), and what
the area step needs back: per line its direction and evidence, per end its node's kind, per
feature its verdict, the findings and the climbs (the embankments are found over every part's
climbs). A tile decides its parts that no other tile touches in its own task; the parts that
cross tiles are decided on a worker, a task per block of tiles holding the first of theirs, each
keeping its verdict in DIR/parts/E_N.npz (E_N: the block's corner) under the key of what it was
decided from: a re-run decides again only the batches of the parts that touch a changed tile."""

import hashlib
import json
import os
import time

import numpy as np

from ...analysis import findings as fnd
from ...analysis.flow_analysis import part_analysis
from ...analysis.z_checks import with_blank

PARTS = "parts"  # in the check's folder
# The verdict's form: one of another form is decided again.
VERDICT_FORM = 6  # 6: a spilling hollow stands at one level over its floor (spill_levels.hollow_depth); 5: an undershoot's end facing a mouth is one improper_end (network_ends.improper_ends); 4: mouths near where the data ends, given outlets: no isolated; 3: a mouth beside a lower channel head is a way out (network_ends.lower_heads); 2: the findings' level (network_ends)
FEATURE_FIELDS = ("f_row", "f_against", "f_pieces", "f_mixed", "f_message", "f_conflict")
TEXTS = ("f_message", "found_kind", "found_message", "climbs_kind", "climbs_message")


def parts_along(feature, key):
    """part: 0, 1, ... along each feature, over its pieces, in order along it."""
    order = np.lexsort((key, feature))
    f = feature[order]
    starts = np.r_[0, np.flatnonzero(np.diff(f)) + 1]
    part = np.empty(len(order), np.int64)
    part[order] = np.arange(len(order)) - np.repeat(starts, np.diff(np.r_[starts, len(order)]))
    return part


def sub_table(table, keep, near_offset):
    """The rows of one tile's TABLE for the lines KEEP; the lines that END_NEAR and CROSS_B name
    counted from NEAR_OFFSET over all the tiles' lines."""
    new = np.cumsum(keep) - 1
    ends = np.repeat(keep, 2)
    out = {}
    for k, v in table.items():
        if k.startswith("cross_") or k.startswith("climb_"):
            continue
        out[k] = v[ends] if k.startswith("end_") else v[keep]
    near = table["end_near"][ends]
    out["end_near"] = np.where(near >= 0, near + near_offset, -1)
    crossed = keep[table["cross_a"]]
    out["cross_a"] = new[table["cross_a"][crossed]]
    out["cross_b"] = table["cross_b"][crossed] + near_offset
    out["cross_xy"] = table["cross_xy"][crossed].reshape(-1, 2)
    climbs = keep[table["climb_line"]]
    for k in ("climb_line", "climb_forward", "climb_rise", "climb_xy", "climb_narrow", "climb_pit"):
        out[k] = table[k][climbs]
    out["climb_line"] = new[out["climb_line"]]
    return out


def joined(tables):
    """The members' tables as one, their own lines numbered on."""
    offsets = np.cumsum([0] + [len(t["length"]) for t in tables])
    out = {}
    for k in tables[0]:
        parts = [t[k] + o if k in ("cross_a", "climb_line") else t[k] for t, o in zip(tables, offsets)]
        out[k] = np.concatenate(parts)
    return out


def decide(members, snap):
    """The verdict over the lines of MEMBERS: per tile (in the area's order) its index, its table,
    its lines' feature rows, feature ids and places along their features, the lines to decide
    (KEEP) and its ends' node positions (END_XY). Whole parts only: every line of a part, every
    piece of a feature."""
    tables, near_fid, offset = [], [], 0
    for m in members:
        keep = m["keep"]
        t = sub_table(m["table"], keep, offset)
        t["end_xy"] = m["end_xy"][np.repeat(keep, 2)]
        tables.append(t)
        near_fid.append(m["source_fid"])
        offset += len(keep)
    table = joined(tables)
    fid = np.concatenate([m["source_fid"][m["keep"]] for m in members])
    rows, feature = np.unique(np.concatenate([m["feature"][m["keep"]] for m in members]), return_inverse=True)
    feature = feature.ravel()
    part = parts_along(feature, np.concatenate([m["key"][m["keep"]] for m in members]))
    verdict, fv, tables, climbs = part_analysis(table, fid, part, feature, len(rows), None, snap,
                                                np.concatenate(near_fid))
    found, climbs = fnd.combine(tables), fnd.combine([climbs])
    record = {"tile": np.concatenate([np.full(int(m["keep"].sum()), m["tile"], np.int32) for m in members]),
              "line": np.concatenate([np.flatnonzero(m["keep"]).astype(np.int32) for m in members]),
              "forward": verdict.forward, "decided": verdict.decided, "in_loop": verdict.in_loop,
              "basis": verdict.basis.astype(np.int8), "fit_drop": table["fit_drop"],
              "rise_forward": table["rise_forward"], "rise_backward": table["rise_backward"],
              "profile": table["profile"].astype(np.int8),
              "node_kind": verdict.kind[verdict.end_node].astype(np.int8),
              "node_inflow": verdict.inflow[verdict.end_node].astype(np.int32),
              "node_outflow": verdict.outflow[verdict.end_node].astype(np.int32), "f_row": rows.astype(np.int64)}
    for name, v in zip(("f_against", "f_pieces", "f_mixed", "f_message", "f_conflict"), fv):
        record[name] = v
    for k in fnd.FIELDS:
        record[f"found_{k}"] = found[k]
        record[f"climbs_{k}"] = climbs[k]
    return record


def no_decision():
    """A record of no lines."""
    record = {k: np.zeros(0, bool) for k in ("forward", "decided", "in_loop", "f_mixed", "f_conflict")}
    record.update({k: np.zeros(0) for k in ("fit_drop", "rise_forward", "rise_backward")})
    record.update({k: np.zeros(0, np.int32) for k in ("tile", "line", "node_inflow", "node_outflow", "f_pieces")})
    record.update({k: np.zeros(0, np.int8) for k in ("basis", "profile", "node_kind")})
    record.update({"f_row": np.zeros(0, np.int64), "f_against": np.zeros(0, np.int64),
                   "f_message": np.zeros(0, dtype=object)})
    empty = fnd.combine([])
    for k in fnd.FIELDS:
        record[f"found_{k}"] = record[f"climbs_{k}"] = empty[k]
    return record


def stored_form(record):
    """The record as numpy keeps it without pickles: texts as strings."""
    return {k: (v.astype(str) if k in TEXTS else v) for k, v in record.items()}


def read_form(record):
    return {k: (v.astype(object) if k in TEXTS else v) for k, v in record.items()}


def keep_record(path, key, record):
    np.savez_compressed(path[:-4] + ".part.npz", key=np.array(key), **stored_form(record))
    os.replace(path[:-4] + ".part.npz", path)


def kept(path, key):
    """The record kept at PATH under KEY, or None."""
    try:
        with np.load(path, allow_pickle=False) as a:
            if str(a["key"]) != key:
                return None
            return read_form({k: a[k] for k in a.files if k != "key"})
    except (OSError, ValueError, KeyError):
        return None


def batch_key(spec):
    """What a batch of parts is decided from: its tiles' results (by their keys), the groups of
    each it takes and where its ends meet the others'."""
    h = hashlib.sha256(json.dumps([VERDICT_FORM, spec["snap"], [[t["name"], t["key"], t["groups"]]
                                                                 for t in spec["tiles"]]]).encode())
    for t in spec["tiles"]:
        h.update(np.ascontiguousarray(t["moved"][0], np.int64).tobytes())
        h.update(np.ascontiguousarray(t["moved"][1], np.float64).tobytes())
    return h.hexdigest()


def tile_member(index, folder, groups, moved):
    """One tile's share of a batch, read from its results: the lines of GROUPS, its ends placed as
    the area's nodes (MOVED: the ends a dropped piece's crossing moves, and where)."""
    from ..planning.outputs import RESULT_ARRAYS

    with np.load(os.path.join(folder, RESULT_ARRAYS), allow_pickle=False) as a:
        table = with_blank({k[2:]: a[k] for k in a.files if k.startswith("t_")})
        m = {"tile": index, "table": table, "feature": a["feature"], "source_fid": a["source_fid"], "key": a["key"],
             "keep": np.isin(a["p_group"], np.asarray(groups)), "end_xy": end_positions(a["ends"])}
    m["end_xy"][moved[0]] = moved[1]
    return m


def end_positions(ends):
    """The ends' node positions: a cut end at its crossing, rounded where both sides compute it."""
    return np.round(np.asarray(ends, float).reshape(-1, 2), 6)


def decide_parts(spec):
    """A worker's verdict over parts that cross tiles: the record kept at its PATH when it was
    decided from the same inputs, else decided again and kept there. SPEC: path, key, snap, and
    per tile its index, name, folder, key, groups and moved ends; FORCE: decided again whatever
    is kept."""
    start = time.perf_counter()
    path = spec["path"]
    record = None if spec.get("force") else kept(path, spec["key"])
    again = record is None
    if again:
        members = [tile_member(t["index"], t["folder"], t["groups"], t["moved"]) for t in spec["tiles"]]
        record = decide(members, spec["snap"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        keep_record(path, spec["key"], record)
    return {"record": record, "again": again, "seconds": time.perf_counter() - start}


def forget_others(folder, paths):
    """The records in FOLDER of batches this check no longer has."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    wanted = {os.path.basename(p) for p in paths}
    for name in names:
        if name.endswith(".npz") and name not in wanted:
            try:
                os.remove(os.path.join(folder, name))
            except OSError:
                pass
