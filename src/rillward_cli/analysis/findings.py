"""The list an analyst works through: one point per thing to check, each with its evidence in
one sentence that starts with what to do, sorted by severity (1 fix, 2 check, 3 note), then by
the size of its figure.

flip       a feature the features layer reverses (at its middle): 1 where network and profile
           agree, 2 where its profile contradicts the network (reverse, but check)
conflict   the network keeps a feature's order, but its profile strongly contradicts it
sink       water arrives and nothing leaves, in a closed depression of the DEM (its depth)
divergence two or more lines leave a node: a braid, or a mistake
climb      every rise of more than CLIMB metres going downstream, each at its top: to check where it
           crosses a narrow obstacle, a note where it climbs slowly or is one of an embankment's crossings
rim_climb  a climb leaving a closed depression over its rim, no narrow obstacle on it: how water leaves
           a depression that fills and spills (a note, with the depression's depth)
embankment the climbs of several lines over one ridge of the DEM: accept its culverts once
dangle     the downstream end of a line stopping short of another line (an undershoot)
head_near  a channel head near another line (a note)
crossing   two lines cross without a junction
outlet     where a part of the network leaves is uncertain: several ends of nearly the same
           elevation, or water stays at a node without a closed depression around it
dropped    a piece lost at a tile edge
nodata     a line end without elevation
join       ends in one 1 m cell the run could not hold apart, joined for it (or a piece left out)
and the network checks of network_checks: multipart, short_link, close_vertices, self_overlap,
overshoot, loop; of network_ends: isolated (a part with no way out, at its mouth, in place of its
outlet), improper_end (a mouth beside a channel head lower than it, in place of both)
z_offset, z_rise, z_node   the lines' own Z against the DEM, along the flow and at nodes (z_checks)
known_conflict   a direction the user gives (--direction-field) that the ground contradicts strongly:
           kept as given, to check (known_verdict)"""

import numpy as np

from .network_direction import PIT_DEPTH, VERDICT_NODE_KINDS

from .rises import CLIMB, NARROW

PIT_NOTE = 0.3  # metres: a closed depression this deep is named in a climb's note
# In the legend's order: a part's ends beside the dangle and the outlet.
FINDING_KINDS = ["flip", "conflict", "sink", "divergence", "climb", "embankment", "dangle", "improper_end",
                 "crossing", "outlet", "isolated", "dropped", "nodata", "head_near", "rim_climb", "join", "overshoot",
                 "self_overlap", "loop", "short_link", "close_vertices", "multipart", "z_offset", "z_rise", "z_node",
                 "known_conflict"]
SEVERITY = {"flip": 1, "conflict": 2, "sink": 2, "divergence": 2, "climb": 2, "embankment": 2, "dangle": 1,
            "crossing": 2, "outlet": 2, "dropped": 3, "nodata": 2, "head_near": 3, "rim_climb": 3,
            "join": 2, "overshoot": 2, "self_overlap": 2, "loop": 2, "short_link": 3, "close_vertices": 3,
            "multipart": 3, "z_offset": 2, "z_rise": 2, "z_node": 2, "isolated": 2, "improper_end": 1,
            "known_conflict": 2}
SHOWN = 12  # features named in an embankment's message
# level: the DEM at a network end's place (mouths, channel heads; NaN elsewhere), for
# network_ends to pair them across parts; not written.
FIELDS = ("x", "y", "kind", "severity", "source_fid", "part", "value", "message", "level")


