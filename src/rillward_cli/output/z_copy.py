"""The corrected copy in 3D: each vertex's Z from the DEM (--z dem) or the DEM's made to fall
downstream (--z monotonic), the fields that depend on direction swapped where a line is reversed
(--swap-fields), and M recomputed from the new start of a reversed line.

Monotonic: the lines are cut at every node (an end of a line, where other lines end or pass
through a vertex of theirs); along each stretch, in the copy's order (flow direction where the
verdict reversed it, else as digitised), Z is the running minimum of the DEM from its upstream end,
which cuts through culverts and dams rather than filling behind them. Every node takes one Z: the
lowest of the stretches arriving there and of the DEM where those leaving start, so that a stretch
leaving starts at the Z of every stretch arriving, and none rises."""

import numpy as np
import shapely

from ..arrays import unique_rows
from ..errors import CliError

Z_MODES = ("keep", "dem", "monotonic")
LINE, MULTI = 2, 5  # WKB's geometry types
ISO_Z, ISO_ZM = 1000, 3000


def swap_checked(pairs, names, dtypes, path, lines):
    """--swap-fields against the layer's fields (NAMES, DTYPES), before any tile runs."""
    for a, b in pairs:
        for n in (a, b):
            if n not in names:
                raise CliError(f"--swap-fields {a}:{b}: {lines} has no field {n} (its fields: "
                               f"{', '.join(names) or 'none'})")
        ta, tb = str(dtypes[names.index(a)]), str(dtypes[names.index(b)])
        if ta != tb:
            raise CliError(f"--swap-fields {a}:{b}: the fields hold values of different types ({ta}, {tb}): swap "
                           f"fields of one type")


def swapped(data, masks, names, pairs, reverse):
    """The field values with each pair swapped on the rows REVERSE."""
    data, masks = list(data), list(masks)
    for a, b in pairs:
        i, j = names.index(a), names.index(b)
        va, vb = data[i].copy(), data[j].copy()
        va[reverse], vb[reverse] = data[j][reverse], data[i][reverse]
        data[i], data[j] = va, vb
        if masks[i] is not None or masks[j] is not None:
            ma = masks[i] if masks[i] is not None else np.zeros(len(va), bool)
            mb = masks[j] if masks[j] is not None else np.zeros(len(vb), bool)
            na, nb = ma.copy(), mb.copy()
            na[reverse], nb[reverse] = mb[reverse], ma[reverse]
            masks[i], masks[j] = na, nb
    return data, masks


def dem_at_vertices(samples, fids, counts):
    """Per vertex of the features (FIDS, each of COUNTS vertices, in order) the DEM there, from
    the tiles' samples (zd_fid, zd_vertex, zd_dem); NaN where no tile sampled one."""
    total = int(counts.sum())
    dem = np.full(total, np.nan)
    if not len(samples["zd_fid"]) or not total:
        return dem
    start = np.r_[0, np.cumsum(counts)[:-1]]
    order = np.argsort(fids, kind="stable")
    at = np.minimum(np.searchsorted(fids[order], samples["zd_fid"]), len(order) - 1)
    ok = fids[order][at] == samples["zd_fid"]
    row = order[at[ok]]
    vertex = samples["zd_vertex"][ok].astype(np.int64)
    ok2 = vertex < counts[row]
    dem[start[row[ok2]] + vertex[ok2]] = samples["zd_dem"][ok][ok2]
    return dem


def filled_along(z, part, fallback):
    """Z with its gaps (NaN) filled along each part by interpolation between the vertices that
    have one (beyond them, the nearest); a part without any takes FALLBACK (the lines' own Z)."""
    z = z.copy()
    gap = np.isnan(z)
    if not gap.any():
        return z
    place = np.arange(len(z), dtype=float)
    # One interpolation over every part: each part's places offset beyond the last one's.
    have = np.flatnonzero(~gap)
    has = np.bincount(part[have], minlength=part.max() + 1 if len(part) else 0) > 0
    usable = gap & has[part]
    if len(have):
        # Gaps take the nearer vertex with a value of their own part only.
        span = len(z) + 1.0
        key = part * span * 2 + place
        z[usable] = np.interp(key[usable], key[have], z[have])
        # Ends beyond a part's first or last value take that value, not a neighbour part's.
        first_have = np.full(len(has), -1)
        last_have = np.full(len(has), -1)
        first_have[part[have][::-1]] = have[::-1]
        last_have[part[have]] = have
        k = np.flatnonzero(usable)
        before = k < first_have[part[k]]
        after = k > last_have[part[k]]
        z[k[before]] = z[first_have[part[k[before]]]]
        z[k[after]] = z[last_have[part[k[after]]]]
    rest = np.isnan(z)
    z[rest] = fallback[rest]
    return z


