"""Culverts as connectors in the corrected copy (--culverts): where a line climbs over an
embankment or a narrow obstacle (its climb findings to check, and the embankments' crossings,
open or accepted; never a rim_climb, a slow climb or a false alarm), the line is split at the
obstacle's two sides and the piece across it is a feature of its own, rw_type culvert.

The sides, along the copy's order of the line (its flow direction where the verdict reversed it),
from the DEM at its vertices: the upstream side is the vertex nearest the top, within NARROW
before it, whose ground lies within FOOT of the lowest there (the foot of the climb); the
downstream side the first vertex after the top, within FALL_WITHIN, whose ground is back at the
upstream side's level (within FOOT), else the lowest vertex within NARROW after the top. A
connector shorter than LONGER_THAN is stretched to STRETCHED, as much each way. Connectors that
overlap on one line are one. With --z monotonic the connector's Z runs straight from its upstream
end's Z to its downstream end's (the copy's Z falls along the line: so does the connector's).

The upstream piece keeps the feature's id; the connector and the downstream pieces get new ids
after the layer's largest; every piece carries the feature's fields and rw_source, the id of the
feature it was cut from (a feature not cut: its own id). The culverts layer of network.gpkg
lists them for review: the connector's line, the feature, the embankment it crosses (the id of
the embankments layer's band within BAND_NEAR of its top) if any, the rise crossed, the
connector's length and its Z at each end."""

import numpy as np
import shapely

from ..analysis.embankments import BAND
from ..analysis.rises import CLIMB, NARROW

LONGER_THAN = 1.5  # metres: the shortest connector a delivery takes
STRETCHED = 1.6    # metres: a connector shorter than LONGER_THAN is stretched to this
FOOT = 0.15        # metres above the lowest ground that is still the obstacle's foot
FALL_WITHIN = 2 * NARROW  # metres past the top within which the ground falls back to the foot's level
BAND_NEAR = BAND + 2.0    # metres from an embankment's line: a crossing of it
TOP_NEAR = 1.0     # metres: a climb's top lies on a vertex of its line
END_NEAR = 0.05    # metres: a connector this near a line's end would leave no piece there
TYPE_FIELD, SOURCE_FIELD = "rw_type", "rw_source"
CULVERT = "culvert"


def copy_order_dem(dem, counts, reverse):
    """The DEM at each vertex (as read, per feature of COUNTS vertices) in the copy's order: a
    reversed feature's vertices from its end."""
    start = np.r_[0, np.cumsum(counts)[:-1]].astype(np.int64)
    owner = np.repeat(np.arange(len(counts)), counts)
    within = np.arange(len(dem)) - start[owner]
    at = np.where(reverse[owner], start[owner] + counts[owner] - 1 - within, np.arange(len(dem)))
    return dem[at]


def ragged(first, last):
    """Every index from FIRST to LAST (inclusive) of each range, with the range's number."""
    size = np.maximum(last - first + 1, 0)
    which = np.repeat(np.arange(len(first)), size)
    offset = np.arange(int(size.sum())) - np.repeat(np.cumsum(size) - size, size)
    return which, first[which] + offset


def obstacle_climbs(found, status, bands):
    """The findings' rows that are culverts: climbs to check (over a narrow obstacle) and the
    embankments' crossings, not false alarms; per row its embankment's id (0: none)."""
    kind = np.asarray(found["kind"], dtype=object)
    status = np.asarray(status, dtype=object)
    xy = np.column_stack([np.asarray(found["x"], float), np.asarray(found["y"], float)])
    climb = (kind == "climb") & (status != "false alarm") & np.isfinite(xy).all(axis=1)
    group = np.zeros(len(kind), np.int64)
    ends = np.asarray((bands or {}).get("ends", np.zeros((0, 2, 2))), float).reshape(-1, 2, 2)
    k = np.flatnonzero(climb)
    if len(ends) and len(k):
        lines = shapely.linestrings(ends)
        at, band = shapely.STRtree(lines).query(shapely.points(xy[k]), predicate="dwithin", distance=BAND_NEAR)
        gap = shapely.distance(shapely.points(xy[k][at]), lines[band])
        pick = np.lexsort((gap, at))
        pick = pick[np.r_[True, at[pick][1:] != at[pick][:-1]]] if len(pick) else pick
        group[k[at[pick]]] = band[pick] + 1  # the embankments layer numbers its bands from 1
    narrow = np.asarray(found["severity"]) <= 2
    return np.flatnonzero(climb & (narrow | (group > 0))), group


