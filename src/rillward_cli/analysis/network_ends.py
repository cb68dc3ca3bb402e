"""Where a part of the network ends inside the data, as the network checks name it:

isolated      a connected part with no way out at all: no end at the data's edge (the area's
              edge, where the DEM's coverage ends, a coastline), no closed depression that holds
              its water, no lake, no undershoot's end; one finding at the mouth the verdict chose,
              in place of the outlet finding there (flat parts too, whose lines have no direction)
improper_end  a mouth inside the data (water arrives, nothing leaves, no closed depression) with
              a channel head (a line that starts, no line upstream) within REACH of it and not
              higher: a broken connection, the head's line should continue it; one finding at the
              mouth, in place of the mouth's outlet (or isolated, or dangle) and the head's head_near

isolated needs only its own part, so each part decides it alone (a tile, a batch of the area); a
mouth and the head beside it lie in two parts, paired over the finding rows of every part (the
rows' level: the DEM at each), in the single tile's report as in the area's step."""

import numpy as np

from ..arrays import unique_rows
from . import findings as fnd
from .line_checks import REACH
from .network_direction import PIT_DEPTH

LOWER = 0.25  # metres: a head at most this much above the mouth is not higher (the DEM's noise between two cells)
MOUTHS = ("outlet", "isolated", "dangle")


def node_levels(verdict, table):
    """Per node: the DEM at its ends (their mean; NaN without elevation)."""
    count = len(verdict.kind)
    z = np.asarray(table["end_z"], float)
    known = np.isfinite(z)
    seen = np.bincount(verdict.end_node[known], minlength=count)
    total = np.bincount(verdict.end_node[known], weights=z[known], minlength=count)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(seen > 0, total / np.maximum(seen, 1), np.nan)


def outer_nodes(verdict, table):
    """Per node: the data ends there (an end at the area's edge or beside cells without data, a
    cut end that meets nothing beyond its tile, a coastline's or an end on one)."""
    count = len(verdict.kind)
    node = verdict.end_node
    cut = np.asarray(table["end_cut"], bool)
    shared = np.bincount(node, minlength=count)[node] > 1
    outer = np.asarray(table["end_edge"], bool) | (cut & ~shared)
    role = table.get("role")
    if role is not None:
        from ..tile.feature_roles import COASTLINE

        outer = outer | np.repeat(np.asarray(role) == COASTLINE, 2)
    return np.bincount(node, weights=outer, minlength=count) > 0


def isolated_parts(verdict, table, fid, part, feature, explained):
    """The parts with no way out: (the isolated rows, per node whether it is one's mouth).
    EXPLAINED: per node, water leaves or stays there for a reason (an undershoot's end, a lake)."""
    count = len(verdict.kind)
    depth = verdict.depression if verdict.depression is not None else np.zeros(count)
    held = (depth >= PIT_DEPTH) & (verdict.outflow == 0)
    way_out = outer_nodes(verdict, table) | held | explained
    parts = int(verdict.part.max(initial=-1)) + 1
    level = node_levels(verdict, table)
    out = np.bincount(verdict.part, weights=way_out, minlength=parts) > 0
    line_part = verdict.part[verdict.end_node[0::2]]
    # A part without elevation (a tile that gave none) tells nothing; a closed ring alone (one
    # node) has its feature's message say what to do.
    known = (np.bincount(verdict.part, weights=np.isfinite(level), minlength=parts) > 0) & \
        (np.bincount(verdict.part, minlength=parts) > 1)
    lonely = np.flatnonzero(~out & known)
    mouth = np.zeros(count, bool)
    if not len(lonely):
        return fnd.rows("isolated", np.zeros((0, 2)), [], [], [], []), mouth
    # outlet is per node: any node of the part gives its mouth.
    first_node = np.full(parts, -1)
    first_node[verdict.part[::-1]] = np.arange(count)[::-1]
    node = verdict.outlet[first_node[lonely]]
    mouth[node] = True
    length = np.bincount(line_part, weights=np.nan_to_num(table["length"]), minlength=parts)[lonely]
    pairs = np.unique(np.column_stack([line_part, feature]), axis=0) if len(feature) else np.zeros((0, 2), int)
    features = np.bincount(pairs[:, 0], minlength=parts)[lonely]
    # Its feature: a line arriving at the mouth, else one that touches it, else the part's first.
    end_line = np.repeat(np.arange(len(fid)), 2)
    arrives = verdict.decided[end_line] & (verdict.forward[end_line] != np.tile([True, False], len(fid)))
    line_at = np.full(count, -1)
    line_at[verdict.end_node[::-1]] = end_line[::-1]
    line_at[verdict.end_node[arrives][::-1]] = end_line[arrives][::-1]
    first_line = np.full(parts, -1)
    first_line[line_part[::-1]] = np.arange(len(fid))[::-1]
    line = np.where(line_at[node] >= 0, line_at[node], first_line[lonely])
    return fnd.rows("isolated", verdict.node_xy[node], fid[line], part[line], length, [
        f"check this isolated part of the network ({n} line{'s' if n != 1 else ''}, {m:.0f} m): it reaches neither "
        f"the data's edge nor a closed depression, a coastline or a lake, so water has nowhere to leave it (taken "
        f"to leave here): a missing or wrongly joined line, or an outlet the data does not show"
        for n, m in zip(features.tolist(), length.tolist())], level=level[node]), mouth


