"""Network preparation in array code: the line pieces of the source features, ends joined
within --snap, features split where another one's end lies on them, and the check that no
1 m cell holds line ends at two positions (the run would stop there)."""

import dataclasses

import numpy as np
import shapely

from ..arrays import boxes_at_points, unique_rows
from .frame import module_cells

ON_SEGMENT = 1e-9  # metres: an end this close to a segment lies on it


@dataclasses.dataclass
class Lines:
    """Pieces of line, vertex arrays in piece order: xy (real coordinates), piece (the piece of
    each vertex, 0..P-1, contiguous); per piece: feature (row of the source feature) and cut
    (first and last end made by a cut at a tile edge)."""
    xy: np.ndarray
    piece: np.ndarray
    feature: np.ndarray
    cut: np.ndarray
    mxy: np.ndarray = None  # the module's coordinates, once the tile is known
    cross: np.ndarray = None  # per piece, its two ends' points on the tile edge where cut (else NaN)
    origin: np.ndarray = None  # per piece, the piece of the whole area it was cut from

    @property
    def count(self):
        return len(self.feature)

    def bounds(self):
        """First and last vertex of every piece."""
        counts = np.bincount(self.piece, minlength=self.count)
        first = np.zeros(self.count, np.int64)
        first[1:] = np.cumsum(counts)[:-1]
        return first, first + counts - 1

    def end_vertices(self):
        """Vertex indices of the ends, two per piece: first, last."""
        first, last = self.bounds()
        return np.stack([first, last], axis=1).ravel()

    def geometries(self, coords=None):
        return shapely.linestrings(self.xy if coords is None else coords, indices=self.piece)

    def take(self, keep_vertices, keep_pieces):
        """The lines without the vertices and pieces not kept (pieces renumbered)."""
        renumber = np.cumsum(keep_pieces) - 1
        keep_vertices = keep_vertices & keep_pieces[self.piece]
        return Lines(self.xy[keep_vertices], renumber[self.piece[keep_vertices]], self.feature[keep_pieces],
                     self.cut[keep_pieces], None if self.mxy is None else self.mxy[keep_vertices],
                     None if self.cross is None else self.cross[keep_pieces],
                     None if self.origin is None else self.origin[keep_pieces])


def from_geometries(geoms, feature_rows):
    """The LineString parts of the geometries as pieces; returns (lines, pieces dropped for
    fewer than two distinct vertices)."""
    parts, owner = shapely.get_parts(geoms, return_index=True)
    keep = (shapely.get_type_id(parts) == shapely.GeometryType.LINESTRING) & ~shapely.is_empty(parts)
    parts, owner = parts[keep], owner[keep]
    xy, piece = shapely.get_coordinates(parts, return_index=True)
    lines = Lines(xy, piece.astype(np.int64), np.asarray(feature_rows)[owner], np.zeros((len(parts), 2), bool))
    before = lines.count
    lines = without_repeats(lines)
    return lines, before - lines.count


def duplicates(lines):
    """Pieces that repeat an earlier piece vertex for vertex, in the same or the reverse order: a
    mask of them and, for each, the piece it repeats."""
    first, last = lines.bounds()
    n = last - first + 1
    a, b = lines.xy[first], lines.xy[last]
    a2, b2 = lines.xy[np.minimum(first + 1, last)], lines.xy[np.maximum(last - 1, first)]

    def after(p, q):
        return (p[:, 0] > q[:, 0]) | ((p[:, 0] == q[:, 0]) & (p[:, 1] > q[:, 1]))
    same_ends = np.all(a == b, axis=1)
    # Every piece from its lesser end (a closed one from its lesser neighbour of that end).
    flip = after(a, b) | (same_ends & after(a2, b2))
    k = np.arange(len(lines.xy)) - first[lines.piece]
    cxy = lines.xy[np.where(flip[lines.piece], last[lines.piece] - k, first[lines.piece] + k)]
    sums = np.add.reduceat(cxy, first, axis=0) if lines.count else np.zeros((0, 2))
    moments = np.add.reduceat(cxy * (k + 1.0)[:, None], first, axis=0) if lines.count else np.zeros((0, 2))
    key = np.column_stack([n, cxy[first], cxy[last], sums, moments])
    order = np.lexsort(key.T[::-1])
    s = key[order]
    same = np.r_[False, np.all(s[1:] == s[:-1], axis=1)]
    head = order[np.maximum.accumulate(np.where(~same, np.arange(len(order)), 0))]
    cand, orig = order[same], head[same]
    # The keys agree: the vertices must too.
    at = np.repeat(first[cand], n[cand]) + (np.arange(n[cand].sum()) - np.repeat(np.cumsum(n[cand]) - n[cand], n[cand]))
    at_orig = at - np.repeat(first[cand] - first[orig], n[cand])
    differ = np.any(cxy[at] != cxy[at_orig], axis=1)
    bad = np.bincount(np.repeat(np.arange(len(cand)), n[cand]), weights=differ, minlength=len(cand)) > 0
    dup = np.zeros(lines.count, bool)
    dup[cand[~bad]] = True
    repeats = np.full(lines.count, -1)
    repeats[cand[~bad]] = orig[~bad]
    return dup, repeats


