"""The network checks a delivery is accepted by, each a kind of finding with its tolerance:

multipart      a feature of several parts (each part is checked as a line of its own)
short_link     a link (a line between two nodes, after the joins and splits) under --min-link
close_vertices vertices of a line closer than --min-vertex-gap to the one before (off unless given)
self_overlap   a line that turns back on itself (a kickback) or crosses itself
overshoot      a line that crosses another and ends within --overshoot beyond it (it was to join it)
loop           lines that the decided directions make a circle (a braid that splits and rejoins is none)

The first five look at the lines as given and joined, before the tiles' cuts: a tile makes them
for the features and links whose fault lies in its square (a fault is found once in an area);
loop looks at the verdict. Arrays in, finding tables out (as findings.rows makes them)."""

import numpy as np
import shapely

from . import findings as fnd
from . import network_ends

MIN_LINK = 1.0  # metres: a link shorter than this is a short_link
OVERSHOOT = 5.0  # metres: an end this far beyond a line it crosses is an overshoot
KICKBACK = 170.0  # degrees: a turn this sharp between two segments is a kickback
MATCH = 1e-3  # metres: a crossing this close to an overshoot's is the same place
TEXT_FIELDS = ("kind", "message")


def in_square(xy, square):
    """Whether points lie in the tile's square (its cells' rule: west and north edges included),
    or everywhere without one."""
    if square is None:
        return np.ones(len(xy), bool)
    west, north = square
    x, y = xy[:, 0], xy[:, 1]
    return (x >= west) & (x < west + 1000.0) & (y <= north) & (y > north - 1000.0)


def line_parts(geoms):
    """The LineString parts of GEOMS with two or more vertices: (parts, the row of each)."""
    parts, owner = shapely.get_parts(geoms, return_index=True)
    keep = (shapely.get_type_id(parts) == shapely.GeometryType.LINESTRING) & \
        (shapely.get_num_coordinates(parts) >= 2)
    return parts[keep], owner[keep]


def multipart(geoms, fids, square):
    """A feature of several parts, at the start of its second part; value: its parts."""
    parts, owner = line_parts(geoms)
    count = np.bincount(owner, minlength=len(geoms))
    starts = np.flatnonzero(np.r_[True, owner[1:] != owner[:-1]]) if len(owner) else np.zeros(0, np.int64)
    rank = np.arange(len(owner)) - np.repeat(starts, np.diff(np.r_[starts, len(owner)]))
    second = np.flatnonzero(rank == 1)
    xy = shapely.get_coordinates(shapely.get_point(parts[second], 0)).reshape(-1, 2)
    k = owner[second]
    keep = in_square(xy, square)
    xy, k = xy[keep], k[keep]
    return fnd.rows("multipart", xy, fids[k], np.full(len(k), -1), count[k], [
        f"check feature {f}: it is one feature of {n} parts (a multi-part line), each part checked as a line of its "
        f"own: make each part a feature, or join them into one line" for f, n in zip(fids[k].tolist(),
                                                                                     count[k].tolist())])


def steps(xy, piece):
    """Per vertex after the first of each piece: its distance from the one before (NaN at a
    piece's first vertex)."""
    d = np.full(len(xy), np.nan)
    same = piece[1:] == piece[:-1]
    d[1:][same] = np.hypot(*(xy[1:] - xy[:-1])[same].T)
    return d


def short_links(xy, piece, feature, fids, min_link, square, left_out=None):
    """Links shorter than MIN_LINK, at their middles; value: the length. LEFT_OUT: the pieces
    left out for their two ends in one cell (JOIN_FIELDS rows), links too."""
    step = np.nan_to_num(steps(xy, piece))
    length = np.bincount(piece, weights=step, minlength=int(piece.max(initial=-1)) + 1)
    k = np.flatnonzero(length < min_link)
    mid = np.zeros((0, 2))
    if len(k):
        geoms = shapely.linestrings(xy, indices=piece)[k]
        mid = shapely.get_coordinates(shapely.line_interpolate_point(geoms, 0.5, normalized=True)).reshape(-1, 2)
    rows, length = feature[k], length[k]
    if left_out is not None and len(left_out):
        short = left_out[(left_out[:, 4] < 0) & (left_out[:, 5] < min_link)]
        mid, rows = np.r_[mid, short[:, :2]], np.r_[rows, short[:, 3].astype(np.int64)]
        length = np.r_[length, short[:, 5]]
    keep = in_square(mid, square)
    mid, rows, length = mid[keep], rows[keep], length[keep]
    f = fids[rows]
    return fnd.rows("short_link", mid, f, np.full(len(f), -1), length, [
        f"check feature {a} here: a link of {n:.2f} m between two nodes, under --min-link {min_link:g} m (a stub, or "
        f"a junction digitised twice): remove it, or merge it into the line beside it"
        for a, n in zip(f.tolist(), length.tolist())])