def culvert_spans(coords, owner, dem, top_xy, top_feature, lengths, reach):
    """Per climb (its top TOP_XY on the line TOP_FEATURE, or within REACH of it along the line):
    the connector's start and end along the line (metres), or NaN where none fits, and the
    obstacle's height over the line (onto the top from its upstream side; where the line starts on
    it, above its downstream side). COORDS: the lines' vertices (copy order), OWNER: their
    line, DEM: the ground at each."""
    n = len(coords)
    count = np.bincount(owner, minlength=len(lengths))
    first = np.r_[0, np.cumsum(count)[:-1]].astype(np.int64)
    step = np.r_[0.0, np.hypot(*np.diff(coords[:, :2], axis=0).T)]
    step[first[count > 0]] = 0.0
    s = np.cumsum(step)
    s -= np.repeat(s[first], count)
    along = s + owner * (float(lengths.max(initial=0.0)) + 2 * FALL_WITHIN + 10.0)
    none = np.full(len(top_feature), np.nan)
    if not n or not len(top_feature):
        return none, none, none
    # The top: the line's highest ground within REACH along it of the climb's point.
    line = top_feature
    which, idx = ragged(first[line], first[line] + count[line] - 1)
    gap = np.hypot(coords[idx, 0] - top_xy[which, 0], coords[idx, 1] - top_xy[which, 1])
    nearest = np.full(len(line), np.inf)
    np.minimum.at(nearest, which, gap)
    near_at = np.full(len(line), n)
    np.minimum.at(near_at, which[gap <= nearest[which]], idx[gap <= nearest[which]])
    within = np.abs(s[idx] - s[np.minimum(near_at, n - 1)][which]) <= reach[which]
    height = np.where(np.isfinite(dem[idx]), dem[idx], -np.inf)
    best = np.full(len(line), -np.inf)
    np.maximum.at(best, which[within], height[within])
    top = np.full(len(line), n)
    is_top = within & (height >= best[which])
    np.minimum.at(top, which[is_top], idx[is_top])
    near = (nearest <= reach + TOP_NEAR) & (top < n)
    top = np.minimum(top, n - 1)
    z = np.where(np.isfinite(dem), dem, np.inf)
    c = np.flatnonzero(near)
    t = top[c]
    last = first[line[c]] + count[line[c]] - 1
    # Upstream side: the foot of the climb within NARROW before the top (the line's start, where the
    # obstacle begins on the line upstream).
    lo = np.searchsorted(along, along[t] - NARROW, side="left")
    which, idx = ragged(lo, t)
    low = np.full(len(c), np.inf)
    np.minimum.at(low, which, z[idx])
    foot = np.full(len(c), -1)
    at_foot = z[idx] <= low[which] + FOOT
    np.maximum.at(foot, which[at_foot], idx[at_foot])
    foot = np.where(foot < 0, t, foot)
    # No climb onto the top on this line: it starts on the obstacle (the climb began on the line
    # upstream), the connector at its start; the ground beyond is back CLIMB below the top.
    on_it = z[t] - z[foot] <= FOOT
    line_start = first[line[c]]
    foot = np.where(on_it & (lo <= line_start), line_start, foot)
    # Downstream side: where the ground is back at the foot's level, else its lowest within NARROW
    # (the line's end, where the obstacle goes on beyond it).
    hi = np.searchsorted(along, along[t] + FALL_WITHIN, side="right") - 1
    which, idx = ragged(t + 1, hi)
    level = np.where(on_it, z[t] - CLIMB, z[foot])
    back = np.full(len(c), n)
    at_level = z[idx] <= level[which] + FOOT
    np.minimum.at(back, which[at_level], idx[at_level])
    close = along[idx] <= along[t][which] + NARROW
    lowest = np.full(len(c), np.inf)
    np.minimum.at(lowest, which[close], z[idx[close]])
    low_at = np.full(len(c), n)
    is_low = close & (z[idx] <= lowest[which])
    np.minimum.at(low_at, which[is_low], idx[is_low])
    down = np.where(back < n, back, np.where(low_at < n, low_at, last))
    ok = np.isfinite(z[t])
    a, b = np.full(len(line), np.nan), np.full(len(line), np.nan)
    a[c[ok]], b[c[ok]] = s[foot[ok]], s[down[ok]]
    onto = np.full(len(line), np.nan)
    # The obstacle's height over the line: from its upstream side, or where the line starts on it,
    # above its downstream side.
    onto[c] = np.where(on_it, z[t] - z[np.minimum(down, n - 1)], z[t] - z[foot])
    length = lengths[line]
    a = np.where(a < END_NEAR, 0.0, a)
    b = np.where(b > length - END_NEAR, length, b)
    # A connector shorter than a delivery takes: stretched, as much each way, within its line.
    short = b - a < LONGER_THAN
    mid = (a + b) / 2
    a = np.where(short, mid - STRETCHED / 2, a)
    b = np.where(short, mid + STRETCHED / 2, b)
    b = np.where(a < 0, b - a, b)
    over = np.maximum(b - length, 0.0)
    a, b = np.maximum(a - over, 0.0), b - over
    a = np.where(a < END_NEAR, 0.0, a)
    return a, np.where(b > length - END_NEAR, length, b), onto


