"""Every rise along a line, going either way: a vertex lies RISE above the lowest vertex of the
REACH metres before it; the vertices more than CLIMB above make runs, and each run is one rise,
at its top (its highest vertex), measured from the lowest vertex within REACH before the run. An embankment 2.5 m high crossed
twice, or two roads, are two rises; a line's largest rise met over more than REACH (a slow
climb) is one more where no run holds it.

The lowest vertex of a window is a range-minimum query over a sparse table (a level per power of two
up to the longest line's vertex count), so that all lines of a tile take a few passes over their vertices."""

import numpy as np

CLIMB = 1.0    # metres: a rise going downstream larger than this is a finding
REACH = 100.0  # metres: how far back along the line a rise is measured from
GAP = 25.0     # metres: a rise that dips below CLIMB for less than this goes on


def range_minimum(z, longest):
    """A function giving, per pair of vertex indices (a, b), the least of Z[a..b] (NaN left out;
    +inf where all are NaN); LONGEST: the longest range asked for."""
    n = len(z)
    table = [np.where(np.isnan(z), np.inf, z)]
    for k in range(1, int(max(longest, 1)).bit_length()):
        prev, step = table[-1], 1 << (k - 1)
        table.append(np.minimum(prev, np.r_[prev[step:], np.full(step, np.inf)]))
    stack = np.stack(table) if n else np.zeros((1, 0))

    def least(a, b):
        k = np.floor(np.log2(np.maximum(b - a + 1, 1))).astype(np.int64)
        return np.minimum(stack[k, a], stack[k, b - (1 << k) + 1])
    return least


def runs_of_rises(z, owner, s, reach=REACH, climb=CLIMB):
    """Going from each line's first vertex to its last: per rise (line, vertex at its top, rise
    from the lowest vertex within REACH before the run began up to its top)."""
    n = len(z)
    if not n:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0)
    # One axis for all lines: each line far beyond the one before, so no window reaches back into it.
    along = s + owner * (s.max(initial=0.0) + 2 * reach + 1.0)
    start = np.searchsorted(along, along - reach, side="left")
    index = np.arange(n)
    first = np.searchsorted(owner, owner, side="left")
    # Every range asked for lies within one line: the longest line bounds the table's levels.
    least = range_minimum(z, int(np.bincount(owner).max()))
    rise = z - least(start, index)
    rise = np.where(np.isfinite(rise), rise, -np.inf)
    k = np.flatnonzero(rise > climb)
    if not len(k):
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0)
    # A run goes on over dips shorter than GAP (the noise of a rise that hovers near CLIMB).
    new = np.r_[True, (owner[k][1:] != owner[k][:-1]) | (along[k][1:] - along[k][:-1] > GAP)]
    head = np.zeros(n, bool)
    head[k[new]] = True
    label = np.zeros(n, np.int64)
    label[k] = np.cumsum(new) - 1
    order = k[np.lexsort((-z[k], label[k]))]
    top = order[np.r_[True, label[order][1:] != label[order][:-1]]]
    # The whole rise of a run longer than REACH: from the lowest point before it on its line.
    began = np.flatnonzero(head)[label[top]]
    low = least(np.maximum(start[began], first[began]), top)
    return owner[top], top, z[top] - low


def all_rises(z, owner, first, s, length, largest):
    """Every rise both ways: (line, forward: going first to last, rise, vertex at the top).
    LARGEST: per line and way, (rise, top vertex) of its largest rise over its whole length."""
    lines = len(first)
    count = len(z)
    line_f, top_f, rise_f = runs_of_rises(z, owner, s)
    # Backward: the vertices in reverse, lines renumbered from the end.
    ownerb = (lines - 1) - owner[::-1]
    sb = (length[owner] - s)[::-1]
    line_b, top_b, rise_b = runs_of_rises(z[::-1], ownerb, sb)
    line_b, top_b = (lines - 1) - line_b, count - 1 - top_b
    line = np.r_[line_f, line_b]
    forward = np.r_[np.ones(len(line_f), bool), np.zeros(len(line_b), bool)]
    rise = np.r_[rise_f, rise_b]
    top = np.r_[top_f, top_b]
    # A slow climb, longer than REACH: the line's largest rise where no run holds that way.
    for way, (big, at) in zip((True, False), largest):
        held = np.zeros(lines, bool)
        held[line[forward == way]] = True
        slow = np.flatnonzero(~held & (big > CLIMB) & (at >= 0))
        line, forward = np.r_[line, slow], np.r_[forward, np.full(len(slow), way)]
        rise, top = np.r_[rise, big[slow]], np.r_[top, at[slow]]
    return line, forward, rise, top


NARROW = 30.0    # metres: an obstacle the line rises onto and falls from within this much each way
FALL_BACK = 0.5  # of the rise onto it: how far the line must fall back beyond its top


def around_tops(values, owner, s, top, forward, reach):
    """Per rise (its TOP vertex and way), the least of VALUES over the REACH metres before its top
    and over the REACH metres after it, along the way it is met."""
    if not len(top):
        return np.zeros(0), np.zeros(0)
    along = s + owner * (s.max(initial=0.0) + 2 * reach + 1.0)
    least = range_minimum(values, int(np.bincount(owner).max()))
    low_end = np.searchsorted(along, along[top] - reach, side="left")
    high_end = np.searchsorted(along, along[top] + reach, side="right") - 1
    behind, ahead = least(low_end, top), least(top, high_end)
    return np.where(forward, behind, ahead), np.where(forward, ahead, behind)


def narrow_rises(z, owner, s, top, forward, beyond=None):
    """Per rise: whether it crosses a narrow obstacle (a road, a rail, a dam, a bridge deck): the
    line rises more than CLIMB onto it and falls more than CLIMB, and at least FALL_BACK of that
    rise, within NARROW metres beyond its top; a rise out of a closed depression falls back
    only as the ground beyond falls. BEYOND: per rise, the lowest ground on the line's way on
    past its ends (before, after), where NARROW reaches past them."""
    behind, ahead = around_tops(z, owner, s, top, forward, NARROW)
    if beyond is not None:
        behind, ahead = np.fmin(behind, beyond[0]), np.fmin(ahead, beyond[1])
    onto, off = z[top] - behind, z[top] - ahead
    return (onto > CLIMB) & (off > CLIMB) & (off >= FALL_BACK * onto)
