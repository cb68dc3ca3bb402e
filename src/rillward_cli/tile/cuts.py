"""Cuts at a tile's edges. A piece that leaves the tile is cut where it crosses the edge; the new
end is marked as a cut. A cut end that shares its 1 m cell with another end would stop the run
(two positions in one cell) or join lines that do not meet, so it moves inward along its own
line, in steps of STEP metres, to the first point whose cell holds no other end. Real ends
never move here."""

import numpy as np
import shapely

from ..arrays import lasts
from .frame import SIZE, module_cells, to_module
from .network_prep import Lines, crowded_ends, without_repeats

STEP = 0.25
EDGE_REACH = 1e-6  # metres: how far a square grows to keep what lies along an edge it owns


def on_edges(lines, west, north):
    """Per segment (between vertex k and k + 1 of one piece): whether it lies along the square's
    north, south, west or east edge."""
    x, y = lines.xy[:, 0], lines.xy[:, 1]
    same = lines.piece[1:] == lines.piece[:-1]
    x0, x1, y0, y1 = x[:-1], x[1:], y[:-1], y[1:]
    return (same & (y0 == north) & (y1 == north), same & (y0 == north - SIZE) & (y1 == north - SIZE),
            same & (x0 == west) & (x1 == west), same & (x0 == west + SIZE) & (x1 == west + SIZE))


def clipped_parts(geoms, west, north, grow):
    """The parts of GEOMS within the square, the square grown by EDGE_REACH on the sides GROW
    (north, south, west, east) so that what lies along those edges stays; an end that the grown
    square cut beyond the edge is moved back along its segment onto the edge."""
    n, s, w, e = (EDGE_REACH if g else 0.0 for g in grow)
    clipped = shapely.clip_by_rect(geoms, west - w, north - SIZE - s, west + SIZE + e, north + n)
    parts, owner = shapely.get_parts(clipped, return_index=True)
    keep = (shapely.get_type_id(parts) == shapely.GeometryType.LINESTRING) & ~shapely.is_empty(parts)
    parts, owner = parts[keep], owner[keep]
    if not any(grow) or not len(parts):
        return parts, owner
    xy, idx = shapely.get_coordinates(parts, return_index=True)
    lo, hi = np.array([west, north - SIZE]), np.array([west + SIZE, north])
    beyond = np.flatnonzero(((xy < lo) | (xy > hi)).any(axis=1))
    if len(beyond):
        # Its neighbour along the part lies inside; the edge is crossed between them.
        first = np.r_[True, idx[1:] != idx[:-1]]
        inner = np.where(first[beyond], beyond + 1, beyond - 1)
        p, q = xy[beyond], xy[inner]
        d = p - q
        with np.errstate(divide="ignore", invalid="ignore"):
            t = np.nanmin(np.where(p < lo, (lo - q) / d, np.where(p > hi, (hi - q) / d, np.inf)), axis=1)
        xy[beyond] = q + d * np.clip(t, 0.0, 1.0)[:, None]
        parts = shapely.linestrings(xy, indices=idx)
    return parts, owner


def cut_to_square(lines, west, north, owns=(True, True, True, True)):
    """The pieces within the square, those that cross its edges cut there; returns (lines, pieces
    cut, pieces wholly outside). What lies along an edge belongs to one square only: OWNS says
    whether this square keeps what lies along its north, south, west and east edge (a square
    alone owns all four)."""
    x, y = lines.xy[:, 0], lines.xy[:, 1]
    outside = ~((x >= west) & (x <= west + SIZE) & (y >= north - SIZE) & (y <= north))
    edges = on_edges(lines, west, north)
    along = np.zeros(lines.count, bool)
    foreign = np.zeros(lines.count, bool)
    seg_piece = lines.piece[:-1]
    for lying, owned in zip(edges, owns):
        along[seg_piece[lying]] = True
        if not owned:
            foreign[seg_piece[lying]] = True
    crossing = (np.bincount(lines.piece, weights=outside, minlength=lines.count) > 0) | foreign
    if not crossing.any():
        return lines, 0, 0
    across = np.flatnonzero(crossing)
    whole = lines.geometries()[across]
    plain = ~along[across]
    parts, owner = clipped_parts(whole[plain], west, north, (False,) * 4)
    grown, grown_owner = clipped_parts(whole[~plain], west, north, owns)
    parts = np.r_[parts, grown]
    owner = np.r_[np.flatnonzero(plain)[owner], np.flatnonzero(~plain)[grown_owner]]
    order = np.argsort(owner, kind="stable")
    parts, owner = parts[order], owner[order]
    pxy, pidx = shapely.get_coordinates(parts, return_index=True)
    first, last = lines.bounds()
    # An end of a clipped part that is not an end of the piece it came from is a cut.
    p_first = np.r_[0, np.flatnonzero(np.diff(pidx)) + 1] if len(pidx) else np.zeros(0, np.int64)
    p_last = lasts(p_first, len(pidx)) if len(pidx) else p_first
    source = across[owner]
    cut = np.column_stack([np.any(pxy[p_first] != lines.xy[first[source]], axis=1),
                           np.any(pxy[p_last] != lines.xy[last[source]], axis=1)])
    kept = ~crossing[lines.piece]
    if not len(parts) and not kept.any():
        empty = lines.take(np.zeros(len(lines.xy), bool), np.zeros(lines.count, bool))
        empty.cross = np.zeros((0, 2, 2))
        return empty, len(across), len(across)
    # Pieces in their old order, the parts of a cut piece in order along it.
    order_piece = np.r_[lines.piece[kept], source[pidx]]
    order_part = np.r_[np.full(kept.sum(), -1), pidx]
    order = np.lexsort((order_part, order_piece))  # stable: vertex order kept within a part
    xy = np.r_[lines.xy[kept], pxy][order]
    key_piece, key_part = order_piece[order], order_part[order]
    starts = np.r_[True, (key_piece[1:] != key_piece[:-1]) | (key_part[1:] != key_part[:-1])]
    piece = np.cumsum(starts) - 1
    head = np.flatnonzero(starts)
    feature = lines.feature[key_piece[head]]
    cuts = np.zeros((len(head), 2), bool)
    whole = key_part[head] < 0
    cuts[whole] = lines.cut[key_piece[head][whole]]
    cuts[~whole] = cut[key_part[head][~whole]]
    out = Lines(xy, piece, feature, cuts, origin=None if lines.origin is None else lines.origin[key_piece[head]])
    # Where a cut end may move inward later, the point on the edge stays the node's place.
    ends = out.end_vertices()
    out.cross = np.where(cuts.ravel()[:, None], xy[ends], np.nan).reshape(len(head), 2, 2)
    result = without_repeats(out)
    return result, len(across), int((np.bincount(owner, minlength=len(across)) == 0).sum())


