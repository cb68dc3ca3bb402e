"""The verdict with the directions the user knows held fixed (tile/known_directions), and the
known directions the ground contradicts: a finding `known_conflict`, never an override.

The ground's verdict is the one the network gives without the known directions (the given
outlets and sinks still hold). A known direction is contradicted where both would flip the line
for sure: the ground's verdict drains it the other way by the network, and its profile rises
along the known direction by more than SURE standard errors (profiles), the closed depressions
on its way not explaining the rise (an end in one that fills and spills; a line through one whose
filled profile falls along the known direction, or cannot tell where the rise is STRONG metres:
a filled profile could never tell a smaller one).
Such a line keeps its known
direction, but does not vote for its part's outlet: one wrong value of the field does not turn
the lines around it. The others vote as an outlet would (network_direction.KNOWN).

The network contradicts a known direction too, where its own profile is within the DEM's noise
(by_network): the ground drains the line the other way and, held the known way, the line would
send its part's water where it cannot leave (upstream of it by the ground no terminal at the
data's edge, no closed depression at a node or on a line, no outlet or sink given, where its
part has one elsewhere),
or turn a line on its way to the part's outlet whose own evidence holds against turning (its
profile falls the ground's way by at least STRONG metres and STRONG_SE standard errors, no
closed depression explaining it, no climb over an embankment on it; or its known direction is
the ground's), or SURE_LINES lines on that way whose profiles tell for sure (by SURE standard
errors: one alone may be the DEM's noise, not two): a known line
constrains its part, it does not override stronger evidence on other lines."""


import dataclasses

import numpy as np

from . import findings as fnd
from .network_direction import NETWORK, PIT_DEPTH
from .profiles import STRONG, STRONG_SE

SAYS = {0: "digitised with the flow", 1: "digitised against the flow"}


def held(decide, evidence, outer=None):
    """DECIDE(evidence) -> Verdict, with EVIDENCE's known directions held (OUTER: per end, where
    water leaves the data): (the verdict, its known_why per line: why the ground contradicts
    its known direction (0 where it does not) and the line it would turn; per line whether the
    ground contradicts it, None without known directions)."""
    known = evidence.get("known")
    if known is None or not (known >= 0).any():
        return decide(evidence), None
    ground = decide({**evidence, "known": None})
    why = np.stack([contradicted(ground, known, evidence), np.full(len(known), -1), np.zeros(len(known), np.int64)],
                   axis=1)
    if outer is not None:
        lines = (known >= 0) & (why[:, 0] == 0) & ground.decided & (ground.basis == NETWORK) & \
            (ground.forward != (known == 0))
        code, turned, sure = by_network(ground, known, evidence, outer, lines)
        why[:, 0] = np.where(why[:, 0] > 0, why[:, 0], code)
        why[:, 1] = np.where(code > 0, turned, -1)
        why[:, 2] = np.where(code > 0, sure, 0)
    against = why[:, 0] > 0
    verdict = decide({**evidence, "known_votes": ~against} if against.any() else evidence)
    return dataclasses.replace(verdict, known_why=why), against


def contradicted(ground, known, ev):
    """Per line: its known direction against its profile and the ground's verdict by the network."""
    forward = known == 0
    rising = np.where(forward, 1, 0)  # the profile's code of a line that rises along the known direction
    fill = ev["fill_profile"]
    rise = np.where(forward, -ev["fit_drop"], ev["fit_drop"])
    # A filled profile that cannot tell explains a rise it would have told (one of STRONG metres);
    # a smaller one, on ground pitted by the DEM's noise, it could never tell.
    with np.errstate(invalid="ignore"):
        explained = ((fill >= 0) & (fill != rising)) | ((fill == -1) & (rise >= STRONG))
    explained |= ground.muted if ground.muted is not None else False
    return np.where((known >= 0) & ground.decided & (ground.basis == NETWORK) & (ground.forward != forward) &
                    (ev["profile"] == rising) & ~explained, PROFILE_RISES, 0).astype(np.int64)


PROFILE_RISES, NOWHERE, TURNS, TURNS_SURE = 1, 2, 3, 4  # why a known direction is contradicted
SURE_LINES = 2  # lines on one way whose profiles tell for sure: more than the DEM's noise would make


