"""Each line's direction from its network. Water leaves each connected part of the network at
its outlet, chosen by evidence among its terminals: where the data ends (a terminal within EDGE
metres of the area's edge or of cells without data: a line that stops there leaves the data) or
a closed depression of the DEM starts PRIOR ahead, and the one that makes the part's lines agree
best with their own profiles wins; the first guess, kept on a tie, is the lowest terminal at the
data's edge, else the part's lowest node. Every line then drains toward the outlet along the
network, so that in a tree each line has exactly one direction. Lines on a loop (braids, side
channels) have no such answer: their own profile decides, else the run's rule, else their place
in the tree (from farther to nearer the outlet).

What the user knows holds (evidence "known": per line WITH, AGAINST or -1 unknown, and
"end_given": per end an outlet or a sink they name, tile/given_places): a given outlet or sink
starts GIVEN ahead as its part's outlet (a given sink holds its water, whatever the fill-and-spill
rule says), a line of known direction weighs KNOWN in the choice (unless "known_votes" mutes it),
and keeps its direction whatever the network says; unknown lines are decided as any other.

Inside the area, a part whose nodes all lie within WEAK_OUTLET of one another has no outlet the
DEM can tell (a short isolated line on flat ground): each of its lines then takes its own
profile's direction, or none; unless exactly one of its ends stops short of another line: water
leaves there (an undershoot).

The graph is compact: two end positions per line (a cut end at its point on the tile edge, so
that pieces on both sides of an edge meet), whether each end is on the area's edge, and per-line
evidence. Nothing here needs a line's vertices."""

import dataclasses

import numpy as np

from ..arrays import node_table
from .spill_levels import PIT_DEPTH, beyond, deepest_per_node, hollow_depth, over_rim, spilling

EDGE = 2.0           # metres: a terminal this close to the area's edge is where water leaves it
WEAK_OUTLET = 0.5    # metres: edge terminals whose elevations differ by less make a weak choice
CONFLICT = 0.5       # metres: a profile that rises at least this much against the network, and
CONFLICT_SE = 3.0    # by this many standard errors, contradicts it strongly
CAP = 5.0            # standard errors: the most one line's profile weighs in choosing an outlet
PRIOR = 12.0         # what a terminal at the data's edge or in a closed depression starts ahead
HELD_DEPTH = 1.0     # metres: where lines meet, a closed depression this deep may hold their water
KNOWN = 24.0         # what a line of known direction weighs in choosing its part's outlet: twice PRIOR
GIVEN = 1.0e6        # what an outlet or sink the user gives starts ahead: more than any part's lines

NETWORK, PROFILE, RUN_RULE, PLACE, NONE, FIELD = range(6)
BASES = ["network", "profile", "run's rule", "place in the network", "none", "direction field"]

VERDICT_NODE_KINDS = ["outlet", "sink", "divergence", "source", "through", "confluence", "isolated"]


@dataclasses.dataclass
class Verdict:
    forward: np.ndarray      # per line: water flows in its digitised order
    decided: np.ndarray      # per line: a direction could be given
    basis: np.ndarray        # per line: index into BASES
    in_loop: np.ndarray      # per line: on a loop of the network
    conflict: np.ndarray     # per line: its profile strongly contradicts the network
    end_node: np.ndarray     # per end (first, last of every line): its node
    first_end: np.ndarray    # per node: its first end
    node_xy: np.ndarray
    node_z: np.ndarray
    part: np.ndarray         # per node: its connected part
    outlet: np.ndarray       # per node: the outlet of its part
    inflow: np.ndarray       # per node: lines arriving, leaving
    outflow: np.ndarray
    kind: np.ndarray         # per node: index into VERDICT_NODE_KINDS
    weak: list               # (outlet node, runner-up node, elevation gap) where the choice is weak
    depression: np.ndarray = None  # per node: depth of the closed depression around it (0 none)
    known_conflict: np.ndarray = None  # per line: its known direction strongly contradicted by the ground
    known_why: np.ndarray = None  # per line: why (known_verdict), and the line it would turn
    muted: np.ndarray = None  # per line: an end in a depression that fills and spills (its profile did not vote)