def merged(line, a, b, rise, group):
    """The spans of one line that overlap made one (sorted by line, then along it)."""
    order = np.lexsort((a, line))
    line, a, b, rise, group = line[order], a[order], b[order], rise[order], group[order]
    # Spans never cross lines: offsetting each line's positions keeps one running maximum.
    offset = line * (float(np.nanmax(b, initial=0.0)) + 10.0)
    reach = np.maximum.accumulate(b + offset)
    new = np.r_[True, (a + offset)[1:] > reach[:-1]]
    label = np.cumsum(new) - 1
    out_b = np.full(label.max() + 1 if len(label) else 0, -np.inf)
    np.maximum.at(out_b, label, b)
    out_rise = np.full(len(out_b), -np.inf)
    np.maximum.at(out_rise, label, rise)
    out_group = np.zeros(len(out_b), np.int64)
    np.maximum.at(out_group, label, group)
    return line[new], a[new], out_b, out_rise, out_group


def points_at(coords, owner_first, s, line, at):
    """The point AT metres along LINE (X, Y, Z, M interpolated; a vertex's own where it lies on
    one). S: each vertex's metres along its line."""
    start, end = owner_first[line], owner_first[line + 1] - 1
    # The vertex at or before AT, within the line.
    key = s + np.repeat(np.arange(len(owner_first) - 1), np.diff(owner_first)) * 1e9
    i = np.searchsorted(key, at + line * 1e9, side="right") - 1
    i = np.clip(i, start, end - 1)
    seg = s[i + 1] - s[i]
    f = np.where(seg > 0, (at - s[i]) / np.where(seg > 0, seg, 1.0), 0.0)
    f = np.clip(f, 0.0, 1.0)[:, None]
    p = coords[i] + f * (coords[i + 1] - coords[i])
    on_vertex = np.abs(at - s[i]) <= 1e-9
    p[on_vertex] = coords[i[on_vertex]]
    on_next = np.abs(at - s[i + 1]) <= 1e-9
    p[on_next] = coords[i[on_next] + 1]
    return p


