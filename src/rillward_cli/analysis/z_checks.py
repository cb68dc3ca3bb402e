"""The lines' own Z checked against the DEM and along the flow, for deliveries in 3D.

A tile measures what needs no verdict: per line the vertex whose Z lies farthest beyond the
DEM there (outside the range of the four cells around it, so that a Z taken by another sampler
is no fault), the largest rise of Z met going each way (the verdict picks one when findings
are made), and per end the line's own Z. The findings:

z_offset  a vertex's Z beyond the tolerance from the DEM (one below the ground where, on each
          side along the line, the ground or the line's own end reaches down to its Z, a cut
          through an embankment or a dam, is no fault; nor is a line's end below it, at the Z
          of the node its lines share)
z_rise    the line's Z rises going downstream by more than Z_RISE metres
z_node    line ends that meet at one node with Z that differ by more than Z_NODE metres"""

import numpy as np

from .profiles import NOISE, largest_rise, sample, segments

TOLERANCE_NOISE = 3.0  # a vertex's Z may lie this many times the DEM's noise from it
Z_RISE = 0.02  # metres: a rise of Z downstream beyond the rounding of digitised Z
Z_NODE = 0.10  # metres: ends at one node with Z this far apart disagree (ends joined by --snap lie apart)
FLAT = 1e-3  # metres: a line's end within this of a vertex's Z carries it
Z_FIELDS = ("z_offset", "z_offset_vertices", "z_offset_xy", "z_tolerance", "z_rise_forward", "z_rise_forward_xy",
            "z_rise_backward", "z_rise_backward_xy")
Z_END_FIELDS = ("end_zv", "end_zown")
STORED = Z_FIELDS + Z_END_FIELDS


def dem_noise(grid):
    """A robust figure of the DEM's noise (metres): the median absolute second difference of
    neighbouring cells along rows and columns, as the scatter of one cell (white noise of sigma
    gives second differences of sigma * sqrt(6)); ground that bends (banks, roads) stays out of
    the median. NaN where too few cells have data."""
    rows = grid[:, :-2] - 2 * grid[:, 1:-1] + grid[:, 2:]
    cols = grid[:-2, :] - 2 * grid[1:-1, :] + grid[2:, :]
    both = np.concatenate([rows[::2, ::2].ravel(), cols[::2, ::2].ravel()])
    both = both[np.isfinite(both)]
    if len(both) < 1000:
        return np.nan
    return float(np.median(np.abs(both)) / 0.6745 / np.sqrt(6.0))


def tile_tolerance(grid, given=None):
    """The z_offset tolerance of a tile: GIVEN (--z-tolerance), else TOLERANCE_NOISE times the
    DEM's noise, never below that of 1 m LiDAR's own noise."""
    if given is not None:
        return float(given)
    noise = dem_noise(grid)
    return TOLERANCE_NOISE * max(noise if np.isfinite(noise) else NOISE, NOISE)