def lowest_per_part(candidates, z, part, parts):
    """Per part: its candidate node with the lowest elevation (NaN last), -1 where it has none;
    and the runner-up's elevation gap."""
    nodes = np.flatnonzero(candidates)
    key = np.where(np.isnan(z[nodes]), np.inf, z[nodes])
    order = np.lexsort((nodes, key, part[nodes]))
    nodes, key = nodes[order], key[order]
    p = part[nodes]
    head = np.r_[True, p[1:] != p[:-1]] if len(p) else np.zeros(0, bool)
    best = np.full(parts, -1)
    best[p[head]] = nodes[head]
    second = np.r_[False, ~head[1:] & head[:-1]] if len(p) else np.zeros(0, bool)
    runner = np.full(parts, -1)
    runner[p[second]] = nodes[second]
    return best, runner


def orient(end_xy, end_outer, end_z, evidence, run_forward, run_decided, nodes=None):
    """END_XY: 2 per line (first, last); END_OUTER: that end lies in the area's outermost EDGE
    metres or at a cut with nothing beyond; END_Z: the DEM at each end; EVIDENCE: line_evidence's
    fit_drop, fit_se and profile; RUN_FORWARD, RUN_DECIDED: the run's own rule; NODES: node_table()
    of END_XY where the caller has it."""
    # scipy where it is used: a command that never decides a network does not pay its import.
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    lines = len(end_xy) // 2
    end_node, first_end = nodes if nodes is not None else node_table(end_xy)
    count = len(first_end)
    u, v = end_node[0::2], end_node[1::2]
    node_z = end_z[first_end]
    # Which node lies lowest: the fits of the lines that meet there, steadier than one sample.
    fitted = np.stack([evidence["fit_first"], evidence["fit_first"] - evidence["fit_drop"]], axis=1).ravel()
    known = np.isfinite(fitted)
    seen = np.bincount(end_node[known], minlength=count)
    level = np.bincount(end_node[known], weights=fitted[known], minlength=count) / np.maximum(seen, 1)
    level = np.where(seen > 0, level, node_z)
    degree = np.bincount(u, minlength=count) + np.bincount(v, minlength=count)
    outer = np.bincount(end_node, weights=end_outer, minlength=count) > 0
    terminal = degree == 1

    pit = evidence.get("end_pit")
    node_depth = deepest_per_node(pit, end_node, count) if pit is not None else np.zeros(count)
    graph = coo_matrix((np.ones(lines), (u, v)), shape=(count, count))
    parts, part = connected_components(graph, directed=False)
    spills = spilling(evidence.get("end_holds"), end_node, part, parts, end_xy[first_end], beyond(evidence, end_node, count))
    spills |= over_rim(evidence, end_node, count)
    known, given, held_part = given_evidence(evidence, end_node, count, part, parts, u)
    if given is not None:
        spills = spills & ~(given == 2)  # a sink the user gives holds its water
    holding = np.where(spills, 0.0, node_depth)
    # A line with an end in a depression that spills climbs over its rim whichever way the water
    # goes: its profile does not choose the outlet.
    filled = hollow_depth(evidence, end_node, count, part, node_depth, spills & (node_depth >= PIT_DEPTH))
    spilled = spills & (filled >= PIT_DEPTH)
    muted = spilled[u] | spilled[v]
    # Where a depression spills, water stands at its rim: the lowest node is sought on the
    # depression-filled ground.
    level = np.where(spilled, level + filled, level)
    edge_best, edge_runner = lowest_per_part(terminal & outer, level, part, parts)
    low_best, _ = lowest_per_part(np.ones(count, bool), level, part, parts)
    outlet_of = np.where(edge_best >= 0, edge_best, low_best)
    weak = []
    two = np.flatnonzero((edge_best >= 0) & (edge_runner >= 0))
    gap = level[edge_runner[two]] - level[edge_best[two]]
    for k in np.flatnonzero(~(gap >= WEAK_OUTLET)).tolist():
        weak.append((int(edge_best[two[k]]), int(edge_runner[two[k]]), float(gap[k])))
    # Inside the area, a part whose nodes all lie within WEAK_OUTLET of one another has no outlet
    # the DEM can tell: there only the lines' own profiles speak.
    inner = edge_best < 0
    by_part = np.argsort(part, kind="stable")
    starts = np.r_[0, np.flatnonzero(np.diff(part[by_part])) + 1] if count else np.zeros(0, np.int64)
    relief = np.fmax.reduceat(level[by_part], starts) - np.fmin.reduceat(level[by_part], starts) if count else \
        np.zeros(0)

    depth, pred, tree_line_of, is_tree = ways_to(outlet_of, u, v, count, parts)
    # A mouth beside a lower channel head (a broken connection): water goes on there; not on a
    # part whose relief is the DEM's noise, where neither its mouth nor the head can be told.
    broken = broken_mouths(evidence.get("end_head_m"), end_node, count) & ~outer & \
        ~(inner & ~(relief >= WEAK_OUTLET))[part]
    # Of the places where water could leave, the one its lines' own profiles agree with best.
    prior = outlet_prior(terminal, outer, holding, broken)
    if given is not None:
        prior = prior + np.where(given > 0, GIVEN, 0.0)
    chosen = best_outlets(outlet_of, depth, pred, tree_line_of, u, v, evidence, part, parts, prior, terminal, level,
                          np.where(holding >= PIT_DEPTH, holding, 0.0), muted, known_weights(evidence, known))
    weak = [w for w in weak if not held_part[part[w[0]]]]  # the user says where it leaves
    moved = chosen != outlet_of
    if moved.any():
        outlet_of = chosen
        weak = [w for w in weak if not moved[part[w[0]]]]
        depth, pred, tree_line_of, is_tree = ways_to(outlet_of, u, v, count, parts)
    flat_inner = inner & ~(relief >= WEAK_OUTLET) & ~held_part
    short = stopping_short(evidence.get("end_near"), end_node, terminal, part, parts, flat_inner)
    if (short >= 0).any():
        outlet_of = np.where(short >= 0, short, outlet_of)
        depth, pred, tree_line_of, is_tree = ways_to(outlet_of, u, v, count, parts)
    # Water leaves at the data's edge whatever the DEM says at that very end (often nothing).
    part_known = ((np.isfinite(level[outlet_of]) | outer[outlet_of]) & ~(flat_inner & (short < 0))) | held_part
    root = count
    child = np.flatnonzero(pred[:count] >= 0)
    child = child[pred[child] != root]
    forward = np.zeros(lines, bool)
    tree_lines = tree_line_of[child]
    forward[tree_lines] = u[tree_lines] == child  # from the child toward its outlet

    # Loops: each line off the tree closes one, with the tree's lines up to where its ends' ways meet.
    in_loop = ~is_tree
    a, b = u[in_loop].copy(), v[in_loop].copy()
    loop_node = np.zeros(count + 1, bool)
    while len(a):
        go = a != b
        a, b = a[go], b[go]
        if not len(a):
            break
        up_a = depth[a] >= depth[b]
        step = np.where(up_a, a, b)
        loop_node[step] = True
        a = np.where(up_a, pred[a], a)
        b = np.where(up_a, b, pred[b])
    in_loop[tree_line_of[np.flatnonzero(loop_node[:count] & (tree_line_of >= 0))]] = True

    basis = np.where(in_loop, NONE, NETWORK)
    profile = evidence["profile"]
    by_profile = in_loop & (profile >= 0)
    forward[by_profile] = profile[by_profile] == 0
    basis[by_profile] = PROFILE
    by_run = in_loop & ~by_profile & run_decided
    forward[by_run] = run_forward[by_run]
    basis[by_run] = RUN_RULE
    by_place = in_loop & ~by_profile & ~by_run & (depth[u] != depth[v])
    forward[by_place] = depth[u[by_place]] > depth[v[by_place]]
    basis[by_place] = PLACE
    # A part without a known outlet: each line by its own profile, if that can tell.
    unknown = ~part_known[part[u]]
    own = unknown & (profile >= 0)
    forward[own] = profile[own] == 0
    basis[own] = PROFILE
    basis[unknown & ~own] = NONE
    # A closed ring (both ends one node) has no way for water along it, whatever its profile.
    basis[u == v] = NONE
    if known is not None:  # what the user knows holds, whatever the network says
        fixed = known >= 0
        forward[fixed] = known[fixed] == 0
        basis[fixed] = FIELD
    decided = basis != NONE

    rise_against = np.where(forward, -evidence["fit_drop"], evidence["fit_drop"])
    conflict = decided & (basis == NETWORK) & (rise_against >= CONFLICT) & \
        (rise_against > CONFLICT_SE * evidence["fit_se"])

    inflow, outflow, kind = classify(end_node, count, forward, decided, outer)
    return Verdict(forward, decided, basis, in_loop, conflict, end_node, first_end, end_xy[first_end], node_z, part,
                   outlet_of[part], inflow, outflow, kind, weak, node_depth, muted=muted)