def band_crossings(geoms, single, bands):
    """Where the lines SINGLE of GEOMS cross an embankment's line (BANDS' ends): per crossing the
    line's row, the point (the first, where a line crosses one twice) and the embankment's id."""
    ends = np.asarray((bands or {}).get("ends", np.zeros((0, 2, 2))), float).reshape(-1, 2, 2)
    if not len(ends) or not len(single):
        return np.zeros(0, np.int64), np.zeros((0, 2)), np.zeros(0, np.int64)
    bands_l = shapely.linestrings(ends)
    flat = shapely.force_2d(geoms[single])
    line_at, band_at = shapely.STRtree(bands_l).query(flat, predicate="intersects")
    if not len(line_at):
        return np.zeros(0, np.int64), np.zeros((0, 2)), np.zeros(0, np.int64)
    meet = shapely.intersection(flat[line_at], bands_l[band_at])
    parts, whose = shapely.get_parts(meet, return_index=True)
    first = np.r_[True, whose[1:] != whose[:-1]] if len(whose) else np.zeros(0, bool)
    xy = shapely.get_coordinates(shapely.point_on_surface(parts[first])).reshape(-1, 2)
    return single[line_at[whose[first]]], xy, band_at[whose[first]] + 1


def cut_lines(wkb, fids, dem, found, status, bands, straight):
    """The copy's lines (WKB in the copy's order, ids FIDS, DEM per vertex in that order) cut at
    their culverts: per piece of the cut lines, in order along each, the row it comes from, its
    WKB, whether it is a connector and whether it is its line's first; the culverts' rows for the
    layer, in the connectors' order. STRAIGHT: a connector's Z runs straight between its ends."""
    geoms = shapely.from_wkb(wkb, on_invalid="ignore")
    single = np.flatnonzero(~shapely.is_missing(geoms) & (shapely.get_type_id(geoms) == shapely.GeometryType.LINESTRING))
    empty = {"rows": np.zeros(0, np.int64), "wkb": np.zeros(0, dtype=object), "connector": np.zeros(0, bool),
             "first": np.zeros(0, bool), "culverts": None, "skipped": 0}
    chosen, group = obstacle_climbs(found, status, bands)
    if not len(single):
        return {**empty, "skipped": len(chosen)}
    fids = np.asarray(fids, np.int64)
    order = np.argsort(fids[single], kind="stable")
    src = np.asarray(found["source_fid"], np.int64)[chosen]
    at = np.minimum(np.searchsorted(fids[single][order], src), len(single) - 1)
    known = fids[single][order][at] == src
    chosen = chosen[known]
    # The climbs found, and where the lines cross an embankment without one (a line in conflict
    # with its profile there, say): each with its reach along the line, rise and embankment.
    cross_row, cross_xy, cross_group = band_crossings(geoms, single, bands)
    climb_row = np.r_[single[order[at]][known], cross_row].astype(np.int64)
    top_xy = np.r_[np.column_stack([np.asarray(found["x"], float)[chosen], np.asarray(found["y"], float)[chosen]]),
                   cross_xy].reshape(-1, 2)
    reach = np.r_[np.zeros(len(chosen)), np.full(len(cross_row), BAND_NEAR)]
    given_rise = np.r_[np.asarray(found["value"], float)[chosen], np.full(len(cross_row), np.nan)]
    group = np.r_[group[chosen], cross_group].astype(np.int64)
    found_climb = np.r_[np.ones(len(chosen), bool), np.zeros(len(cross_row), bool)]
    if not len(climb_row):
        return empty
    rows, line = np.unique(climb_row, return_inverse=True)
    g = geoms[rows]
    has_z, has_m = shapely.has_z(g), shapely.has_m(g)
    coords, owner = shapely.get_coordinates(g, include_z=True, include_m=True, return_index=True)
    count = np.bincount(owner, minlength=len(rows))
    first = np.r_[0, np.cumsum(count)].astype(np.int64)
    # The DEM at these lines' vertices: the copy's order of all lines, these lines' stretch of it.
    all_counts = shapely.get_num_coordinates(geoms)
    all_first = np.r_[0, np.cumsum(all_counts)].astype(np.int64)
    which, idx = ragged(all_first[rows], all_first[rows + 1] - 1)
    ground = np.asarray(dem, float)[idx]
    lengths = shapely.length(g)
    a, b, onto = culvert_spans(coords, owner, ground, top_xy, line, lengths, reach)
    # A crossing of an embankment without a climb found: a culvert where the line climbs onto it.
    fit = np.isfinite(a) & (found_climb | (onto > CLIMB))
    skipped = int((~fit & found_climb).sum())
    rise = np.where(found_climb, given_rise, onto)
    line, a, b, rise, grp = merged(line[fit], a[fit], b[fit], rise[fit], group[fit])
    if not len(line):
        return {**empty, "skipped": skipped}
    step = np.r_[0.0, np.hypot(*np.diff(coords[:, :2], axis=0).T)]
    step[first[:-1][count > 0]] = 0.0
    s = np.cumsum(step)
    s -= np.repeat(s[first[:-1]], count)
    pa = points_at(coords, first, s, line, a)
    pb = points_at(coords, first, s, line, b)
    # Per cut line, its pieces: [0, a1], [a1, b1], [b1, a2], ..., [bk, end].
    per_line = np.bincount(line, minlength=len(rows))
    cut = np.flatnonzero(per_line > 0)
    pieces = []  # (line, vertices, connector)
    k = 0
    # One pass per cut line (a handful per tile), over arrays built once.
    for ln in cut.tolist():
        m = per_line[ln]
        lo, hi = first[ln], first[ln + 1]
        ends_p = [coords[lo]] + [p for j in range(k, k + m) for p in (pa[j], pb[j])] + [coords[hi - 1]]
        ends_s = [0.0] + [v for j in range(k, k + m) for v in (a[j], b[j])] + [lengths[ln]]
        for q in range(2 * m + 1):
            s0, s1 = ends_s[q], ends_s[q + 1]
            connector = q % 2 == 1
            if not connector and s1 - s0 <= END_NEAR:  # the obstacle at the line's end: no piece there
                continue
            inside = np.flatnonzero((s[lo:hi] > s0 + 1e-9) & (s[lo:hi] < s1 - 1e-9)) + lo
            piece = np.vstack([ends_p[q][None, :], coords[inside], ends_p[q + 1][None, :]])
            if connector and straight and has_z[ln]:
                t = np.r_[0.0, np.cumsum(np.hypot(*np.diff(piece[:, :2], axis=0).T))]
                piece[:, 2] = piece[0, 2] + (piece[-1, 2] - piece[0, 2]) * t / max(t[-1], 1e-12)
            pieces.append((ln, piece, connector))
        k += m
    from .z_copy import wkb_of

    p_line = np.array([p[0] for p in pieces], np.int64)
    p_coords = np.vstack([p[1] for p in pieces])
    p_count = np.array([len(p[1]) for p in pieces], np.int64)
    p_conn = np.array([p[2] for p in pieces], bool)
    out = wkb_of(p_coords, np.ones(len(pieces), np.int64), p_count, p_count, np.zeros(len(pieces), bool),
                 has_m[p_line], has_z[p_line])
    first_piece = np.r_[True, p_line[1:] != p_line[:-1]]
    conn_geoms = shapely.linestrings(p_coords[:, :2], indices=np.repeat(np.arange(len(pieces)), p_count))[p_conn]
    conn_z = np.array([(p[1][0, 2], p[1][-1, 2]) for p in pieces if p[2]], float).reshape(-1, 2)
    culverts = {"geoms": conn_geoms, "source_fid": fids[rows[p_line[p_conn]]], "embankment": grp,
                "rise": rise, "length": shapely.length(conn_geoms), "z_upstream": conn_z[:, 0],
                "z_downstream": conn_z[:, 1], "has_z": has_z[p_line[p_conn]]}
    return {"rows": rows[p_line], "wkb": out, "connector": p_conn, "first": first_piece, "culverts": culverts,
            "skipped": skipped}