def monotonic(xy, z, part, snap=None, flat=None):
    """Z made to fall along each part (vertices in flow order, parts contiguous) and one Z at every
    node (see the module's note; ends within SNAP of one another are one node, as the check joins
    them). Z: the DEM at each vertex. FLAT: per vertex, whether its part is an artificial path (a
    line through a waterbody): the paths that meet, and the nodes on them, are one node, and their
    vertices all take its Z (the lowest arriving or leaving there: the lake's outlet's)."""
    n = len(xy)
    if not n:
        return z
    first = np.flatnonzero(np.r_[True, part[1:] != part[:-1]])
    last = np.r_[first[1:], n] - 1
    # Nodes: the parts' end positions; a vertex of a part lying on one splits it there.
    end_xy = np.concatenate([xy[first], xy[last]])
    _, _, ids = unique_rows(np.concatenate([end_xy, xy]))
    node_of_end = joined_ends(end_xy, ids[:len(end_xy)], snap)
    position_node = np.full(int(ids.max()) + 1, -1)
    position_node[ids[:len(end_xy)]] = node_of_end
    vertex_node = position_node[ids[len(end_xy):]]
    node_count = int(node_of_end.max()) + 1
    if flat is not None and flat.any():
        node_of_end, vertex_node, node_count = through_waterbodies(node_of_end, vertex_node, part, first, flat,
                                                                   node_count)
    is_end = np.zeros(n, bool)
    is_end[first] = is_end[last] = True
    split = (vertex_node >= 0) & ~is_end
    # Each splitting vertex twice: the end of one stretch and the start of the next.
    expanded = np.repeat(np.arange(n), 1 + split)
    second = np.r_[False, expanded[1:] == expanded[:-1]]
    starts = np.r_[True, part[expanded][1:] != part[expanded][:-1]] | second
    stretch = np.cumsum(starts) - 1
    s_first = np.flatnonzero(starts)
    s_last = np.r_[s_first[1:], len(expanded)] - 1
    ze = z[expanded]
    span = float(np.nanmax(ze) - np.nanmin(ze)) + 1.0 if np.isfinite(ze).any() else 1.0
    shifted = ze - stretch * span
    run = np.fmin.accumulate(np.where(np.isnan(shifted), np.inf, shifted)) + stretch * span
    run = np.where(np.isinf(run), np.nan, run)
    # A stretch's ends: its part's ends (their joined node) or the vertices that split it.
    vertex_node[first] = node_of_end[:len(first)]
    vertex_node[last] = node_of_end[len(first):]
    start_node, end_node = vertex_node[expanded[s_first]], vertex_node[expanded[s_last]]
    node_z = np.full(node_count, np.inf)
    # A path's own ground (the water's surface, or none) sets no node's Z: the lines there do.
    own = np.isnan(ze[s_first]) | (flat[expanded[s_first]] if flat is not None else False)
    np.minimum.at(node_z, start_node, np.where(own, np.inf, ze[s_first]))
    run_end = np.where(np.isnan(run[s_last]) | (flat[expanded[s_last]] if flat is not None else False), np.inf,
                       run[s_last])
    for _ in range(len(s_first) + 1):  # each pass carries the lows one stretch on downstream
        arriving = np.minimum(run_end, node_z[start_node])
        new = node_z.copy()
        np.minimum.at(new, end_node, arriving)
        if np.array_equal(new, node_z):
            break
        node_z = new
    cap = node_z[start_node][stretch]
    out = np.fmin(run, np.where(np.isinf(cap), np.nan, cap))
    out[s_last] = np.where(np.isinf(node_z[end_node]), out[s_last], node_z[end_node])
    out[s_first] = np.where(np.isinf(node_z[start_node]), out[s_first], node_z[start_node])
    if flat is not None and flat.any():
        # A path's vertices: all at its node's Z.
        held = flat[expanded] & np.isfinite(node_z[start_node][stretch])
        out[held] = node_z[start_node][stretch][held]
    result = np.empty(n)
    result[expanded[~second]] = out[~second]
    return result