def piece_z(geoms, xy, piece_of_vertex, feature_of_piece, moved=None, snap=0.0):
    """Per vertex of the tile's pieces its feature's Z there: a vertex of the feature's own takes
    its Z (OWN); one a split or a cut made takes the Z interpolated along the feature at its place.
    An end --snap (or a junction's split) moved is still the feature's end: one of MOVED (the
    pieces' ends not at a cut) within SNAP of an end of the feature's parts takes that end's Z.
    NaN where the feature has no Z. GEOMS: the features as read, Z included."""
    import shapely

    n = len(xy)
    z, own = np.full(n, np.nan), np.zeros(n, bool)
    has_z = shapely.has_z(geoms) & ~shapely.is_missing(geoms)
    if not len(geoms) or not has_z.any():
        return z, own
    parts, part_owner = shapely.get_parts(geoms, return_index=True)
    keep = has_z[part_owner]
    parts, part_owner = parts[keep], part_owner[keep]
    coords, vertex_part = shapely.get_coordinates(parts, include_z=True, return_index=True)
    vertex_feature = part_owner[vertex_part]
    # Distance along the feature over its parts, as GEOS measures a place along a multi-line.
    step = np.r_[0.0, np.hypot(*np.diff(coords[:, :2], axis=0).T)]
    step[np.r_[True, vertex_part[1:] != vertex_part[:-1]]] = 0.0
    total = np.cumsum(step)
    start = np.r_[True, vertex_feature[1:] != vertex_feature[:-1]]
    along = total - np.maximum.accumulate(np.where(start, total, 0.0))
    feature = feature_of_piece[piece_of_vertex]
    wanted = has_z[feature]
    # Exact vertices first: (feature, x, y) looked up among the feature's own.
    key_src = np.rec.fromarrays([vertex_feature, coords[:, 0], coords[:, 1]]).astype(
        [("f", "<i8"), ("x", "<f8"), ("y", "<f8")])
    key_piece = np.rec.fromarrays([feature, xy[:, 0], xy[:, 1]]).astype(key_src.dtype)
    order = np.argsort(key_src, kind="stable")
    at = np.minimum(np.searchsorted(key_src[order], key_piece), len(order) - 1)
    hit = wanted & (key_src[order][at] == key_piece)
    z[hit] = coords[order[at[hit]], 2]
    own[hit] = True
    rest = np.flatnonzero(wanted & ~hit)
    if len(rest):
        flat2d = shapely.force_2d(geoms[feature[rest]])
        d = shapely.line_locate_point(flat2d, shapely.points(xy[rest]))
        # One interpolation over every feature: each feature's distances offset past the last one's.
        span = float(along.max() if len(along) else 0.0) + 1.0
        z[rest] = np.interp(feature[rest] * span + d, vertex_feature * span + along, coords[:, 2])
        # A place at one of the feature's vertices (a snapped end) takes that vertex's own Z.
        near = np.minimum(np.searchsorted(vertex_feature * span + along, feature[rest] * span + d),
                          len(along) - 1)
        own[rest] = np.abs((vertex_feature * span + along)[near] - (feature[rest] * span + d)) < 1e-6
        if moved is not None and snap > 0:
            moved_ends(z, own, rest[np.isin(rest, moved)], feature, xy, coords, vertex_part, vertex_feature, snap)
    return z, own


def moved_ends(z, own, at, feature, xy, coords, vertex_part, vertex_feature, snap):
    """The pieces' ends AT that --snap moved off their feature's end (up to SNAP away) take the Z
    of that end, the nearest end of the feature's parts: where the moved end lies beside the line
    rather than beyond it, the Z interpolated at its place along the line is another vertex's, and
    the end would not count at its node."""
    if not len(at):
        return
    starts = np.r_[True, vertex_part[1:] != vertex_part[:-1]]
    tips = np.flatnonzero(starts | np.r_[starts[1:], True])  # each part's first and last vertex
    tip_feature = vertex_feature[tips]  # in feature order already
    lo = np.searchsorted(tip_feature, feature[at], "left")
    hi = np.searchsorted(tip_feature, feature[at], "right")
    best, best_d = np.full(len(at), -1), np.full(len(at), np.inf)
    for k in range(int((hi - lo).max(initial=0))):
        j = np.minimum(lo + k, len(tips) - 1)
        d = np.where(lo + k < hi, np.hypot(*(coords[tips[j], :2] - xy[at]).T), np.inf)
        closer = d < best_d
        best[closer], best_d[closer] = tips[j[closer]], d[closer]
    take = best_d <= snap * (1 + 1e-9)
    z[at[take]] = coords[best[take], 2]
    own[at[take]] = True