def close_vertices(geoms, fids, gap, square):
    """Per feature, its vertices closer than GAP to the one before: one finding at the closest
    pair; value: their distance."""
    parts, owner = line_parts(geoms)
    xy, part = shapely.get_coordinates(parts, return_index=True)
    d = steps(xy, part)
    near = np.flatnonzero(d < gap)
    if not len(near):
        return fnd.rows("close_vertices", np.zeros((0, 2)), [], [], [], [])
    row = owner[part[near]]
    order = np.lexsort((d[near], row))
    near, row = near[order], row[order]
    head = np.r_[True, row[1:] != row[:-1]]
    count = np.diff(np.r_[np.flatnonzero(head), len(row)])
    at, row = near[head], row[head]
    mid = (xy[at] + xy[at - 1]) / 2
    keep = in_square(mid, square)
    at, row, mid, count = at[keep], row[keep], mid[keep], count[keep]
    f = fids[row]
    return fnd.rows("close_vertices", mid, f, np.full(len(row), -1), d[at], [
        f"check feature {a}: {n} of its vertices lie{'s' if n == 1 else ''} closer than --min-vertex-gap {gap:g} m to "
        f"the one before, the closest {m:.2f} m apart here: thin them"
        for a, n, m in zip(f.tolist(), count.tolist(), d[at].tolist())])


def self_overlaps(geoms, fids, square):
    """Per feature, where it turns back on itself (a kickback: a turn sharper than KICKBACK
    degrees) or crosses itself: one finding at the first such place; value: how many it has."""
    parts, owner = line_parts(geoms)
    xy, part = shapely.get_coordinates(parts, return_index=True)
    # Kickbacks: at a vertex between two segments of one part.
    u = xy[1:-1] - xy[:-2]
    v = xy[2:] - xy[1:-1]
    inner = (part[:-2] == part[1:-1]) & (part[1:-1] == part[2:])
    with np.errstate(invalid="ignore", divide="ignore"):
        cos = np.einsum("ij,ij->i", u, v) / (np.hypot(*u.T) * np.hypot(*v.T))
    sharp = inner & (cos < np.cos(np.radians(KICKBACK)))
    # A spike turns twice, at two vertices in a row: one place.
    kick = np.flatnonzero(sharp & ~np.r_[False, sharp[:-1]]) + 1
    places = [xy[kick]]
    rows = [owner[part[kick]]]
    kinds = [np.zeros(len(kick), bool)]
    # Crossings of a part with itself: where GEOS nodes it, a point that ends three or more pieces.
    bad = np.flatnonzero(~shapely.is_simple(parts))
    if len(bad):
        noded = shapely.node(parts[bad])
        pieces, which = shapely.get_parts(noded, return_index=True)
        ends = np.stack([shapely.get_coordinates(shapely.get_point(pieces, 0)),
                         shapely.get_coordinates(shapely.get_point(pieces, -1))], axis=1).reshape(-1, 2)
        key = np.column_stack([np.repeat(which, 2), ends])
        uniq, count = np.unique(key, axis=0, return_counts=True)
        cross = uniq[count >= 3]
        places.append(cross[:, 1:])
        rows.append(owner[bad[cross[:, 0].astype(np.int64)]])
        kinds.append(np.ones(len(cross), bool))
    xy, row, crossing = np.concatenate(places), np.concatenate(rows), np.concatenate(kinds)
    keep = np.ones(len(row), bool)
    if len(row):
        # A kickback's spike that overlaps its own segment is one fault, not two.
        kicks = np.unique(np.column_stack([row[~crossing], np.round(xy[~crossing], 6)]), axis=0)
        near = np.zeros(len(row), bool)
        if len(kicks) and crossing.any():
            tree = shapely.STRtree(shapely.points(kicks[:, 1:]))
            at, hit = tree.query(shapely.points(xy[crossing]), predicate="dwithin", distance=1.0)
            same = kicks[hit, 0] == row[crossing][at]
            near[np.flatnonzero(crossing)[at[same]]] = True
        keep = ~near
    xy, row, crossing = xy[keep], row[keep], crossing[keep]
    order = np.lexsort((crossing, row))
    xy, row, crossing = xy[order], row[order], crossing[order]
    head = np.r_[True, row[1:] != row[:-1]] if len(row) else np.zeros(0, bool)
    count = np.diff(np.r_[np.flatnonzero(head), len(row)])
    xy, row, crossing = xy[head], row[head], crossing[head]
    keep = in_square(xy, square)
    xy, row, crossing, count = xy[keep], row[keep], crossing[keep], count[keep]
    f = fids[row]
    return fnd.rows("self_overlap", xy, f, np.full(len(row), -1), count, [
        f"check feature {a}: it " + ("crosses itself here" if c else "turns back on itself here (a kickback)")
        + (f", and at {n - 1} more place{'s' if n > 2 else ''}" if n > 1 else "") + ": remove the loop or spike"
        for a, c, n in zip(f.tolist(), crossing.tolist(), count.tolist())])