def through_waterbodies(node_of_end, vertex_node, part, first, flat, node_count):
    """The nodes with the artificial paths (parts FLAT) contracted: a path's two ends and every node
    on its vertices one node, paths that meet one node together."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    parts = len(first)
    start_node, end_node = node_of_end[:parts], node_of_end[parts:]
    paths = np.flatnonzero(flat[first])
    on = np.flatnonzero(flat & (vertex_node >= 0))
    rows = np.r_[start_node[paths], start_node[part[on]]]
    cols = np.r_[end_node[paths], vertex_node[on]]
    graph = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(node_count, node_count))
    count, label = connected_components(graph, directed=False)
    vertex_node = np.where(vertex_node >= 0, label[np.maximum(vertex_node, 0)], -1)
    return label[node_of_end], vertex_node, int(count)


def joined_ends(end_xy, same, snap):
    """Per end its node: ends at one position (SAME: a number per position), and with SNAP those
    within SNAP of one another, one node (as the check joins them)."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    n = len(end_xy)
    first_at = np.full(int(same.max()) + 1, -1)
    first_at[same[::-1]] = np.arange(n)[::-1]
    rows, cols = np.arange(n), first_at[same]
    if snap:
        from scipy.spatial import cKDTree

        pairs = cKDTree(end_xy).query_pairs(float(snap), output_type="ndarray").reshape(-1, 2)
        rows, cols = np.r_[rows, pairs[:, 0]], np.r_[cols, pairs[:, 1]]
    graph = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    return connected_components(graph, directed=False)[1]


def copy_geometries(wkb, reverse, mode, samples=None, fids=None, snap=None, flat=None):
    """The copy's WKB: reversed where REVERSE (Z and M carried with their vertices, M then
    recomputed from the new start), Z by MODE (SAMPLES: the tiles' DEM at the vertices of the
    features FIDS, as dem_at_vertices takes them). FLAT: per feature, whether it is an artificial
    path (held flat at its waterbody's outlet's Z by --z monotonic)."""
    geoms = shapely.from_wkb(wkb, on_invalid="ignore")
    readable = ~shapely.is_missing(geoms)
    out = np.array(wkb, dtype=object, copy=True)
    kinds = shapely.get_type_id(geoms)
    lines = readable & np.isin(kinds, [shapely.GeometryType.LINESTRING, shapely.GeometryType.MULTILINESTRING])
    k = np.flatnonzero(lines)
    if not len(k):
        return out
    g = geoms[k]
    has_m = shapely.has_m(g)
    parts, feature = shapely.get_parts(g, return_index=True)
    coords = shapely.get_coordinates(parts, include_z=True, include_m=True, return_index=True)
    coords, part = coords
    counts = np.bincount(feature[part], minlength=len(k))
    part_counts = shapely.get_num_coordinates(parts)
    own_z = coords[:, 2].copy()
    flip = reverse[k][feature[part]]
    # A reversed feature: its parts in reverse order, each part's vertices reversed.
    order = np.arange(len(coords))
    if flip.any():
        f_start = np.r_[0, np.cumsum(counts)[:-1]]
        vf = feature[part]
        order = np.where(flip, f_start[vf] + counts[vf] - 1 - (order - f_start[vf]), order)
    z_dem = dem_at_vertices(samples, np.asarray(fids, np.int64)[k], counts) if samples is not None else \
        np.full(len(coords), np.nan)
    new = coords[order].copy()
    new_part_of = part[order]
    if flip.any():
        # M from the new start: rising as it rose along the digitised order, over the same range.
        fm = flip & has_m[feature[part]]
        f_start = np.r_[0, np.cumsum(counts)[:-1]]
        vf = feature[part]
        m_first, m_last = coords[f_start[vf], 3], coords[f_start[vf] + counts[vf] - 1, 3]
        new[fm, 3] = (m_first + m_last - coords[order, 3])[fm]
    if mode == "dem":
        new[:, 2] = filled_along(z_dem[order], new_part_of, own_z[order])
    elif mode == "monotonic":
        # Parts in the copy's order, numbered as they now run.
        run_part = np.cumsum(np.r_[True, new_part_of[1:] != new_part_of[:-1]]) - 1
        z = filled_along(z_dem[order], run_part, own_z[order])
        held = np.asarray(flat, bool)[k][feature[part]][order] if flat is not None else None
        new[:, 2] = monotonic(new[:, :2], z, run_part, snap, held)
    changed = flip | (mode != "keep")
    rows = np.flatnonzero(np.bincount(feature[part][changed], minlength=len(k)) > 0)
    if not len(rows):
        return out
    is_multi = kinds[k] == shapely.GeometryType.MULTILINESTRING
    pieces = wkb_of(new, np.bincount(feature, minlength=len(k)), part_counts[part_order(feature, reverse[k])],
                    counts, is_multi, has_m, has_z_out=(mode != "keep") | shapely.has_z(g))
    out[k[rows]] = pieces[rows]
    return out