def rows(kind, xy, fid, part, value, messages, severity=None, level=None):
    n = len(messages)
    severity = np.full(n, SEVERITY[kind], np.int32) if severity is None else np.asarray(severity, np.int32)
    level = np.full(n, np.nan) if level is None else np.asarray(level, float).reshape(n)
    return {"level": level,
            "x": np.asarray(xy, float).reshape(n, 2)[:, 0], "y": np.asarray(xy, float).reshape(n, 2)[:, 1],
            "kind": np.full(n, kind, dtype=object), "severity": severity.reshape(n),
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


def line_findings(verdict, ev, fid, part, reversed_line):
    """conflict and climb (rim_climb where it leaves a closed depression over its rim, no narrow
    obstacle on it), per polyline in its flow direction; a line of a feature the features layer
    reverses (REVERSED_LINE) has its conflict said by that feature's flip."""
    fwd = verdict.forward
    tables = []
    k = np.flatnonzero(verdict.conflict & ~reversed_line)
    rise = np.where(fwd, -ev["fit_drop"], ev["fit_drop"])[k]
    se = ev["fit_se"][k]
    tables.append(rows("conflict", ev["mid_xy"][k], fid[k], part[k], rise, [
        f"check feature {f} (part {p}): the network drains it as digitised, but its profile rises {r:.2f} m "
        f"(+/- {s:.2f} m) that way: a line joined to the wrong neighbour, a missing link, or a culvert under an "
        f"embankment" for f, p, r, s in zip(fid[k].tolist(), part[k].tolist(), rise.tolist(), se.tolist())]))
    # Every rise going downstream, each at its top.
    line = ev["climb_line"]
    k = np.flatnonzero(ev["climb_forward"] == fwd[line])
    k = k[(verdict.decided & ~verdict.conflict)[line[k]] & (ev["climb_rise"][k] > CLIMB)]
    climb, top = ev["climb_rise"][k], ev["climb_xy"][k]
    narrow, pit = ev["climb_narrow"][k], ev["climb_pit"][k]
    k = line[k]
    climbs = rows("climb", top, fid[k], part[k], climb, [
        climb_message(f, p, c, n, d)
        for f, p, c, n, d in zip(fid[k].tolist(), part[k].tolist(), climb.tolist(), narrow.tolist(), pit.tolist())],
        severity=np.where(narrow, SEVERITY["climb"], 3))
    climbs["kind"][~narrow & (pit >= PIT_NOTE)] = "rim_climb"
    tables.append(climbs)
    return tables


def climb_message(f, p, c, narrow, pit):
    """A climb over a narrow obstacle is to check; one out of a closed depression, or a slow one,
    is how the ground lies there: a note."""
    if narrow:
        return (f"accept as a culvert, or check: feature {f} (part {p}) rises {c:.2f} m here going downstream (an "
                f"embankment or culvert, a bridge, or a wrong line)")
    if pit >= PIT_NOTE:
        return (f"note: feature {f} (part {p}) rises {c:.2f} m here going downstream, leaving a closed depression "
                f"{pit:.2f} m deep over its rim: the water that fills it spills here")
    return (f"note: feature {f} (part {p}) rises {c:.2f} m here going downstream over more than {NARROW:.0f} m, "
            f"no narrow obstacle: the lie of the ground, or a wrong line")


def embankment_findings(climb, found):
    """The climbs of CLIMB (their rows) over one embankment (FOUND: join_bands() of the tiles'
    bands): one embankment row per band (at its middle, its crossings counted in value), its
    climbs kept as climb notes (rim climbs among them too); and the bands (ends, crossings,
    features, length) for a layer of their own."""
    climb = {k: v.copy() for k, v in climb.items()}
    count = len(found["length"])
    ends = np.asarray(found["ends"], float).reshape(count, 2, 2)
    crossings = np.zeros(count, np.int32)
    named = np.full(count, "", dtype=object)
    at = np.round(np.column_stack([climb["x"], climb["y"]]), 6)
    for b, (xy, fids) in enumerate(found["members"]):  # one pass per band, a handful per area
        fids = np.unique(fids)
        crossings[b] = len(fids)
        named[b] = ", ".join(map(str, fids[:SHOWN].tolist())) + (" ..." if len(fids) > SHOWN else "")
        middle = ends[b].mean(axis=0)
        wanted = np.round(np.asarray(xy, float).reshape(-1, 2), 6)
        members = np.flatnonzero(rows_in(at, wanted))
        climb["severity"][members] = 3
        climb["kind"][members] = "climb"  # a crossing of the embankment, even where it leaves a depression
        climb["message"][members] = [f"note: one of the {len(fids)} crossings of the embankment "
                                     f"{where(*middle)}; " + m for m in climb["message"][members].tolist()]
    length = np.asarray(found["length"], float)
    middle = ends.mean(axis=1) if count else np.zeros((0, 2))
    table = rows("embankment", middle, np.full(count, -1), np.full(count, -1), crossings, [
        f"accept as culverts, or check: {n} lines climb over one embankment here, {l:.0f} m long (a ridge in the DEM "
        f"along its length: a road or rail embankment, a dam): features {f}"
        for n, l, f in zip(crossings.tolist(), length.tolist(), named.tolist())])
    return climb, table, {"ends": ends, "crossings": crossings, "features": named, "length": length}


def rows_in(rows_a, rows_b):
    """Per row of ROWS_A (x, y): whether ROWS_B holds it."""
    def key(r):
        return np.ascontiguousarray(r, dtype=float).view(np.dtype((np.void, 16))).ravel()
    return np.isin(key(rows_a), key(rows_b)) if len(rows_b) else np.zeros(len(rows_a), bool)


def node_findings(verdict, ev, fid, part, lengths, explained, taken=None, level=None):
    """sink (where a closed depression holds the water), divergence, and the outlets in doubt:
    a weak choice among the data's edges, water staying where no depression holds it (but not at
    the nodes EXPLAINED by another finding, nor those TAKEN by one of network_ends). LEVEL: per
    node the DEM there, kept on the rows of water staying (network_ends pairs them)."""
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
    depth = verdict.depression[k] if verdict.depression is not None else np.zeros(len(k))
    # An undershoot's end says why water stays there: its dangle is the finding, whatever the
    # ground around the line it misses holds.
    held = (depth >= PIT_DEPTH) & ~explained[k]
    free = ~(depth >= PIT_DEPTH) & ~explained[k] & ~(taken[k] if taken is not None else False)
    at = level[k] if level is not None else np.full(len(k), np.nan)
    a, f, d = arriving[k], feed, depth
    tables.append(rows("sink", verdict.node_xy[k[held]], fid[first_line[k[held]]], part[first_line[k[held]]],
                       d[held], [
        f"check this closed depression: water arrives here from {n} line{'s' if n != 1 else ''} ({l:.0f} m of "
        f"network) and nothing leaves; the DEM holds it {x:.2f} m deep: accept it, or look for a missing or "
        f"wrongly joined line" for n, l, x in zip(a[held].tolist(), f[held].tolist(), d[held].tolist())]))
    tables.append(rows("outlet", verdict.node_xy[k[free]], fid[first_line[k[free]]], part[first_line[k[free]]],
                       f[free], [
        f"check where this part of the network leaves: water arrives here from {n} line{'s' if n != 1 else ''} "
        f"({l:.0f} m of network) and nothing leaves, but the DEM holds no closed depression here and the data "
        f"does not end here: a missing or wrongly joined line, or an outlet the data does not show"
        for n, l in zip(a[free].tolist(), f[free].tolist())], level=at[free]))
    k = np.flatnonzero(verdict.kind == VERDICT_NODE_KINDS.index("divergence"))
    leaving = np.bincount(verdict.end_node[high], minlength=count)
    weakest = np.full(count, np.inf)
    np.minimum.at(weakest, verdict.end_node[high], drop[end_line[high]])
    weak_line = np.full(count, -1)
    ends = np.flatnonzero(high)
    pick = ends[drop[end_line[ends]] == weakest[verdict.end_node[ends]]]
    weak_line[verdict.end_node[pick][::-1]] = end_line[pick][::-1]
    tables.append(rows("divergence", verdict.node_xy[k], fid[weak_line[k]], part[weak_line[k]], weakest[k], [
        f"check this node: {n} lines leave it (a braid, or a line digitised or joined wrongly); the least sure of them "
        f"(feature {f}) falls {w:.2f} m" for n, f, w in zip(leaving[k].tolist(), fid[weak_line[k]].tolist(),
                                                           weakest[k].tolist())]))
    if verdict.weak:
        best, runner, gap = (np.array(c) for c in zip(*verdict.weak))
        tables.append(rows("outlet", verdict.node_xy[best], np.full(len(best), -1), np.full(len(best), -1), gap, [
            f"check which way this part of the network leaves: it reaches the data's edge at several ends; the lowest, "
            f"here, is taken for its outlet, but the next ({where(*verdict.node_xy[r])}) lies only {g:.2f} m higher"
            for r, g in zip(runner.tolist(), gap.tolist())]))
    return tables


def node_kinds(verdict, explained):
    """The nodes' kinds as the findings have them: a node where water stays is a `sink` only
    where its finding is one (the DEM holds a closed depression around it, and it is no
    undershoot's end, EXPLAINED); elsewhere it is where its part leaves, an `outlet`."""
    kind = verdict.kind.copy()
    depth = verdict.depression if verdict.depression is not None else np.zeros(len(kind))
    sink = kind == VERDICT_NODE_KINDS.index("sink")
    kind[sink & ~((depth >= PIT_DEPTH) & ~explained)] = VERDICT_NODE_KINDS.index("outlet")
    return kind


def feature_verdicts(verdict, feature, features, ev=None):
    """Per source feature (FEATURES rows): against (1, 0, or -1 where no verdict), and why not
    (EV: the lines' evidence, to tell a line without elevation from a flat one)."""
    decided = verdict.decided
    up = np.bincount(feature[decided & ~verdict.forward], minlength=features)
    down = np.bincount(feature[decided & verdict.forward], minlength=features)
    pieces = np.bincount(feature, minlength=features)
    against = np.where((up > 0) & (down == 0), 1, np.where((down > 0) & (up == 0), 0, -1))
    message = np.full(features, "", dtype=object)
    message[(up > 0) & (down > 0)] = "its pieces flow in opposite directions: split it where they meet"
    none = (up == 0) & (down == 0) & (pieces > 0)
    if ev is not None:
        sampled = np.bincount(feature[np.isfinite(ev["fit_drop"])], minlength=features) > 0
        message[none & sampled] = ("flat and isolated: its part of the network falls too little for an outlet "
                                   "and its own profile cannot tell: no direction")
        message[none & ~sampled] = "no elevation along its lines: no direction"
    else:
        message[none] = "no elevation on its part of the network: no direction"
    ring = verdict.end_node[0::2] == verdict.end_node[1::2]
    rings = np.bincount(feature[ring], minlength=features) > 0
    message[(up == 0) & (down == 0) & rings] = ("a closed ring: its two ends are one node, so it has no direction; "
                                                "split it where the water leaves it, or leave it out")
    message[pieces == 0] = "not in the run (not a line, or dropped)"
    return against, pieces, (up > 0) & (down > 0), message


def feature_counts(feature_verdict):
    """Features in flow direction, against it, and without a direction, as the features layer has
    them (those not in the run aside)."""
    against, pieces = feature_verdict[0], feature_verdict[1]
    return int((against == 0).sum()), int((against == 1).sum()), int(((against < 0) & (pieces > 0)).sum())


def flip_findings(against, middles, fids, drop_along, in_conflict):
    """FLIP for every feature digitised against its verdict (the features layer reverses it);
    MIDDLES: its middle point; severity 2 where its profile contradicts the network."""
    k = np.flatnonzero(against == 1)
    d = np.nan_to_num(drop_along[k])
    doubt = in_conflict[k]
    return [rows("flip", middles[k], fids[k], np.zeros(len(k)), drop_along[k], [
        (f"reverse feature {f}, but check: its network drains it against its digitised order, but its profile rises "
         f"{-x:.2f} m that way (a line joined to the wrong neighbour, a missing link, or a culvert under an "
         f"embankment)" if c else
         f"reverse feature {f}: it is digitised against the flow (its network drains it the other way"
         + (f", and its profile falls {x:.2f} m that way)" if x > 0 else ")"))
        for f, x, c in zip(fids[k].tolist(), d.tolist(), doubt.tolist())], severity=np.where(doubt, 2, 1))]


def dangle_findings(end_xy, end_line, ends, nearest, distance, fid, part, snap, leaves, level=None):
    """Per loose end near another line: a dangle where water leaves its line there (LEAVES: an
    undershoot), else a note (a channel head, or a line without a direction). LEVEL: per end of
    ENDS the DEM there, where it is a mouth or a channel head (network_ends pairs them), else NaN."""
    reach = f"beyond --snap {snap:g}" if snap else "give --snap to join such ends"
    k = np.flatnonzero(nearest >= 0)
    line = end_line[ends[k]]
    other = nearest[k]
    low = leaves[k]
    under, head = np.flatnonzero(low), np.flatnonzero(~low)
    f, o, d = fid[line], fid[other], distance[k]
    z = np.full(len(k), np.nan) if level is None else np.asarray(level, float)[k]
    return [rows("dangle", end_xy[ends[k[under]]], f[under], part[line[under]], d[under], [
        (f"join feature {a} to feature {b} ({m:.1f} m): its downstream end lies on {b} without a junction; split {b} "
         f"there" if m < 1e-6 else
         f"join feature {a} to feature {b} ({m:.1f} m): its downstream end stops short of it ({reach})")
        for a, b, m in zip(f[under].tolist(), o[under].tolist(), d[under].tolist())], level=z[under]),
        rows("head_near", end_xy[ends[k[head]]], f[head], part[line[head]], d[head], [
            f"note: feature {a} starts {m:.1f} m from feature {b} without joining it (a channel head)"
            for a, b, m in zip(f[head].tolist(), o[head].tolist(), d[head].tolist())], level=z[head])]


def crossing_findings(a, b, point, fid, part):
    return [rows("crossing", point, fid[a], part[a], np.full(len(a), np.nan), [
        f"check the crossing of features {f} and {g}: they cross here without a junction (a missing node, or a "
        f"bridge or culvert)"
        for f, g in zip(fid[a].tolist(), fid[b].tolist())])]


def dropped_findings(xy, fids, lengths):
    return [rows("dropped", xy, fids, np.full(len(fids), -1), lengths, [
        f"note: a {l:.2f} m piece of feature {f} at a tile edge is left out of the run: too short for a cell of its own"
        for f, l in zip(np.asarray(fids).tolist(), np.asarray(lengths).tolist())])]


def join_findings(joins, join_fids, snap):
    """Per end joined in a crowded cell (JOINS: x, y, how far apart, NaN) and per piece left out
    there (its middle, its ends' distance, its length); JOIN_FIDS: its feature and the one it joins."""
    joins = np.asarray(joins, float).reshape(-1, 4)
    fids = np.asarray(join_fids, np.int64).reshape(-1, 2)
    given = f"--snap {snap:g}" if snap else "no --snap"
    return [rows("join", joins[:, :2], fids[:, 0], np.full(len(joins), -1), joins[:, 2], [
        (f"join or remove feature {a} here: a piece of it {l:.2f} m long has its two ends {d:.2f} m apart in one 1 m "
         f"cell ({given}), which the run cannot hold apart: left out of this check" if b < 0 else
         f"join the end of feature {a} to feature {b} here: they lie {d:.2f} m apart in one 1 m cell ({given}), "
         f"which the run cannot hold apart: joined here for this check")
        for a, b, d, l in zip(fids[:, 0].tolist(), fids[:, 1].tolist(), joins[:, 2].tolist(), joins[:, 3].tolist())])]


def nodata_findings(end_xy, ends, end_line, fid, part):
    line = end_line[ends]
    return [rows("nodata", end_xy[ends], fid[line], part[line], np.full(len(ends), np.nan), [
        f"check the DEM here: an end of feature {f} (part {p}) lies on a cell without elevation, so the run's "
        f"threshold is not a number"
        for f, p in zip(fid[line].tolist(), part[line].tolist())])]


def counts(table):
    return {k: int((table["kind"] == k).sum()) for k in FINDING_KINDS}
