"""The list an analyst works through: one point per thing to check, each with its evidence in
one sentence, sorted by severity (1 fix, 2 check, 3 note), then by the size of its figure.

flip       a feature digitised against its verdict (at its middle)
conflict   the network drains a line one way, its own profile strongly the other
sink       water arrives and nothing leaves, inside the area
divergence two or more lines leave a node: a braid, or a mistake
climb      a rise of more than CLIMB metres going downstream (at the top of the rise)
dangle     a line end near another line but not joined to it
crossing   two lines cross without a junction
outlet     a part leaves the area at several ends of nearly the same elevation
dropped    a piece lost at a tile edge
nodata     a line end without elevation"""

import numpy as np

from .network_direction import VERDICT_NODE_KINDS

CLIMB = 1.0  # metres
FINDING_KINDS = ["flip", "conflict", "sink", "divergence", "climb", "dangle", "crossing", "outlet", "dropped", "nodata"]
SEVERITY = {"flip": 1, "conflict": 2, "sink": 2, "divergence": 2, "climb": 2, "dangle": 2, "crossing": 2,
            "outlet": 2, "dropped": 3, "nodata": 2}
FIELDS = ("x", "y", "kind", "severity", "source_fid", "part", "value", "message")


def rows(kind, xy, fid, part, value, messages):
    n = len(messages)
    return {"x": np.asarray(xy, float).reshape(n, 2)[:, 0], "y": np.asarray(xy, float).reshape(n, 2)[:, 1],
            "kind": np.full(n, kind, dtype=object), "severity": np.full(n, SEVERITY[kind], np.int32),
            "source_fid": np.asarray(fid, np.int64).reshape(n), "part": np.asarray(part, np.int64).reshape(n),
            "value": np.asarray(value, float).reshape(n), "message": np.array(messages, dtype=object).reshape(n)}


def combine(tables):
    """One table, sorted by severity, then by the size of the figure (largest first, none last)."""
    tables = [t for t in tables if len(t["kind"])]
    if not tables:
        return {k: np.zeros(0, dtype=object if k in ("kind", "message") else float) for k in FIELDS}
    out = {k: np.concatenate([t[k] for t in tables]) for k in FIELDS}
    size = np.where(np.isnan(out["value"]), -np.inf, np.abs(out["value"]))
    order = np.lexsort((-size, out["severity"]))
    return {k: v[order] for k, v in out.items()}


def where(x, y):
    return f"at {x:.1f}, {y:.1f}"


def line_findings(verdict, ev, fid, part):
    """conflict and climb, per polyline in its flow direction."""
    fwd = verdict.forward
    tables = []
    k = np.flatnonzero(verdict.conflict)
    rise = np.where(fwd, -ev["fit_drop"], ev["fit_drop"])[k]
    se = ev["fit_se"][k]
    tables.append(rows("conflict", ev["mid_xy"][k], fid[k], part[k], rise, [
        f"feature {f} (part {p}): the network drains it one way, but its profile rises {r:.2f} m (+/- {s:.2f} m) "
        f"that way: a line joined to the wrong neighbour, a missing link, or a culvert under an embankment"
        for f, p, r, s in zip(fid[k].tolist(), part[k].tolist(), rise.tolist(), se.tolist())]))
    climb = np.where(fwd, ev["rise_forward"], ev["rise_backward"])
    top = np.where(fwd[:, None], ev["rise_forward_xy"], ev["rise_backward_xy"])
    k = np.flatnonzero(verdict.decided & ~verdict.conflict & (climb > CLIMB))
    tables.append(rows("climb", top[k], fid[k], part[k], climb[k], [
        f"feature {f} (part {p}) rises {c:.2f} m here going downstream: an embankment or culvert, a bridge, or a "
        f"wrong line" for f, p, c in zip(fid[k].tolist(), part[k].tolist(), climb[k].tolist())]))
    return tables