def place_cuts(lines, west, north):
    """Moves the cut ends that share a cell with another end inward (see above). LINES carries its
    module coordinates; returns (lines, cut ends moved, pieces dropped for want of a free cell)."""
    if not lines.cut.any():
        return lines, 0, 0
    _, cell = crowded_ends(lines)
    cut = lines.cut.ravel()
    shared = np.bincount(cell, minlength=1001 * 1001) > 1
    candidates = np.flatnonzero(cut & shared[cell])
    if not len(candidates):
        return lines, 0, 0
    real_cells = set(cell[~cut].tolist())
    # Where a cell holds only cut ends, its first one stays.
    stays = set()
    seen = set(real_cells)
    for k in candidates.tolist():
        if cell[k] not in seen:
            seen.add(cell[k])
            stays.add(k)
    occupied = {}
    for c in cell.tolist():
        occupied[c] = occupied.get(c, 0) + 1
    replaced = {}
    dropped = []
    moved = 0
    first, last = lines.bounds()
    cross = lines.cross if lines.cross is not None else np.full((lines.count, 2, 2), np.nan)
    aliases = []
    for k in candidates.tolist():
        if k in stays:
            continue
        p, at_first = k // 2, k % 2 == 0
        coords = replaced.get(p)
        if coords is None:
            coords = lines.xy[first[p]:last[p] + 1]
        if not at_first:
            coords = coords[::-1]
        steps = np.hypot(*np.diff(coords, axis=0).T)
        along = np.r_[0.0, np.cumsum(steps)]
        length = along[-1]
        s = np.arange(STEP, length - STEP / 2, STEP)
        pts = np.column_stack([np.interp(s, along, coords[:, 0]), np.interp(s, along, coords[:, 1])])
        rows, cols = module_cells(to_module(pts, west, north))
        free = [j for j, c in enumerate((rows * 1001 + cols).tolist()) if occupied.get(c, 0) == 0]
        occupied[cell[k]] -= 1
        if not free:
            # Too short for a cell of its own: the piece goes, and its point on the edge stands for
            # its other end (where the pieces beyond the edge meet it).
            dropped.append(p)
            other = 1 if at_first else 0
            target = cross[p, other] if not np.isnan(cross[p, other, 0]) else coords[-1]
            if not np.isnan(cross[p, 1 - other, 0]):
                aliases.append(np.r_[cross[p, 1 - other], target])
            continue
        j = free[0]
        new = np.r_[pts[j:j + 1], coords[along > s[j]]]
        occupied[int(rows[j] * 1001 + cols[j])] = 1
        replaced[p] = new if at_first else new[::-1]
        moved += 1
    changed = np.zeros(lines.count, bool)
    changed[list(replaced) + dropped] = True
    for p in dropped:
        replaced.pop(p, None)
    unchanged = ~changed[lines.piece]
    pieces = sorted(replaced)
    xy = np.concatenate([lines.xy[unchanged]] + [replaced[p] for p in pieces])
    owner = np.concatenate([lines.piece[unchanged]] + [np.full(len(replaced[p]), p) for p in pieces])
    order = np.argsort(owner, kind="stable")
    kept, piece = np.unique(owner[order], return_inverse=True)
    out = Lines(xy[order], piece.ravel(), lines.feature[kept], lines.cut[kept],
                cross=None if lines.cross is None else lines.cross[kept],
                origin=None if lines.origin is None else lines.origin[kept])
    out.mxy = to_module(out.xy, west, north)
    out = without_repeats(out)
    out.aliases = np.array(aliases).reshape(-1, 4)
    out.dropped = dropped_pieces(lines, sorted(set(dropped)))
    return out, moved, len(set(dropped))


def dropped_pieces(lines, pieces):
    """Per piece left out: its middle (x, y), its length and its source feature's row, so that
    the report can say what was lost."""
    if not pieces:
        return np.zeros((0, 4))
    geoms = lines.geometries()[pieces]
    middle = shapely.get_coordinates(shapely.line_interpolate_point(geoms, 0.5, normalized=True))
    return np.column_stack([middle, shapely.length(geoms), lines.feature[pieces]])