def culvert_table(found):
    """The culverts layer's rows (found: cut_lines()'s culverts, with the connectors' ids)."""
    from ..gpkg import layer_table

    if found is None:
        found = {"geoms": np.zeros(0, dtype=object), "source_fid": np.zeros(0, np.int64),
                 "fid": np.zeros(0, np.int64), "embankment": np.zeros(0, np.int64), "rise": np.zeros(0),
                 "length": np.zeros(0), "z_upstream": np.zeros(0), "z_downstream": np.zeros(0),
                 "has_z": np.zeros(0, bool)}
    no_z = ~np.asarray(found["has_z"], bool) | ~np.isfinite(found["z_upstream"])
    return layer_table(found["geoms"], {
        "source_fid": np.asarray(found["source_fid"], np.int64), "culvert_fid": np.asarray(found["fid"], np.int64),
        "embankment": np.asarray(found["embankment"], np.int64), "rise": np.asarray(found["rise"], float),
        "length": np.asarray(found["length"], float), "z_upstream": np.asarray(found["z_upstream"], float),
        "z_downstream": np.asarray(found["z_downstream"], float)},
        {"embankment": np.asarray(found["embankment"]) <= 0, "z_upstream": no_z, "z_downstream": no_z})


def write_culverts(path, found, crs):
    """The culverts layer in the GeoPackage PATH (replacing one an earlier check wrote), styled."""
    from ..errors import need
    from ..gpkg import FAST_SQLITE, GEOMETRY, LAYER_OPTIONS
    from .layer_styles import add_styles

    pyogrio = need("report", "pyogrio")
    pyogrio.set_gdal_config_options(FAST_SQLITE)
    drop_culverts(path)
    pyogrio.raw.write_arrow(culvert_table(found), path, layer=LAYER, driver="GPKG", geometry_name=GEOMETRY,
                            geometry_type="LineString", crs=crs, append=True, layer_options=dict(LAYER_OPTIONS))
    add_styles(path)