def without_repeats(lines):
    """Drops vertices that repeat the one before them (a zero step would start a polyline of its
    own in the run) and pieces left with fewer than two vertices. In the module's coordinates
    when they are known: two real positions can meet there."""
    xy = lines.xy if lines.mxy is None else lines.mxy
    repeat = np.zeros(len(xy), bool)
    repeat[1:] = (lines.piece[1:] == lines.piece[:-1]) & np.all(xy[1:] == xy[:-1], axis=1)
    counts = np.bincount(lines.piece[~repeat], minlength=lines.count)
    if not repeat.any() and (counts >= 2).all():
        return lines
    return lines.take(~repeat, counts >= 2)


def snap_ends(lines, metres):
    """Joins ends that lie within METRES of each other at the position of the end that comes
    first in feature order. An end joins only a position that stays where it is, so no end
    moves farther than METRES. Returns (lines, ends moved, largest move, lines dropped because
    their two ends joined)."""
    ends = lines.end_vertices()
    points = lines.xy[ends]
    unique, first_seen, inverse = unique_rows(points)
    tree = shapely.STRtree(shapely.points(unique))
    near, other = tree.query(shapely.points(unique), predicate="dwithin", distance=metres)
    pair = near != other
    near, other = near[pair], other[pair]
    anchor = np.arange(len(unique))
    if len(near):
        order = np.lexsort((first_seen[other], first_seen[near]))
        near, other = near[order], other[order]
        starts = np.flatnonzero(np.r_[True, near[1:] != near[:-1]])
        stops = np.r_[starts[1:], len(near)]
        # In feature order: each position joins the nearest earlier one that has stayed put.
        for a, b in zip(starts.tolist(), stops.tolist()):
            i = near[a]
            candidates = other[a:b]
            candidates = candidates[(first_seen[candidates] < first_seen[i]) & (anchor[candidates] == candidates)]
            if len(candidates):
                step = np.hypot(*(unique[candidates] - unique[i]).T)
                anchor[i] = candidates[np.argmin(step)]
    moved_to = unique[anchor[inverse]]
    move = np.hypot(*(moved_to - points).T)
    moved = move > 0
    xy = lines.xy.copy()
    xy[ends] = moved_to
    joined = dataclasses.replace(lines, xy=xy)
    first, last = ends[0::2], ends[1::2]
    was_loop = np.all(points[0::2] == points[1::2], axis=1)
    loop = np.all(xy[first] == xy[last], axis=1) & ~was_loop
    if loop.any():
        joined = joined.take(np.ones(len(xy), bool), ~loop)
    return without_repeats(joined), int(moved.sum()), float(move.max(initial=0.0)), int(loop.sum())