def line_z_table(xy, first, z, own, grid, west, north, tolerance):
    """What the Z findings need of a tile's lines (Z_FIELDS per line, Z_END_FIELDS per end), from
    each vertex's own Z (Z, NaN without; OWN: Z of a vertex of the feature) and the DEM (GRID)."""
    lines = len(first)
    owner, sizes = segments(first, len(xy))
    last = first + sizes - 1
    out = {k: np.full(lines, np.nan) for k in ("z_offset", "z_rise_forward", "z_rise_backward")}
    out.update({k: np.full((lines, 2), np.nan) for k in ("z_offset_xy", "z_rise_forward_xy", "z_rise_backward_xy")})
    out["z_offset_vertices"] = np.zeros(lines, np.int32)
    out["z_tolerance"] = np.full(lines, float(tolerance))
    out["end_zv"] = np.stack([z[first], z[last]], axis=1).ravel() if lines else np.zeros(0)
    out["end_zown"] = np.stack([own[first], own[last]], axis=1).ravel() if lines else np.zeros(0, bool)
    if not lines or np.isnan(z).all():
        return out
    dem = sample(grid, xy, west, north)
    fc = np.clip(xy[:, 0] - west - 0.5, 0.0, grid.shape[1] - 1.0)
    fr = np.clip(north - xy[:, 1] - 0.5, 0.0, grid.shape[0] - 1.0)
    c0 = np.minimum(fc.astype(np.int64), grid.shape[1] - 2)
    r0 = np.minimum(fr.astype(np.int64), grid.shape[0] - 2)
    cells = np.stack([grid[r0, c0], grid[r0, c0 + 1], grid[r0 + 1, c0], grid[r0 + 1, c0 + 1]], axis=1)
    low, high = cells.min(axis=1), cells.max(axis=1)
    beyond = np.where(z > high, z - high, np.where(z < low, z - low, 0.0))
    # Beyond the outer cell centres the DEM is the edge cells' (a vertex on the tile's side): not checked.
    inside = (xy[:, 0] - west >= 0.5) & (xy[:, 0] - west <= grid.shape[1] - 0.5) & \
        (north - xy[:, 1] >= 0.5) & (north - xy[:, 1] <= grid.shape[0] - 0.5)
    off = np.isfinite(beyond) & (np.abs(beyond) > tolerance) & inside
    # Below the ground but where water at that Z comes from and goes to: on each side along the
    # line the ground reaches down to it, or the line's own end lies at or below it (a cut through
    # an embankment or a dam, carried on from the lines upstream and down).
    span = float(np.nanmax(np.abs(np.r_[z, low][np.isfinite(np.r_[z, low])]))) * 4 + 1.0
    # One running minimum each way over every line: each line offset below the one met before it.
    ground = np.where(np.isfinite(low), low, np.inf)
    before = np.minimum.accumulate(ground - owner * span) + owner * span
    after = np.minimum.accumulate((ground + owner * span)[::-1])[::-1] - owner * span
    level = z + tolerance
    reached_before = (before <= level) | (z[first][owner] <= z + FLAT)
    reached_after = (after <= level) | (z[last][owner] <= z + FLAT)
    # A line's end below the ground takes the Z of the node, which the lines meeting there share.
    at_end = np.zeros(len(z), bool)
    at_end[first] = at_end[last] = True
    off &= ~((beyond < 0) & ((reached_before & reached_after) | at_end))
    out["z_offset_vertices"] = np.bincount(owner[off], minlength=lines).astype(np.int32)
    worst = np.where(off, np.abs(z - dem), -1.0)
    best = np.maximum.reduceat(worst, first)
    hit = np.flatnonzero(off & (worst == best[owner]))
    top = np.full(lines, -1)
    top[owner[hit[::-1]]] = hit[::-1]
    k = np.flatnonzero(top >= 0)
    out["z_offset"][k] = (z - dem)[top[k]]
    out["z_offset_xy"][k] = xy[top[k]]
    # The rises of the line's own Z each way, the vertices off the ground left out (their offset
    # says it).
    zr = np.where(off, np.nan, z)
    span = float(np.nanmax(zr) - np.nanmin(zr)) + 1.0 if np.isfinite(zr).any() else 1.0
    for name, order in (("forward", np.arange(len(xy))), ("backward", None)):
        if order is None:  # each line reversed in place
            order = (first[owner] + last[owner] - np.arange(len(xy)))
        rise, at = largest_rise(zr[order], owner, first, span)
        k = np.flatnonzero(at >= 0)
        out[f"z_rise_{name}"][k] = rise[k]
        out[f"z_rise_{name}_xy"][k] = xy[order[at[k]]]
    return out


def z_fields(geoms, xy, first, feature, grid, west, north, given=None, cut=None, snap=0.0):
    """The Z fields of a table of lines (Z_FIELDS, Z_END_FIELDS) from their features as read
    (GEOMS, Z included; FEATURE: per line its row of GEOMS); GIVEN: --z-tolerance; CUT: per line
    whether each end is at a tile's side; SNAP: --snap."""
    owner = np.repeat(np.arange(len(first)), np.diff(np.r_[first, len(xy)]))
    ends = np.stack([first, np.r_[first[1:], len(xy)] - 1], axis=1)
    moved = ends.ravel() if cut is None else ends[~np.asarray(cut, bool).reshape(-1, 2)]
    z, own = piece_z(geoms, xy, owner, np.asarray(feature, np.int64), moved, snap or 0.0)
    if np.isnan(z).all():
        return blank(len(first))
    return line_z_table(xy, first, z, own, grid, west, north, tile_tolerance(grid, given))


