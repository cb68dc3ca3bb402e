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
the lines around it. The others vote as an outlet would (network_direction.KNOWN)."""

import dataclasses

import numpy as np

from . import findings as fnd
from .network_direction import NETWORK
from .profiles import STRONG

SAYS = {0: "digitised with the flow", 1: "digitised against the flow"}


def held(decide, evidence):
    """DECIDE(evidence) -> Verdict, with EVIDENCE's known directions held: (the verdict, per line
    whether the ground contradicts its known direction; None without known directions)."""
    known = evidence.get("known")
    if known is None or not (known >= 0).any():
        return decide(evidence), None
    ground = decide({**evidence, "known": None})
    against = contradicted(ground, known, evidence)
    verdict = decide({**evidence, "known_votes": ~against} if against.any() else evidence)
    return verdict, against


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
    return (known >= 0) & ground.decided & (ground.basis == NETWORK) & (ground.forward != forward) & \
        (ev["profile"] == rising) & ~explained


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
    line that rises most."""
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
    return [fnd.rows("known_conflict", ev["mid_xy"][k], fid[k], part[k], rise, [
        f"check feature {f} (part {p}): the direction field says it is {SAYS[d]}, but the ground says the other "
        f"way: its profile rises {r:.2f} m (+/- {s:.2f} m) along the field's direction and its network drains it "
        f"the other way; kept as the field says"
        for f, p, d, r, s in zip(fid[k].tolist(), part[k].tolist(), says.tolist(), rise.tolist(), se.tolist())])]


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