def part_order(feature, flip):
    """The parts' places in the copy: a reversed feature's parts in reverse order."""
    n = len(feature)
    start = np.r_[0, np.flatnonzero(feature[1:] != feature[:-1]) + 1] if n else np.zeros(0, np.int64)
    size = np.diff(np.r_[start, n])
    owner = np.repeat(np.arange(len(start)), size)
    within = np.arange(n) - start[owner]
    return np.where(flip[feature], start[owner] + size[owner] - 1 - within, np.arange(n))


def wkb_of(coords, parts_per_feature, part_sizes, counts, is_multi, has_m, has_z_out):
    """ISO WKB (little-endian) of line features from their vertices (X, Y, Z, M) in order: a
    LineString where the feature was one, else a MultiLineString; Z where HAS_Z_OUT, M where HAS_M."""
    features = len(counts)
    dims = 2 + has_z_out.astype(np.int64) + has_m.astype(np.int64)
    part_feature = np.repeat(np.arange(features), parts_per_feature)
    vertex_feature = np.repeat(np.arange(features), counts)
    code = np.where(has_z_out, ISO_Z, 0) + np.where(has_m, 2000, 0)
    code = np.where(has_z_out & has_m, ISO_ZM, code)
    head = np.where(is_multi, 9, 0)
    part_bytes = 9 + part_sizes * dims[part_feature] * 8
    f_bytes = head + np.bincount(part_feature, weights=part_bytes, minlength=features).astype(np.int64)
    f_start = np.r_[0, np.cumsum(f_bytes)[:-1]].astype(np.int64)
    buf = np.zeros(int(f_bytes.sum()), np.uint8)

    def put_u32(at, values):
        b = np.ascontiguousarray(values, "<u4").view(np.uint8).reshape(-1, 4)
        buf[np.asarray(at)[:, None] + np.arange(4)] = b
    multi = np.flatnonzero(is_multi)
    buf[f_start[multi]] = 1
    put_u32(f_start[multi] + 1, MULTI + code[multi])
    put_u32(f_start[multi] + 5, parts_per_feature[multi])
    p_first = np.r_[0, np.cumsum(parts_per_feature)[:-1]]
    p_offset = np.cumsum(part_bytes) - part_bytes
    p_start = (f_start[part_feature] + head[part_feature] + p_offset - p_offset[p_first][part_feature]).astype(np.int64)
    buf[p_start] = 1
    put_u32(p_start + 1, LINE + code[part_feature])
    put_u32(p_start + 5, part_sizes)
    part_of_vertex = np.repeat(np.arange(len(part_sizes)), part_sizes)
    v_first = np.r_[0, np.cumsum(part_sizes)[:-1]]
    width = dims[vertex_feature] * 8
    within = np.arange(len(coords)) - v_first[part_of_vertex]
    v_start = p_start[part_of_vertex] + 9 + within * width
    for d, column in ((0, 0), (1, 1)):
        put_f64(buf, v_start + 8 * d, coords[:, column])
    zd = has_z_out[vertex_feature]
    put_f64(buf, v_start[zd] + 16, coords[zd, 2])
    md = has_m[vertex_feature]
    put_f64(buf, v_start[md] + 8 * (2 + zd[md]), coords[md, 3])
    ends = np.cumsum(f_bytes)
    return np.array([buf[a:b].tobytes() for a, b in zip(f_start.tolist(), ends.tolist())], dtype=object)


def put_f64(buf, at, values):
    b = np.ascontiguousarray(values, "<f8").view(np.uint8).reshape(-1, 8)
    buf[np.asarray(at, np.int64)[:, None] + np.arange(8)] = b