def lower_heads(end_xy, end_z, fit_drop, profile, end_cut, end_edge):
    """Per end at a mouth (every line there falls to it by its fit FIT_DROP, none runs away by its
    PROFILE): how far the nearest channel head of another line lies, within REACH, not more than
    LOWER above it by END_Z (an end that nothing else joins, inside the data, whose line falls
    away from it and does not run to it, not touching the mouth's node); NaN where none does.
    The verdict takes such a mouth as a way out of its part (a broken connection: water goes on
    in the head's line), so that the part drains there."""
    import shapely

    out = np.full(len(end_xy), np.nan)
    if not len(end_xy):
        return out
    _, _, node = unique_rows(end_xy)
    # Which way each end's line runs by its own profile (0 first to last, 1 back, -1 it cannot tell).
    is_last = (np.arange(len(end_xy)) % 2).astype(bool)
    line_profile = np.repeat(np.asarray(profile), 2)
    toward = np.where(is_last, line_profile == 0, line_profile == 1)
    away = np.where(is_last, line_profile == 1, line_profile == 0)
    # A mouth: every line there falls to it, none runs away by its profile (that one would carry
    # the water on); a head: its line falls away from it, and does not run to it by its profile.
    z = np.asarray(end_z, float)
    drop = np.repeat(np.asarray(fit_drop, float), 2)
    falls_to = np.where(is_last, drop > 0, drop < 0)  # by the line's fit: steadier than its two ends
    falls_away = np.where(is_last, drop < 0, drop > 0)
    rising = ~falls_to | away
    low = np.bincount(node, weights=rising, minlength=len(node)) == 0
    alone = (np.bincount(node, minlength=len(node))[node] == 1) & ~end_cut & ~end_edge
    heads = np.flatnonzero(alone & falls_away & ~toward)
    mouths = np.flatnonzero(low[node] & ~end_cut)
    if not len(heads) or not len(mouths):
        return out
    at, hit = shapely.STRtree(shapely.points(end_xy[heads])).query(shapely.points(end_xy[mouths]),
                                                                    predicate="dwithin", distance=REACH)
    m, h = mouths[at], heads[hit]
    # Not a head of a line that joins the mouth (the short line off it), nor its own line's.
    ok = (node[h ^ 1] != node[m]) & (node[h] != node[m]) & (z[h] <= z[m] + LOWER)
    m, h = m[ok], h[ok]
    gap = np.hypot(*(end_xy[m] - end_xy[h]).T)
    np.fmin.at(out, m, gap)
    return out