def classify(end_node, count, forward, decided, outer):
    """Nodes by the verdict's directions: outlet (nothing leaves, at the area's edge), sink
    (water arrives and nothing leaves, inside the area), divergence (two or more leave), source,
    through, confluence; isolated where no line with a direction touches it."""
    is_first = np.tile([True, False], len(forward))
    line = np.repeat(np.arange(len(forward)), 2)
    d = decided[line]
    high = d & (forward[line] == is_first)
    low = d & ~high
    inflow = np.bincount(end_node, weights=low, minlength=count).astype(np.int64)
    outflow = np.bincount(end_node, weights=high, minlength=count).astype(np.int64)
    kind = np.full(count, VERDICT_NODE_KINDS.index("isolated"))
    kind[(inflow >= 2) & (outflow == 1)] = VERDICT_NODE_KINDS.index("confluence")
    kind[(inflow == 1) & (outflow == 1)] = VERDICT_NODE_KINDS.index("through")
    kind[(inflow == 0) & (outflow == 1)] = VERDICT_NODE_KINDS.index("source")
    kind[(outflow == 0) & (inflow >= 1)] = VERDICT_NODE_KINDS.index("sink")
    kind[(outflow == 0) & (inflow >= 1) & outer] = VERDICT_NODE_KINDS.index("outlet")
    kind[outflow >= 2] = VERDICT_NODE_KINDS.index("divergence")
    return inflow, outflow, kind