def node_findings(verdict, ev, fid, part, lengths):
    """sink, divergence and the weak choices of outlet."""
    tables = []
    end_line = np.repeat(np.arange(len(fid)), 2)
    is_first = np.tile([True, False], len(fid))
    high = verdict.decided[end_line] & (verdict.forward[end_line] == is_first)
    low = verdict.decided[end_line] & ~high
    drop = np.abs(np.nan_to_num(ev["fit_drop"]))
    count = len(verdict.kind)
    # Network upstream of a sink: the lines of its part.
    part_length = np.bincount(verdict.part[verdict.end_node[0::2]], weights=lengths, minlength=count)
    k = np.flatnonzero(verdict.kind == VERDICT_NODE_KINDS.index("sink"))
    arriving = np.bincount(verdict.end_node[low], minlength=count)
    feed = part_length[verdict.part[k]]
    first_line = np.full(count, -1)
    first_line[verdict.end_node[low][::-1]] = end_line[low][::-1]
    tables.append(rows("sink", verdict.node_xy[k], fid[first_line[k]], part[first_line[k]], feed, [
        f"water arrives here from {a} line{'s' if a != 1 else ''} ({l:.0f} m of network) and nothing leaves: a "
        f"closed depression, or a missing or wrongly joined line"
        for a, l in zip(arriving[k].tolist(), feed.tolist())]))
    k = np.flatnonzero(verdict.kind == VERDICT_NODE_KINDS.index("divergence"))
    leaving = np.bincount(verdict.end_node[high], minlength=count)
    weakest = np.full(count, np.inf)
    np.minimum.at(weakest, verdict.end_node[high], drop[end_line[high]])
    weak_line = np.full(count, -1)
    ends = np.flatnonzero(high)
    pick = ends[drop[end_line[ends]] == weakest[verdict.end_node[ends]]]
    weak_line[verdict.end_node[pick][::-1]] = end_line[pick][::-1]
    tables.append(rows("divergence", verdict.node_xy[k], fid[weak_line[k]], part[weak_line[k]], weakest[k], [
        f"{n} lines leave this node: a braid, or a line digitised or joined wrongly; the least sure of them "
        f"(feature {f}) falls {w:.2f} m" for n, f, w in zip(leaving[k].tolist(), fid[weak_line[k]].tolist(),
                                                           weakest[k].tolist())]))
    if verdict.weak:
        best, runner, gap = (np.array(c) for c in zip(*verdict.weak))
        tables.append(rows("outlet", verdict.node_xy[best], np.full(len(best), -1), np.full(len(best), -1), gap, [
            f"this part of the network reaches the area's edge at several ends; the lowest, here, is taken for its "
            f"outlet, but the next ({where(*verdict.node_xy[r])}) lies only {g:.2f} m higher: check which way it "
            f"leaves" for r, g in zip(runner.tolist(), gap.tolist())]))
    return tables


def feature_verdicts(verdict, feature, features):
    """Per source feature (FEATURES rows): against (1, 0, or -1 where no verdict), and why not."""
    decided = verdict.decided
    up = np.bincount(feature[decided & ~verdict.forward], minlength=features)
    down = np.bincount(feature[decided & verdict.forward], minlength=features)
    pieces = np.bincount(feature, minlength=features)
    against = np.where((up > 0) & (down == 0), 1, np.where((down > 0) & (up == 0), 0, -1))
    message = np.full(features, "", dtype=object)
    message[(up > 0) & (down > 0)] = "its pieces flow in opposite directions: split it where they meet"
    message[(up == 0) & (down == 0) & (pieces > 0)] = "no elevation on its part of the network: no direction"
    ring = verdict.end_node[0::2] == verdict.end_node[1::2]
    rings = np.bincount(feature[ring], minlength=features) > 0
    message[(up == 0) & (down == 0) & rings] = ("a closed ring: its two ends are one node, so it has no direction; "
                                                "split it where the water leaves it, or leave it out")
    message[pieces == 0] = "not in the run (not a line, or dropped)"
    return against, pieces, (up > 0) & (down > 0), message


def flip_findings(against, middles, fids, drop_along):
    """FLIP for every feature digitised against its verdict; MIDDLES: its middle point."""
    k = np.flatnonzero(against == 1)
    d = drop_along[k]
    return [rows("flip", middles[k], fids[k], np.zeros(len(k)), d, [
        f"feature {f} is digitised against the flow: reverse it (its network drains it the other way"
        + (f", and its profile falls {x:.2f} m that way)" if x > 0 else ")")
        for f, x in zip(fids[k].tolist(), np.nan_to_num(d).tolist())])]


def dangle_findings(end_xy, end_line, ends, nearest, distance, fid, part, snap):
    reach = f"beyond --snap {snap:g}" if snap else "give --snap to join such ends"
    k = np.flatnonzero(nearest >= 0)
    line = end_line[ends[k]]
    other = nearest[k]
    return [rows("dangle", end_xy[ends[k]], fid[line], part[line], distance[k], [
        (f"an end of feature {f} lies on feature {o} without a junction: split {o} there or join them" if d < 1e-6
         else f"an end of feature {f} stops {d:.2f} m from feature {o} without joining it ({reach})")
        for f, o, d in zip(fid[line].tolist(), fid[other].tolist(), distance[k].tolist())])]


def crossing_findings(a, b, point, fid, part):
    return [rows("crossing", point, fid[a], part[a], np.full(len(a), np.nan), [
        f"features {f} and {g} cross here without a junction: a missing node, or a bridge or culvert"
        for f, g in zip(fid[a].tolist(), fid[b].tolist())])]


def dropped_findings(xy, fids, lengths):
    return [rows("dropped", xy, fids, np.full(len(fids), -1), lengths, [
        f"a {l:.2f} m piece of feature {f} at a tile edge is left out of the run: too short for a cell of its own"
        for f, l in zip(np.asarray(fids).tolist(), np.asarray(lengths).tolist())])]


def nodata_findings(end_xy, ends, end_line, fid, part):
    line = end_line[ends]
    return [rows("nodata", end_xy[ends], fid[line], part[line], np.full(len(ends), np.nan), [
        f"an end of feature {f} (part {p}) lies on a cell without elevation: the run's threshold is then not a number"
        for f, p in zip(fid[line].tolist(), part[line].tolist())])]


def counts(table):
    return {k: int((table["kind"] == k).sum()) for k in FINDING_KINDS}