def improper_ends(tables):
    """The finding tables with each mouth (MOUTHS rows) that has a channel head (head_near rows)
    within REACH, not more than LOWER above it, made one improper_end at the mouth (the nearest
    such head; each head continues one mouth). An undershoot's end (a dangle row) that faces a
    mouth (an outlet or isolated row) within REACH is the same broken connection read the other
    way (water stops on both sides of the gap): one improper_end at the mouth too."""
    import shapely

    found = fnd.combine(list(tables))
    level = np.asarray(found["level"], float)
    kind = found["kind"].astype(str)
    mouths = np.flatnonzero(np.isin(kind, MOUTHS) & np.isfinite(level))
    heads = np.flatnonzero(np.isin(kind, ("head_near", "dangle")) & np.isfinite(level))
    if not len(mouths) or not len(heads):
        return tables
    xy = np.column_stack([found["x"], found["y"]])
    at, hit = shapely.STRtree(shapely.points(xy[heads])).query(shapely.points(xy[mouths]), predicate="dwithin",
                                                                distance=REACH)
    m, h = mouths[at], heads[hit]
    gap = np.hypot(*(xy[m] - xy[h]).T)
    stops = kind[h] == "dangle"
    ok = (level[h] <= level[m] + LOWER) & (m != h) & ~(stops & (kind[m] == "dangle"))
    m, h, gap, stops = m[ok], h[ok], gap[ok], stops[ok]
    # Beside an overshoot, the line running past explains where water stops: its finding says it.
    over = np.flatnonzero(kind == "overshoot")
    if stops.any() and len(over):
        near, _ = shapely.STRtree(shapely.points(xy[over])).query(shapely.points(xy[m[stops]]), predicate="dwithin",
                                                                   distance=REACH)
        crossed = np.zeros(len(m), bool)
        crossed[np.flatnonzero(stops)[near]] = True
        m, h, gap, stops = m[~crossed], h[~crossed], gap[~crossed], stops[~crossed]
    # A channel head first, then an undershoot's end, the nearest pairs first; a row in one pair.
    order = np.lexsort((h, m, gap, stops))
    m, h, gap, stops = m[order], h[order], gap[order], stops[order]
    taken, keep = set(), []
    for i, (a, b) in enumerate(zip(m.tolist(), h.tolist())):  # a few pairs per area
        if a not in taken and b not in taken:
            taken.update((a, b))
            keep.append(i)
    m, h, gap, stops = m[keep], h[keep], gap[keep], stops[keep]
    mouth_fid, head_fid = found["source_fid"][m].astype(np.int64), found["source_fid"][h].astype(np.int64)
    made = fnd.rows("improper_end", xy[m], head_fid, found["part"][h], gap, [
        f"join feature {b} to this node ({g:.1f} m): water arrives here"
        + (f" from feature {a}" if a >= 0 else "") + " and nothing leaves, and feature " + (
            f"{b} stops {g:.1f} m away, no higher, where water stops too (a broken connection, within "
            f"{REACH:g} m): join its end here and check which way it runs" if s else
            f"{b} starts {g:.1f} m away, no higher, with no line upstream of it (a broken connection, within "
            f"{REACH:g} m): move its start here")
        for a, b, g, s in zip(mouth_fid.tolist(), head_fid.tolist(), gap.tolist(), stops.tolist())])
    gone = row_keys(found, np.r_[m, h])
    out = []
    for t in tables:  # a handful of tables
        drop = np.isin(row_keys(t), gone)
        out.append({k: v[~drop] for k, v in t.items()} if drop.any() else t)
    return out + [made]


def row_keys(t, rows=None):
    """A key per finding row (its kind, place and feature), equal for the same row in any table."""
    rows = np.arange(len(t["kind"])) if rows is None else rows
    kinds = np.array(fnd.FINDING_KINDS)
    code = np.searchsorted(kinds, np.asarray(t["kind"])[rows].astype(str), sorter=np.argsort(kinds))
    x, y = (np.round(np.asarray(t[k], float)[rows], 6) for k in ("x", "y"))
    key = np.column_stack([code, x, y, np.asarray(t["source_fid"], float)[rows]])
    return np.ascontiguousarray(key).view(np.dtype((np.void, 32))).ravel()