def stopping_short(end_near, end_node, terminal, part, parts, flat_inner, broken=None):
    """Per part: its one terminal that stops short of another line (END_NEAR: per end, the line
    it lies within reach of, or -1) or node beside a lower channel head (BROKEN), where the part
    lies flat inside the area (FLAT_INNER) and has exactly one such node: water leaves there,
    into the line it misses (an undershoot, a broken connection); -1 elsewhere."""
    short = np.full(parts, -1)
    if end_near is None:
        return short
    count = len(part)
    near = terminal & (np.bincount(end_node[end_near >= 0], minlength=count) > 0)
    if broken is not None:
        near |= broken
    nodes = np.flatnonzero(near)
    one = flat_inner & (np.bincount(part[nodes], minlength=parts) == 1)
    nodes = nodes[one[part[nodes]]]
    short[part[nodes]] = nodes
    return short


def ways_to(outlet_of, u, v, count, parts):
    """One search from a root joined to every part's outlet: per node its depth (lines to its
    outlet) and predecessor, per node the tree line joining it to its predecessor, per line
    whether it is on the tree."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import breadth_first_order, dijkstra

    lines = len(u)
    root = count
    rows = np.r_[u, np.full(parts, root)]
    cols = np.r_[v, outlet_of]
    tree = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(count + 1, count + 1)).tocsr()
    hops = dijkstra(tree, directed=False, indices=root, unweighted=True)
    depth = np.where(np.isfinite(hops), hops, 0).astype(np.int64)
    # Among equally short ways, the breadth-first search's first: the same for a part alone as
    # within the whole area, so that the parts can be decided apart.
    _, pred = breadth_first_order(tree, root, directed=False, return_predecessors=True)
    pred[root] = -9999
    # The tree line of each node: the first line joining it to its predecessor.
    lo, hi = np.minimum(u, v), np.maximum(u, v)
    child = np.flatnonzero(pred[:count] >= 0)
    child = child[pred[child] != root]
    ck = np.minimum(child, pred[child]) * (count + 1) + np.maximum(child, pred[child])
    lk = lo * (count + 1) + hi
    line_order = np.argsort(lk, kind="stable")
    at = np.searchsorted(lk[line_order], ck)
    tree_line_of = np.full(count, -1)
    tree_line_of[child] = line_order[at]
    is_tree = np.zeros(lines, bool)
    is_tree[tree_line_of[child]] = True
    return depth, pred, tree_line_of, is_tree


def given_evidence(evidence, end_node, count, part, parts, u):
    """What the user knows, from EVIDENCE: per line its known direction (None without), per node
    1 a given outlet, 2 a given sink, 0 neither (None without), and per part whether it holds
    any of them (then the user, not the flat ground, says where it leaves)."""
    known, end_given = evidence.get("known"), evidence.get("end_given")
    held_part = np.zeros(parts, bool)
    given = None
    if end_given is not None and (end_given > 0).any():
        given = np.zeros(count, np.int8)
        np.maximum.at(given, end_node[end_given == 2], 2)
        given[end_node[end_given == 1]] = 1
        held_part[part[given > 0]] = True
    if known is not None and (known >= 0).any():
        held_part[part[u[known >= 0]]] = True
    else:
        known = None
    return known, given, held_part


def known_weights(evidence, known):
    """Per line the direction that votes for the outlet in place of its profile's, and its
    weight (KNOWN), for the lines of known direction that vote ("known_votes"); None without."""
    if known is None:
        return None
    votes = evidence.get("known_votes")
    voting = (known >= 0) & (votes if votes is not None else True)
    return voting, known


def outlet_prior(terminal, outer, node_depth, broken=None):
    """Per node, how far it starts ahead as an outlet: PRIOR for a terminal at the data's edge or
    in a closed depression, where lines meet in a closed depression at least HELD_DEPTH deep
    (its bottom, where the water of its flanks gathers: shallower, a junction of flat ground), and
    at a mouth beside a lower channel head (BROKEN: the water goes on in the head's line)."""
    held = node_depth >= PIT_DEPTH
    way_out = (terminal & (outer | held)) | (node_depth >= HELD_DEPTH)
    if broken is not None:
        way_out |= broken
    return np.where(way_out, PRIOR, 0.0)


def broken_mouths(end_head_m, end_node, count):
    """Per node: one of its ends has a lower channel head within reach (END_HEAD_M, per end: how
    far, NaN none; network_ends.lower_heads)."""
    if end_head_m is None:
        return np.zeros(count, bool)
    return np.bincount(end_node, weights=np.isfinite(end_head_m), minlength=count) > 0


def best_outlets(outlet_of, depth, pred, tree_line_of, u, v, evidence, part, parts, prior, terminal, level,
                 held=None, muted=None, known=None):
    """Per part: the outlet that makes its tree's lines agree best with their own profiles, among
    its terminals, the nodes with a PRIOR (outlet_prior) and the outlet found so far. Moving the
    outlet from the root to a node reverses exactly the lines on the way between them, so every
    node's score follows from the root's by one sum along that way (pointer jumping: a few passes
    over the nodes)."""
    count = len(part)
    profile = evidence["profile"]
    with np.errstate(invalid="ignore", divide="ignore"):
        t = np.abs(evidence["fit_drop"]) / evidence["fit_se"]
    weight = np.where(profile >= 0, np.minimum(np.nan_to_num(t), CAP), 0.0)
    if muted is not None:  # lines whose profile says nothing of the outlet (MUTED)
        weight[muted] = 0.0
    if known is not None:  # KNOWN: (lines that vote, their known direction), as a profile would
        voting, direction = known
        profile = np.where(voting, direction, profile)
        weight = np.where(voting, KNOWN, weight)
    child = np.flatnonzero((tree_line_of >= 0))
    line = tree_line_of[child]
    # Agreement of each tree line when it drains from its child to its predecessor.
    toward = np.where(u[line] == child, profile[line] == 0, profile[line] == 1)
    s = np.zeros(count + 1)
    s[child] = np.where(toward, weight[line], -weight[line])
    base = np.bincount(part[child], weights=s[child], minlength=parts)
    # Sum of s along each node's way to its part's outlet.
    way = s.copy()
    up = pred[:count].copy()
    up[up < 0] = count
    up[outlet_of] = count
    up = np.r_[up, count]
    for _ in range(int(max(depth.max(initial=0), 1)).bit_length() + 1):
        way = way + way[up]
        up = up[up]
    score = base[part] - 2.0 * way[:count]
    # Where lines meet in a closed depression, the water may stay there too.
    candidate = terminal | (prior > 0)
    candidate[outlet_of] = True
    total = np.round(np.where(candidate, score + prior, -np.inf), 6)
    # Ties go to the deepest closed depression (HELD: per node its depth), where the lines of one
    # meet at its bottom; then to the outlet found so far, then to the lowest node.
    current = np.zeros(count, bool)
    current[outlet_of] = True
    held = np.zeros(count) if held is None else held
    key = np.lexsort((np.nan_to_num(level, nan=np.inf), ~current, -held, -total, part))
    first = key[np.r_[True, part[key][1:] != part[key][:-1]]] if count else key
    chosen = outlet_of.copy()
    chosen[part[first]] = first
    return chosen