def split_at_junctions(lines, metres):
    """Splits every piece where the end of another one lies on its interior (on it when METRES is
    0, else within METRES of a segment): that end moves to the nearest point of the
    segment, which becomes a vertex of both. Returns (lines, splits made)."""
    ends = lines.end_vertices()
    points = lines.xy[ends]
    own = np.repeat(np.arange(lines.count), 2)
    first, last = lines.bounds()
    # One small box per segment: an end meets only the segments that pass near it.
    seg = np.flatnonzero(lines.piece[1:] == lines.piece[:-1])
    a, b = lines.xy[seg], lines.xy[seg + 1]
    reach = metres if metres > 0 else ON_SEGMENT
    end, hit = boxes_at_points(points, reach, np.minimum(a, b), np.maximum(a, b))
    start = seg[hit]
    target = lines.piece[start]
    # An end at the other piece's own end is a node, not a junction.
    p = points[end]
    other = (target != own[end]) & np.any(p != lines.xy[first[target]], axis=1) & \
        np.any(p != lines.xy[last[target]], axis=1)
    end, target, start = end[other], target[other], start[other]
    if not len(end):
        return lines, 0
    pair = np.arange(len(end))
    a, b, p = lines.xy[start], lines.xy[start + 1], points[end]
    ab = b - a
    t = np.clip(np.einsum("ij,ij->i", p - a, ab) / np.einsum("ij,ij->i", ab, ab), 0.0, 1.0)
    q = a + t[:, None] * ab
    q[t == 0.0], q[t == 1.0] = a[t == 0.0], b[t == 1.0]
    d2 = np.einsum("ij,ij->i", p - q, p - q)
    if metres == 0:
        # On the segment to the nanometre, that is as exactly as coordinates in metres can say:
        # the end stays where it is.
        q = np.where(np.all(p == q, axis=1)[:, None], q, p)
    # The nearest segment of each pair, then the nearest piece of each end.
    best = np.lexsort((d2, pair))
    best = best[np.r_[True, pair[best][1:] != pair[best][:-1]]]
    best = best[np.lexsort((target[pair[best]], d2[best], end[pair[best]]))]
    best = best[np.r_[True, end[pair[best]][1:] != end[pair[best]][:-1]]]
    reach = metres if metres > 0 else ON_SEGMENT
    best = best[d2[best] <= reach * reach]
    s, tb, qb, tp = start[best], t[best], q[best], target[pair[best]]
    if metres > 0:
        s, tb, qb = gather_splits(lines.xy, points[end[pair[best]]], s, tb, qb, tp, metres)
    at_a = np.all(qb == lines.xy[s], axis=1)
    at_b = np.all(qb == lines.xy[s + 1], axis=1) & ~at_a
    # An end at the piece's own end is a node, not a junction on its interior.
    interior = ~((at_a & (s == first[tp])) | (at_b & (s + 1 == last[tp])))
    best, s, tb, qb, at_a, at_b = best[interior], s[interior], tb[interior], qb[interior], at_a[interior], at_b[interior]
    if not len(best):
        return lines, 0
    xy = lines.xy.copy()
    xy[ends[end[pair[best]]]] = qb
    cut_at = np.zeros(len(xy), bool)
    cut_at[s[at_a]] = True
    cut_at[s[at_b] + 1] = True
    new = ~(at_a | at_b)
    inserted, keep = np.unique(np.column_stack([s[new], qb[new]]), axis=0, return_index=True)
    ins_s, ins_t, ins_q = s[new][keep], tb[new][keep], qb[new][keep]
    key = np.r_[np.arange(len(xy), dtype=np.float64), ins_s + 0.25 + 0.5 * ins_t]
    order = np.argsort(key, kind="stable")
    all_xy = np.r_[xy, ins_q][order]
    all_piece = np.r_[lines.piece, lines.piece[ins_s]][order]
    all_cut = np.r_[cut_at, np.ones(len(ins_s), bool)][order]
    # A cut vertex ends one piece and starts the next: it is written twice.
    repeat = 1 + all_cut
    out_xy = np.repeat(all_xy, repeat, axis=0)
    source_piece = np.repeat(all_piece, repeat)
    starts = np.zeros(len(out_xy), bool)
    starts[0] = True
    starts[1:] = source_piece[1:] != source_piece[:-1]
    second_copy = np.cumsum(repeat) - 1
    starts[second_copy[all_cut]] = True
    new_piece = np.cumsum(starts) - 1
    head = np.flatnonzero(starts)
    parent = source_piece[head]
    cut = np.zeros((len(head), 2), bool)
    opens = np.r_[True, parent[1:] != parent[:-1]]
    closes = np.r_[parent[1:] != parent[:-1], True]
    cut[opens, 0] = lines.cut[parent[opens], 0]
    cut[closes, 1] = lines.cut[parent[closes], 1]
    split = Lines(out_xy, new_piece, lines.feature[parent], cut)
    return without_repeats(split), int(all_cut.sum())


def gather_splits(xy, p, s, t, q, target, metres):
    """Where ends reach a piece near one another (tributaries traced a little apart around one
    junction), one split serves them all: a vertex of the piece within reach of an end takes the
    place of a new point beside it, and a split point within reach of an earlier one (and of the
    end) becomes that one. Ends in feature order."""
    da = np.hypot(*(p - xy[s]).T)
    db = np.hypot(*(p - xy[s + 1]).T)
    use_a = (da <= metres) & (da <= db)
    use_b = (db <= metres) & ~use_a
    q = np.where(use_a[:, None], xy[s], np.where(use_b[:, None], xy[s + 1], q))
    t = np.where(use_a, 0.0, np.where(use_b, 1.0, t))
    s, t, q = s.copy(), t.copy(), q.copy()
    order = np.lexsort((np.arange(len(s)), target))
    kept = {}
    for k in order.tolist():
        for j in kept.get(int(target[k]), []):
            if np.hypot(*(q[j] - q[k])) <= metres and np.hypot(*(p[k] - q[j])) <= metres:
                s[k], t[k], q[k] = s[j], t[j], q[j]
                break
        else:
            kept.setdefault(int(target[k]), []).append(k)
    return s, t, q