def overshoots(xy, piece, feature, fids, reach, square):
    """A link whose free end (no other link's end there) lies within REACH along it beyond a link
    it crosses: at the crossing; value: how far it runs past."""
    lines = int(piece.max(initial=-1)) + 1
    empty = fnd.rows("overshoot", np.zeros((0, 2)), [], [], [], [])
    if lines < 2:
        return empty
    first = np.r_[0, np.flatnonzero(piece[1:] != piece[:-1]) + 1]
    last = np.r_[first[1:] - 1, len(xy) - 1]
    ends = np.stack([first, last], axis=1).ravel()
    _, _, node = np.unique(xy[ends], axis=0, return_index=True, return_inverse=True)
    node = node.ravel()
    free = np.flatnonzero(np.bincount(node)[node] == 1)
    geoms = shapely.linestrings(xy, indices=piece)
    tree = shapely.STRtree(geoms)
    at, other = tree.query(shapely.points(xy[ends[free]]), predicate="dwithin", distance=reach)
    end = free[at]
    line = end // 2
    # Not its own link (one it joins at a node may still be crossed elsewhere).
    keep = other != line
    end, line, other = end[keep], line[keep], other[keep]
    if not len(end):
        return empty
    shapely.prepare(geoms)
    crossed = shapely.crosses(geoms[line], geoms[other])
    end, line, other = end[crossed], line[crossed], other[crossed]
    met = shapely.intersection(geoms[line], geoms[other])
    points, which = shapely.get_coordinates(met, return_index=True)
    along = shapely.line_locate_point(geoms[line[which]], shapely.points(points))
    from_end = np.where(end[which] % 2 == 0, along, shapely.length(geoms[line[which]]) - along)
    # The line that runs past is the one whose free end lies nearer the crossing, by at most REACH
    # and half its own length; one finding per pair of lines, and per end the line it crosses last.
    a, b = line[which], other[which]
    short = (from_end <= reach) & (from_end <= 0.5 * shapely.length(geoms[a]))
    order = np.lexsort((from_end, np.maximum(a, b), np.minimum(a, b)))
    order = order[short[order]]
    pair = np.column_stack([np.minimum(a, b), np.maximum(a, b)])[order]
    head = order[np.r_[True, np.any(pair[1:] != pair[:-1], axis=1)]] if len(order) else order
    head = head[np.lexsort((from_end[head], end[which[head]]))]
    head = head[np.r_[True, end[which[head]][1:] != end[which[head]][:-1]]] if len(head) else head
    if not len(head):
        return empty
    w = which[head]
    place, past = points[head], from_end[head]
    keep = in_square(place, square)
    place, past, a, b = place[keep], past[keep], fids[feature[line[w][keep]]], fids[feature[other[w][keep]]]
    return fnd.rows("overshoot", place, a, np.full(len(a), -1), past, [
        f"join feature {f} to feature {g} where it crosses it here: it runs {d:.1f} m past it (an overshoot, within "
        f"--overshoot {reach:g} m): cut it there and join it"
        for f, g, d in zip(a.tolist(), b.tolist(), past.tolist())])


def given_checks(links, geoms, fids, square, min_link=MIN_LINK, min_vertex_gap=None, overshoot=OVERSHOOT,
                 left_out=None):
    """The checks of the lines as given and joined: LINKS (xy, piece, feature row of each piece),
    GEOMS: the source features' geometries by row, FIDS their ids, SQUARE the tile's (west, north)
    or None, LEFT_OUT: the joins in cells (JOIN_FIELDS rows), whose pieces left out are links too.
    One finding table, texts as numpy strings (kept in the tile's files as they are)."""
    xy, piece, feature = links
    fids = np.asarray(fids, np.int64)
    tables = [multipart(geoms, fids, square), self_overlaps(geoms, fids, square)]
    if len(xy):
        tables += [short_links(xy, piece, feature, fids, min_link, square, left_out),
                   overshoots(xy, piece, feature, fids, overshoot, square)]
    if min_vertex_gap:
        tables.append(close_vertices(geoms, fids, min_vertex_gap, square))
    found = fnd.combine(tables)
    return stored(found)