def by_network(ground, known, ev, outer, lines):
    """Per line of LINES (known, drained the other way by the GROUND's network): NOWHERE where
    held the known way its water could not leave, TURNS where it would turn a line whose own
    evidence holds against it (TURNS_SURE: SURE_LINES or more lines whose profiles tell for sure);
    0 elsewhere. And per line the first such line it would turn (-1 none), and how many sure ones."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import breadth_first_order

    count = len(ground.first_end)
    n = len(known)
    out = np.zeros(n, np.int64)
    turned = np.full(n, -1)
    if not lines.any():
        return out, turned, np.zeros(n, np.int64)
    u, v = ground.end_node[0::2], ground.end_node[1::2]
    tree = ground.decided & (ground.basis == NETWORK) & (u != v)
    up, down = np.where(ground.forward, u, v), np.where(ground.forward, v, u)
    # Per node the ground's line leaving it toward the outlet (a tree's lines: one per node).
    out_line = np.full(count, -1)
    out_line[up[tree]] = np.flatnonzero(tree)
    degree = np.bincount(ground.end_node, minlength=count)
    at_edge = np.bincount(ground.end_node, weights=outer, minlength=count) > 0
    leaves = (at_edge & (degree == 1)) | (ground.depression >= PIT_DEPTH)
    through = np.repeat(ev["fill_profile"] != -2, 2)  # a line through a closed depression may end its water there
    leaves[ground.end_node[through]] = True
    given = ev.get("end_given")
    if given is not None:
        leaves[ground.end_node[given > 0]] = True
    # Nodes with a place to leave upstream of them (or there): reached from those places downstream.
    t = np.flatnonzero(tree)
    graph = coo_matrix((np.ones(len(t) + int(leaves.sum())),
                        (np.r_[up[t], np.full(int(leaves.sum()), count)], np.r_[down[t], np.flatnonzero(leaves)])),
                       shape=(count + 1, count + 1)).tocsr()
    reached = np.zeros(count + 1, bool)
    reached[breadth_first_order(graph, count, directed=True, return_predecessors=False)] = True
    k = np.flatnonzero(lines)
    nowhere = ~reached[up[k]] & leaves[ground.outlet[up[k]]] & (ev["profile"][k] != known[k])
    out[k[nowhere]] = NOWHERE
    # Per line of the tree, whether its own evidence holds against turning it: firm alone, sure
    # (its profile tells its direction for sure) by SURE_LINES on one way.
    g = np.where(ground.forward, 0, 1)  # the profile's code of a line falling the ground's way
    drop = np.abs(ev["fit_drop"])
    fill = ev["fill_profile"]
    sure = tree & (ev["profile"] == g) & ((fill == -2) | (fill == g))
    if ground.muted is not None:
        sure &= ~ground.muted
    if ev.get("climb_line") is not None:  # a climb over an embankment: a culvert, no evidence of direction
        sure[ev["climb_line"][ev["climb_narrow"]]] = False
    with np.errstate(invalid="ignore"):
        firm = (sure & (drop >= STRONG) & (drop > STRONG_SE * ev["fit_se"])) | (tree & (known == g))
    k = k[~nowhere]
    first_firm = first_on_way(firm, out_line, down, count)[down[k]]
    first_sure = first_on_way(sure, out_line, down, count)[down[k]]
    sure_count = count_on_way(sure, out_line, down, count)[down[k]]
    many = (first_firm < 0) & (sure_count >= SURE_LINES)
    out[k[first_firm >= 0]] = TURNS
    out[k[many]] = TURNS_SURE
    turned[k] = np.where(first_firm >= 0, first_firm, np.where(many, first_sure, -1))
    lines_turned = np.zeros(n, np.int64)
    lines_turned[k[many]] = sure_count[many]
    return out, turned, lines_turned


def ways(out_line, down, count):
    """Per node (and a last one beyond every outlet) the line leaving it and the node it leads to."""
    at = out_line >= 0
    line = np.full(count + 1, -1)
    line[:count][at] = out_line[at]
    nxt = np.full(count + 1, count)
    nxt[:count][at] = down[out_line[at]]
    return line, nxt


def first_on_way(mark, out_line, down, count):
    """Per node the first line MARKed on its way to its outlet, -1 none (pointer jumping)."""
    line, nxt = ways(out_line, down, count)
    hit = np.where((line >= 0) & mark[np.maximum(line, 0)], line, -1)
    for _ in range(64):
        need = (hit < 0) & (nxt < count)
        if not need.any():
            break
        hit[need] = hit[nxt[need]]
        nxt[need] = nxt[nxt[need]]
    return hit


def count_on_way(mark, out_line, down, count):
    """Per node how many lines MARKed lie on its way to its outlet (pointer jumping)."""
    line, nxt = ways(out_line, down, count)
    way = ((line >= 0) & mark[np.maximum(line, 0)]).astype(np.int64)
    for _ in range(64):
        if (nxt == count).all():
            break
        way = way + way[nxt]
        nxt = nxt[nxt]
    return way


def with_conflicts(verdict, against, table):
    """The verdict carrying its known conflicts; none where a role never climbs (managed flow may
    look uphill) or has no direction (a coastline)."""
    if against is None:
        return verdict
    from .line_roles import CLIMBS

    role = table.get("role")
    if role is not None:
        against = against & CLIMBS[role]
    return dataclasses.replace(verdict, known_conflict=against & verdict.decided)


def known_conflict_findings(verdict, ev, fid, part, feature):
    """One `known_conflict` per feature with a contradicted known direction, at the middle of its
    line that rises most, saying why (its profile, or its network: where its water could not
    leave, or the feature it would turn)."""
    if verdict.known_conflict is None:
        return []
    k = np.flatnonzero(verdict.known_conflict)
    rise = np.where(verdict.forward, -ev["fit_drop"], ev["fit_drop"])[k]
    order = np.lexsort((-rise, feature[k]))
    k, rise = k[order], rise[order]
    first = np.r_[True, feature[k][1:] != feature[k][:-1]] if len(k) else np.zeros(0, bool)
    k, rise = k[first], rise[first]
    se = ev["fit_se"][k]
    says = np.where(verdict.forward[k], 0, 1)
    why = verdict.known_why[k] if verdict.known_why is not None else np.tile([PROFILE_RISES, -1, 0], (len(k), 1))
    known = ev.get("known")

    def because(code, t, r, s, many):
        if code == NOWHERE:
            return ("the field's way its water has nowhere to leave (upstream of it no end at the data's edge, "
                    "no closed depression, no outlet or sink given)")
        if code == TURNS_SURE:
            return (f"the field's way it would turn {many} lines whose profiles fall the other way for sure, the first "
                    f"feature {fid[t]} (part {part[t]}), whose profile falls {abs(ev['fit_drop'][t]):.2f} m "
                    f"(+/- {ev['fit_se'][t]:.2f} m)")
        if code == TURNS:
            held_by = "its direction field says otherwise" if known is not None and known[t] >= 0 else \
                f"whose profile falls {abs(ev['fit_drop'][t]):.2f} m (+/- {ev['fit_se'][t]:.2f} m) the other way"
            return f"the field's way it would turn feature {fid[t]} (part {part[t]}), {held_by}"
        return f"its profile rises {r:.2f} m (+/- {s:.2f} m) along the field's direction and its network drains it " \
            "the other way"
    return [fnd.rows("known_conflict", ev["mid_xy"][k], fid[k], part[k], rise, [
        f"check feature {f} (part {p}): the direction field says it is {SAYS[d]}, but the ground says the other "
        f"way: {because(c, t, r, s, m)}; kept as the field says"
        for f, p, d, r, s, c, t, m in zip(fid[k].tolist(), part[k].tolist(), says.tolist(), rise.tolist(), se.tolist(),
                                          why[:, 0].tolist(), why[:, 1].tolist(), why[:, 2].tolist())])]


def without_known_climbs(climbs, verdict, fid):
    """The climbs but those of features whose known direction is contradicted: their
    known_conflict says it (as a conflict's line has no climb)."""
    if verdict.known_conflict is None or not verdict.known_conflict.any():
        return climbs
    keep = ~np.isin(climbs["source_fid"], fid[verdict.known_conflict])
    return {k: v[keep] for k, v in climbs.items()}


def said_flips(flips, verdict, feature, features, against):
    """The flips (FLIPS: flip_findings' tables, a row per feature AGAINST 1) of features whose
    direction the field gives: reversed because the field says so, for sure (the corrected copy
    reverses a flip of severity 1), even where the ground contradicts it (its known_conflict is
    the one to check)."""
    if verdict.known_conflict is None:
        return flips
    from .network_direction import FIELD

    by_field = np.bincount(feature[verdict.basis == FIELD], minlength=features) > 0
    doubt = np.bincount(feature[verdict.known_conflict], minlength=features) > 0
    k = np.flatnonzero(against == 1)
    said = by_field[k]
    if not said.any():
        return flips
    table = {name: v.copy() for name, v in flips[0].items()}
    table["severity"][said] = 1
    table["message"][said] = [
        f"reverse feature {f}: the direction field says it is digitised against the flow"
        + (" (the ground says otherwise: see its known_conflict)" if c else "")
        for f, c in zip(table["source_fid"][said].tolist(), doubt[k][said].tolist())]
    return [table]