def crowded_ends(lines):
    """Which ends lie in a cell that holds ends at two or more positions (in the module's
    coordinates, as the run sees them), and the cell of every end; ends as end_vertices()."""
    m = lines.mxy[lines.end_vertices()]
    rows, cols = module_cells(m)
    cell = rows * 1001 + cols
    _, first, _ = unique_rows(m)
    cells, counts = np.unique(cell[first], return_counts=True)
    return np.isin(cell, cells[counts > 1]), cell


JOIN_FIELDS = ("x", "y", "apart", "feature", "other", "length")  # lines.joins: other -1 for a piece left out


def metre_cells(points):
    """The 1 m cell of each point by its real coordinates, numbered 0, 1, ...: the tiles' cells
    (a tile's corners lie on whole metres), the same for every tile whose margin holds the point."""
    key = np.column_stack([np.floor(points[:, 0]), np.ceil(points[:, 1])])
    return unique_rows(key)[2] if len(key) else np.zeros(0, np.int64)


def join_crowded(lines, in_module=True):
    """Ends in a cell that holds ends at two or more positions (which would stop the run) cost only
    those ends: a piece whose two ends lie in such a cell is left out (joining them would close it
    into a ring), and every other end there moves to the cell's position that most ends share (on
    a tie the first in feature order), so the run and the verdict see them joined. Cells as the run
    has them (IN_MODULE: LINES carries its module coordinates), else by the real coordinates.
    Returns the lines and per slip (JOIN_FIELDS): where, how far apart, the feature row of the end
    moved (or of the piece left out), the feature row it joins (-1), the piece's length (NaN for a
    join). What place_cuts attached to the lines is kept."""
    def crowding(lines):
        ends = lines.end_vertices()
        points = (lines.mxy if in_module else lines.xy)[ends]
        if in_module:
            rows, cols = module_cells(points)
            cell = rows * 1001 + cols
        else:
            cell = metre_cells(points)
        _, _, position = unique_rows(points)
        distinct = np.unique(np.column_stack([cell, position]), axis=0)[:, 0] if len(cell) else cell
        cells, counts = np.unique(distinct, return_counts=True)
        return np.isin(cell, cells[counts > 1]), cell, position, ends

    crowded, cell, position, ends = crowding(lines)
    if not crowded.any():
        return lines, np.zeros((0, len(JOIN_FIELDS)))
    extra = {k: getattr(lines, k) for k in ("aliases", "dropped") if hasattr(lines, k)}
    rows = []
    both = crowded[0::2] & crowded[1::2] & (cell[0::2] == cell[1::2])
    if both.any():
        k = np.flatnonzero(both)
        a, b = lines.xy[ends[2 * k]], lines.xy[ends[2 * k + 1]]
        geoms = lines.geometries()[k]
        middle = shapely.get_coordinates(shapely.line_interpolate_point(geoms, 0.5, normalized=True))
        rows.append(np.column_stack([middle, np.hypot(*(b - a).T), lines.feature[k], np.full(len(k), -1),
                                     shapely.length(geoms)]))
        lines = lines.take(np.ones(len(lines.xy), bool), ~both)
        crowded, cell, position, ends = crowding(lines)
    if crowded.any():
        share = np.bincount(position)[position]
        at = np.flatnonzero(crowded)
        # Per cell the end of the most shared position, first in feature order on a tie.
        order = at[np.lexsort((at, -share[at], cell[at]))]
        head = order[np.r_[True, cell[order][1:] != cell[order][:-1]]]
        to = head[np.searchsorted(cell[head], cell[at])]
        move = at[position[at] != position[to]]
        to = head[np.searchsorted(cell[head], cell[move])]
        xy = lines.xy.copy()
        apart = np.hypot(*(xy[ends[move]] - xy[ends[to]]).T)
        rows.append(np.column_stack([xy[ends[to]], apart, lines.feature[move // 2], lines.feature[to // 2],
                                     np.full(len(move), np.nan)]))
        xy[ends[move]] = xy[ends[to]]
        mxy = None
        if lines.mxy is not None:
            mxy = lines.mxy.copy()
            mxy[ends[move]] = mxy[ends[to]]
        lines = without_repeats(dataclasses.replace(lines, xy=xy, mxy=mxy))
    for k, v in extra.items():
        setattr(lines, k, v)
    return lines, np.concatenate(rows) if rows else np.zeros((0, len(JOIN_FIELDS)))