def stored(found):
    return {k: (np.asarray(v).astype(str) if k in TEXT_FIELDS else np.asarray(v)) for k, v in found.items()}


def as_table(checks):
    """A stored table of checks back as findings rows (texts as objects)."""
    if checks is None:
        return fnd.combine([])
    n = len(checks["kind"])
    return {k: (np.asarray(checks[k]).astype(object) if k in TEXT_FIELDS else
                np.asarray(checks[k]) if k in checks else np.full(n, np.nan)) for k in fnd.FIELDS}


def joined_tables(tables):
    """Many stored tables (of tiles) as one."""
    tables = [t for t in tables if t and len(t.get("kind", ()))]
    return fnd.combine([as_table(t) for t in tables])


def one_per_fault(tables):
    """The finding tables without the rows another check's finding explains, one fault one
    finding: a crossing at an overshoot's place, the loose end of an overshoot (its dangle or
    head_near, as far from the crossing as it runs past), a piece left out for its two ends in
    one cell (its join) that is a short link; a mouth and the channel head beside it, one
    improper_end (network_ends)."""
    found = fnd.combine(list(tables))
    over = found["kind"] == "overshoot"
    short = found["kind"] == "short_link"
    if not over.any() and not short.any():
        return network_ends.improper_ends(tables)
    xy = np.column_stack([found["x"], found["y"]])
    tree = shapely.STRtree(shapely.points(xy))
    out = []
    for t in tables:  # a handful of tables
        t_xy = np.column_stack([t["x"], t["y"]])
        drop = np.zeros(len(t["kind"]), bool)
        for kinds, by, reach, same_feature in ((("crossing",), over, None, False),
                                                (("dangle", "head_near"), over, "value", True),
                                                (("join",), short, None, False)):
            k = np.flatnonzero(np.isin(t["kind"].astype(str), kinds))
            if not len(k) or not by.any():
                continue
            at, hit = tree.query(shapely.points(t_xy[k]), predicate="dwithin",
                                 distance=MATCH + (found["value"][by].max() if reach else 0.0))
            ok = by[hit]
            if reach:
                ok &= np.hypot(*(t_xy[k[at]] - xy[hit]).T) <= found["value"][hit] + MATCH
            if same_feature:
                ok &= t["source_fid"][k[at]] == found["source_fid"][hit]
            drop[k[at[ok]]] = True
        out.append({key: v[~drop] for key, v in t.items()} if drop.any() else t)
    # An overshoot's loose end is its own: no improper_end of it.
    return network_ends.improper_ends(out)


def loops(verdict, mid_xy, fid, part):
    """Lines the decided directions make a circle: per strongly connected set of nodes (each
    node reached from every other going downstream) one finding at its first line's middle;
    value: its lines. A braid that splits and rejoins flows one way round: no circle."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    nodes = len(verdict.kind)
    line = np.flatnonzero(verdict.decided & (verdict.end_node[0::2] != verdict.end_node[1::2]))
    a, b = verdict.end_node[2 * line], verdict.end_node[2 * line + 1]
    up = np.where(verdict.forward[line], a, b)
    down = np.where(verdict.forward[line], b, a)
    if not len(line):
        return [fnd.rows("loop", np.zeros((0, 2)), [], [], [], [])]
    graph = coo_matrix((np.ones(len(line)), (up, down)), shape=(nodes, nodes))
    _, label = connected_components(graph, directed=True, connection="strong")
    size = np.bincount(label, minlength=nodes)
    inside = (label[up] == label[down]) & (size[label[up]] > 1)
    k, group = line[inside], label[up[inside]]
    order = np.lexsort((k, group))
    k, group = k[order], group[order]
    head = np.r_[True, group[1:] != group[:-1]] if len(k) else np.zeros(0, bool)
    count = np.diff(np.r_[np.flatnonzero(head), len(k)])
    first = k[head]
    return [fnd.rows("loop", mid_xy[first], fid[first], part[first], count, [
        f"check feature {f} and the lines around it: by their directions {n} lines make a circle, water flowing "
        f"round it: one of them is digitised or joined wrongly" for f, n in zip(fid[first].tolist(), count.tolist())])]