def with_blank(table):
    """TABLE with the Z fields of lines without Z where it has none (a tile's kept table)."""
    if "end_zv" not in table:
        table.update(blank(len(table["length"])))
    return table


def blank(lines):
    """The Z fields of lines without Z or without evidence."""
    out = {k: np.full(lines, np.nan) for k in ("z_offset", "z_tolerance", "z_rise_forward", "z_rise_backward")}
    out.update({k: np.full((lines, 2), np.nan) for k in ("z_offset_xy", "z_rise_forward_xy", "z_rise_backward_xy")})
    out["z_offset_vertices"] = np.zeros(lines, np.int32)
    out["end_zv"] = np.full(2 * lines, np.nan)
    out["end_zown"] = np.zeros(2 * lines, bool)
    return out


def z_findings(verdict, table, fid, part, rows, trusted=None):
    """z_offset, z_rise (the rise in the verdict's direction, on the lines whose direction is
    TRUSTED: decided, neither reversed by the verdict, in conflict with its profile nor of a feature
    whose pieces disagree: its flip, conflict or message says it) and z_node; ROWS: findings.rows."""
    if "z_offset" not in table:
        return []
    tables = []
    k = np.flatnonzero(np.isfinite(table["z_offset"]))
    off, n, tol = table["z_offset"][k], table["z_offset_vertices"][k], table["z_tolerance"][k]
    tables.append(rows("z_offset", table["z_offset_xy"][k], fid[k], part[k], off, [
        f"check the Z of feature {f} (part {p}): {c} vertex{'es' if c != 1 else ''} beyond {t:.2f} m of the DEM, this "
        f"one {abs(o):.2f} m {'above' if o > 0 else 'below'} it"
        for f, p, c, t, o in zip(fid[k].tolist(), part[k].tolist(), n.tolist(), tol.tolist(), off.tolist())]))
    fwd = verdict.forward
    rise = np.where(fwd, table["z_rise_forward"], table["z_rise_backward"])
    rise_xy = np.where(fwd[:, None], table["z_rise_forward_xy"], table["z_rise_backward_xy"])
    trusted = verdict.decided if trusted is None else trusted & verdict.decided
    k = np.flatnonzero(trusted & (np.nan_to_num(rise) > Z_RISE))
    tables.append(rows("z_rise", rise_xy[k], fid[k], part[k], rise[k], [
        f"check the Z of feature {f} (part {p}): it rises {r:.2f} m here going downstream (the delivery's Z must "
        f"never rise downstream)" for f, p, r in zip(fid[k].tolist(), part[k].tolist(), rise[k].tolist())]))
    zv = table["end_zv"]
    use = np.isfinite(zv) & table["end_zown"].astype(bool)
    node = verdict.end_node
    count = len(verdict.kind)
    high = np.full(count, -np.inf)
    low = np.full(count, np.inf)
    np.maximum.at(high, node[use], zv[use])
    np.minimum.at(low, node[use], zv[use])
    ends = np.bincount(node[use], minlength=count)
    k = np.flatnonzero((ends >= 2) & (high - low > Z_NODE))
    end_line = np.repeat(np.arange(len(fid)), 2)
    first_end = np.full(count, -1)
    first_end[node[use][::-1]] = np.flatnonzero(use)[::-1]
    line = end_line[first_end[k]]
    gap = (high - low)[k]
    tables.append(rows("z_node", verdict.node_xy[k], fid[line], part[line], gap, [
        f"check the Z at this node: the {e} line ends that meet here differ by {g:.2f} m in Z (lines that meet "
        f"share one Z)" for e, g in zip(ends[k].tolist(), gap.tolist())]))
    return tables


def z_counts(found):
    """Per Z kind, its findings."""
    kinds = np.asarray(found["kind"]).astype(str)
    return {k: int((kinds == k).sum()) for k in ("z_offset", "z_rise", "z_node")}