def drop_culverts(path):
    """The culverts layer an earlier check wrote taken out of the GeoPackage PATH (its R-tree, style
    and entries with it), as GDAL drops a layer; whether there was one."""
    import sqlite3

    from ..gpkg import quoted

    con = sqlite3.connect(path)
    try:
        there = con.execute("SELECT column_name FROM gpkg_geometry_columns WHERE table_name = ?", (LAYER,)).fetchone()
        if there is None:
            return False
        with con:
            con.execute(f"DROP TABLE IF EXISTS {quoted(f'rtree_{LAYER}_{there[0]}')}")
            con.execute(f"DROP TABLE IF EXISTS {quoted(LAYER)}")
            for table in ("gpkg_geometry_columns", "gpkg_contents", "gpkg_extensions", "gpkg_ogr_contents"):
                if con.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (table,)).fetchone():
                    con.execute(f"DELETE FROM {table} WHERE lower(table_name) = ?", (LAYER,))
            if con.execute("SELECT 1 FROM sqlite_master WHERE name = 'layer_styles'").fetchone():
                con.execute("DELETE FROM layer_styles WHERE f_table_name = ?", (LAYER,))
        return True
    finally:
        con.close()


LAYER = "culverts"


def said(cut, where):
    """The console's line on the culverts cut (CUT: the copy's culverts, listed in WHERE)."""
    count = len(cut["table"]["length"]) if cut["table"] is not None else 0
    skipped = cut["skipped"]
    return (f"cut {count} culvert{'' if count == 1 else 's'} into the corrected copy, a connector each (its rw_type "
            f"culvert; in {where}, layer culverts)" +
            (f"; {skipped} climbs over an obstacle got none (a line of several parts, or the obstacle at its end)"
             if skipped else ""))
