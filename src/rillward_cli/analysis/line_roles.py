"""What a line's role (tile/feature_roles) changes in the verdict and the findings. A table
without roles is a network of streams, and nothing here changes it.

stream, drainageway  as every line: its profile votes, its climbs and conflicts are findings
canal                its direction from the network only (its profile and the run's rule do not
                     vote); no climb, no conflict: managed flow may look uphill
connector, pipeline  under the ground: no climb, no conflict (its profile still votes)
artificial_path      flat (through a lake): no vote, no climb, no conflict
coastline            an outlet along its length: it joins no part of the network, the lines that
                     end on it leave the data there; it has no direction of its own
Ends in a waterbody (END_LAKE): water that stays there stays in the lake, which is no finding."""

import dataclasses

import numpy as np

from ..arrays import node_table
from ..tile.feature_roles import COASTLINE, ROLES
from .network_direction import EDGE, NONE, classify

#                  stream canal  connector pipeline artificial_path coastline drainageway
VOTES = np.array([True, False, True, True, False, False, True])
CLIMBS = np.array([True, False, False, False, False, False, True])
CLIMB_KEYS = ("climb_line", "climb_forward", "climb_rise", "climb_xy", "climb_narrow", "climb_pit")
COAST_MESSAGE = "a coastline: water leaves the network along it; it has no direction of its own"
assert len(VOTES) == len(CLIMBS) == len(ROLES)


def with_roles(table, role, end_lake):
    """A tile's table with its lines' ROLE and its ends in a waterbody (END_LAKE), the climbs of
    roles that never climb left out, and the ends that stop within EDGE metres of a coastline, or
    are a coastline's own, taken as ends of the data: water leaves there."""
    table = without_climbs({**table, "role": role, "end_lake": end_lake})
    near = table["end_near"]
    short = (near >= 0) & (role[np.maximum(near, 0)] == COASTLINE) & (table["end_near_m"] <= EDGE)
    coast = np.repeat(role == COASTLINE, 2) | short
    return {**table, "end_edge": table["end_edge"] | coast}


def without_climbs(table):
    """The table with the climbs of lines whose role never climbs left out (so no embankment
    counts them either)."""
    role = table.get("role")
    if role is None or not len(table["climb_line"]):
        return table
    keep = CLIMBS[role[table["climb_line"]]]
    if keep.all():
        return table
    return {**table, **{k: table[k][keep] for k in CLIMB_KEYS}}


def nodes_apart(end_xy, role):
    """node_table() of the ends for the network's verdict, a coastline's end apart from the other
    lines' ends there (a coastline joins no part); per end whether another line's end meets a
    coastline there (water leaves the data)."""
    end_node, first_end = node_table(end_xy)
    if role is None or not (role == COASTLINE).any():
        return (end_node, first_end), np.zeros(len(end_xy), bool)
    coast = np.repeat(role == COASTLINE, 2)
    count = len(first_end)
    touched = np.bincount(end_node, weights=coast, minlength=count) > 0
    others = np.bincount(end_node, weights=~coast, minlength=count) > 0
    at_coast = touched[end_node] & ~coast
    moved = np.flatnonzero(coast & others[end_node])
    end_node = end_node.copy()
    end_node[moved] = count + np.arange(len(moved))
    return (end_node, np.r_[first_end, moved]), at_coast


def voting(table):
    """The evidence the network's verdict weighs: a line whose role does not vote has no profile
    and no run's rule there."""
    role = table.get("role")
    if role is None:
        return table
    mute = ~VOTES[role]
    return {**table, "profile": np.where(mute, -1, table["profile"]).astype(table["profile"].dtype),
            "run_decided": table["run_decided"] & ~mute}


def settled(verdict, table, end_outer, at_coast):
    """The verdict as the roles have it: no conflict where a role never climbs; a coastline
    without a direction, its ends back at the nodes of the lines that meet it there; no doubt
    between two outlets on a coastline (water leaves at both)."""
    role = table.get("role")
    if role is None:
        return verdict
    conflict = verdict.conflict & CLIMBS[role]
    coast = role == COASTLINE
    if not coast.any():
        return dataclasses.replace(verdict, conflict=conflict)
    coast_end = np.repeat(coast, 2)
    on_coast = np.bincount(verdict.end_node[at_coast | coast_end], minlength=len(verdict.first_end)) > 0
    weak = [w for w in verdict.weak if not (on_coast[w[0]] and on_coast[w[1]])]
    true_node, _ = node_table(table["end_xy"])
    own = np.full(len(true_node), -1)
    own[true_node[~coast_end]] = verdict.end_node[~coast_end]
    end_node = np.where(coast_end & (own[true_node] >= 0), own[true_node], verdict.end_node)
    decided = verdict.decided & ~coast
    basis = np.where(coast, NONE, verdict.basis)
    count = len(verdict.first_end)
    outer = np.bincount(end_node, weights=end_outer, minlength=count) > 0
    inflow, outflow, kind = classify(end_node, count, verdict.forward, decided, outer)
    return dataclasses.replace(verdict, conflict=conflict & ~coast, decided=decided, basis=basis, end_node=end_node,
                               inflow=inflow, outflow=outflow, kind=kind, weak=weak)


def in_lakes(verdict, table):
    """Per node: an end there lies in a waterbody."""
    lake = table.get("end_lake")
    held = np.zeros(len(verdict.kind), bool)
    if lake is not None:
        held[verdict.end_node[np.asarray(lake, bool)]] = True
    return held


def feature_messages(message, feature, table, features):
    """The features' messages, a coastline's saying why it has no direction."""
    role = table.get("role")
    if role is None or not (role == COASTLINE).any():
        return message
    coast = np.bincount(feature[role == COASTLINE], minlength=features) > 0
    message = message.copy()
    message[coast] = COAST_MESSAGE
    return message
