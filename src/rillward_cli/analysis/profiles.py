"""Evidence along the whole line: the DEM sampled at every vertex (bilinear between cell centres,
as the run interpolates), a least-squares fit of elevation against distance along the line, and
the largest rise met going either way. Two end cells on a short, gentle line say little; a fit
over every vertex says how much lower one end lies, and how sure that is.

The fit's standard error takes the larger of the residuals' scatter and the DEM's own noise,
NOISE metres (the vertical accuracy of 1 m LiDAR), so that a line on a perfectly smooth surface
is not believed to the millimetre. A profile decides a direction when its fitted drop exceeds
SURE standard errors; otherwise it cannot tell the two directions apart."""

import numpy as np

from .depressions import Depressions
from .rises import REACH, all_rises, around_tops, narrow_rises

NOISE = 0.10   # metres: vertical accuracy of 1 m LiDAR (RMSE)
SURE = 2.0     # standard errors the fitted drop must exceed to decide a direction
STRONG, STRONG_SE = 0.5, 3.0  # a rise this large, by this many standard errors, is strong (a conflict's)


def sample(grid, xy, west, north, beside=False):
    """Bilinear elevation at real positions from the tile's 1 m grid (row 0 the northernmost);
    NaN where a cell used has no data. Positions beyond the outer cell centres take the edge.
    BESIDE: a position whose own cell has data takes the bilinear weights of the cells with data
    around it (it lies beside cells without data, not on them)."""
    fc = np.clip(xy[:, 0] - west - 0.5, 0.0, grid.shape[1] - 1.0)
    fr = np.clip(north - xy[:, 1] - 0.5, 0.0, grid.shape[0] - 1.0)
    c0 = np.minimum(fc.astype(np.int64), grid.shape[1] - 2)
    r0 = np.minimum(fr.astype(np.int64), grid.shape[0] - 2)
    tc, tr = fc - c0, fr - r0
    # The four cells gathered from the flat grid: one index per position instead of two.
    width = grid.shape[1]
    flat = np.ascontiguousarray(grid).ravel()
    at = r0 * width + c0
    top = flat.take(at) * (1 - tc) + flat.take(at + 1) * tc
    at += width
    bottom = flat.take(at) * (1 - tc) + flat.take(at + 1) * tc
    z = top * (1 - tr) + bottom * tr
    missing = np.flatnonzero(np.isnan(z)) if beside else np.zeros(0, np.int64)
    if len(missing):
        r, c, a, b = r0[missing], c0[missing], tr[missing], tc[missing]
        cells = np.stack([grid[r, c], grid[r, c + 1], grid[r + 1, c], grid[r + 1, c + 1]], axis=1)
        weights = np.stack([(1 - a) * (1 - b), (1 - a) * b, a * (1 - b), a * b], axis=1)
        weights = np.where(np.isnan(cells), 0.0, weights)
        # Its own cell: the nearest of the four centres.
        own = cells[np.arange(len(missing)), 2 * (a >= 0.5) + (b >= 0.5)]
        with np.errstate(invalid="ignore", divide="ignore"):
            partial = np.nansum(cells * weights, axis=1) / weights.sum(axis=1)
        z[missing] = np.where(np.isfinite(own), partial, np.nan)
    return z


def segments(first, count):
    """Per vertex its polyline, and per polyline its number of vertices."""
    sizes = np.diff(np.r_[first, count])
    owner = np.repeat(np.arange(len(first)), sizes)
    return owner, sizes


def running_rise(z, owner, span):
    """Per vertex, how far it lies above the lowest vertex before it on its line (NaN vertices
    skipped). Offsetting each line below the one before lets one running minimum serve all."""
    shifted = z - owner * span
    low = np.fmin.accumulate(np.where(np.isnan(shifted), np.inf, shifted))
    return shifted - low


def largest_rise(z, owner, first, span):
    """Per polyline: the largest rise met going from its first vertex to its last, and the vertex
    at the top of that rise (-1 where there is none)."""
    lines = len(first)
    rise = running_rise(z, owner, span)
    rise = np.where(np.isfinite(rise), rise, -1.0)
    best = np.maximum.reduceat(rise, first) if lines else np.zeros(0)
    # The first vertex that reaches the line's best rise is its top.
    hit = np.flatnonzero(rise == best[owner])
    top = np.full(lines, -1)
    top[owner[hit[::-1]]] = hit[::-1]
    return np.maximum(best, 0.0), top


def line_evidence(xy, first, grid, west, north, pits=None):
    """Per polyline, in its digitised order: z_first, z_last (bilinear at its ends), length (along
    the line), fit_drop (how much lower the last vertex lies than the first, from the fit), fit_se
    (its standard error), fit_first (the fit's elevation at the first vertex), profile (1 the order runs uphill, 0 downhill, -1 undecided), rise_forward
    and rise_backward (the largest rise met going first to last, last to first) with the positions
    of their tops (rise_forward_xy, rise_backward_xy); and per rise of more than CLIMB either way
    (rises.all_rises) its line, way, height and top (climb_line, climb_forward, climb_rise,
    climb_xy). PITS: the tile's closed depressions (depressions.Depressions; else from GRID alone)."""
    count = len(xy)
    lines = len(first)
    owner, sizes = segments(first, count)
    # A vertex beside cells without data still has the cells it lies on.
    z = sample(grid, xy, west, north, beside=True)
    last = first + sizes - 1
    step = np.zeros(count)
    if count > 1:
        step[1:] = np.hypot(xy[1:, 0] - xy[:-1, 0], xy[1:, 1] - xy[:-1, 1])
    step[first] = 0.0
    total = np.cumsum(step)
    s = total - np.repeat(total[first], sizes)
    length = s[last]

    fit_first, fit_drop, fit_se, usable = fitted_drop(z, s, first, sizes, owner, length)
    profile = np.full(lines, -1, np.int8)
    profile[usable & (fit_drop > SURE * fit_se)] = 0
    profile[usable & (-fit_drop > SURE * fit_se)] = 1
    # The same fit on the filled surface: what the closed depressions on the way leave of it.
    pits = Depressions(grid, west, north) if pits is None else pits
    level = pits.level_at(xy)
    z_filled = np.where(np.isfinite(level) & (level > z), level, z)
    _, fill_drop, fill_se, _ = fitted_drop(z_filled, s, first, sizes, owner, length)
    # Per line through a depression, which way its filled profile still rises strongly: 1 going
    # first to last, 0 going last to first, -1 neither; -2 on a line through none.
    raised = np.bincount(owner, weights=(z_filled != z) & np.isfinite(z), minlength=lines) > 0
    with np.errstate(invalid="ignore"):
        rises_forward = (-fill_drop >= STRONG) & (-fill_drop > STRONG_SE * fill_se)
        rises_backward = (fill_drop >= STRONG) & (fill_drop > STRONG_SE * fill_se)
    fill_profile = np.where(rises_forward, 1, np.where(rises_backward, 0, -1)).astype(np.int8)
    fill_profile[~raised] = -2

    finite = z[np.isfinite(z)]
    span = float(finite.max() - finite.min()) + 1.0 if finite.size else 1.0
    rise_f, top_f = largest_rise(z, owner, first, span)
    # Backward: the same over the vertices in reverse, lines renumbered from the end.
    zb = z[::-1]
    ownerb = (lines - 1) - owner[::-1]
    firstb = count - 1 - last[::-1]
    rise_b, top_b = largest_rise(zb, ownerb, firstb, span)
    rise_b, top_b = rise_b[::-1], np.where(top_b >= 0, count - 1 - top_b, -1)[::-1]
    nan_xy = np.full((lines, 2), np.nan)
    c_line, c_forward, c_rise, c_top = all_rises(z, owner, first, s, length, ((rise_f, top_f), (rise_b, top_b)))
    # Per climb: whether it crosses a narrow obstacle, and the deepest closed depression it
    # climbs out of (within REACH before its top).
    narrow = narrow_rises(z, owner, s, c_top, c_forward,
                          ground_past_ends(grid, xy, first, last, s, length, c_line, c_top, c_forward, west, north))
    pit = np.round(-around_tops(-pits.depth_at(xy), owner, s, c_top, c_forward, REACH)[0], 2).astype(np.float32)
    return {"climb_line": c_line, "climb_forward": c_forward, "climb_rise": c_rise, "climb_xy": xy[c_top].reshape(-1, 2),
            "climb_narrow": narrow, "climb_pit": pit, "fill_profile": fill_profile,
            "z_first": z[first], "z_last": z[last], "length": length, "fit_drop": fit_drop, "fit_se": fit_se,
            "fit_first": fit_first,
            "profile": profile, "rise_forward": rise_f, "rise_backward": rise_b,
            "rise_forward_xy": np.where((top_f >= 0)[:, None], xy[np.maximum(top_f, 0)], nan_xy),
            "rise_backward_xy": np.where((top_b >= 0)[:, None], xy[np.maximum(top_b, 0)], nan_xy),
            "mid_xy": middle_points(xy, first, sizes, s, length)}


def middle_points(xy, first, sizes, s, length):
    """The point halfway along every polyline."""
    count = len(xy)
    if not count:
        return np.zeros((0, 2))
    half = np.repeat(length / 2, sizes)
    # The last vertex at or before half way, and the segment after it.
    k = np.maximum.reduceat(np.where(s <= half, np.arange(count), np.repeat(first, sizes)), first)
    nxt = np.minimum(k + 1, first + sizes - 1)
    seg = s[nxt] - s[k]
    t = np.where(seg > 0, (length / 2 - s[k]) / np.where(seg > 0, seg, 1.0), 0.0)
    return xy[k] + (xy[nxt] - xy[k]) * t[:, None]


def fitted_drop(z, s, first, sizes, owner, length):
    """The least-squares fit of Z against S along each line: (its elevation at the first vertex,
    the drop from first to last, the drop's standard error, whether the fit is usable)."""
    lines = len(first)
    good = np.isfinite(z)
    w = good.astype(np.float64)
    zr = np.where(good, z - np.repeat(np.nan_to_num(z[first]), sizes), 0.0)
    sr = np.where(good, s, 0.0)

    def total_of(v):
        return np.bincount(owner, weights=v, minlength=lines)

    n = total_of(w)
    with np.errstate(invalid="ignore", divide="ignore"):
        ms, mz = total_of(sr) / n, total_of(zr) / n
        ds = np.where(good, s - np.repeat(ms, sizes), 0.0)
        dz = np.where(good, zr - np.repeat(mz, sizes), 0.0)
        sxx, sxz, szz = total_of(ds * ds), total_of(ds * dz), total_of(dz * dz)
        slope = sxz / sxx
        rss = np.maximum(szz - slope * sxz, 0.0)
        scatter = np.where(n > 2, rss / np.maximum(n - 2, 1), 0.0)
        sigma = np.sqrt(np.maximum(scatter, NOISE * NOISE))
        fit_drop = -slope * length
        fit_se = sigma / np.sqrt(sxx) * length
        # The fitted elevations at the two ends: steadier than one sample each.
        fit_first = np.nan_to_num(z[first]) + mz - slope * ms
    usable = (n >= 2) & (sxx > 0) & np.isfinite(fit_drop)
    return (np.where(usable, fit_first, np.nan), np.where(usable, fit_drop, np.nan),
            np.where(usable, fit_se, np.nan), usable)


def ground_past_ends(grid, xy, first, last, s, length, line, top, forward, west, north):
    """Per rise: the lowest ground on the way on past its line's ends, straight on from its end
    segments, as far as NARROW metres from its TOP reach beyond them (before the top, after it,
    along the way it is met; NaN where they reach no end). A line that ends on an embankment (a
    junction there) falls back on the next line."""
    from .rises import NARROW

    lowest = []
    steps = np.arange(1.0, NARROW + 1.0, 2.0)
    for end, other, past in ((first, first + 1, s[top]), (last, last - 1, length[line] - s[top])):
        at, nxt = end[line], np.minimum(np.maximum(other[line], first[line]), last[line])
        way = xy[at] - xy[nxt]
        way = way / np.maximum(np.hypot(way[:, 0], way[:, 1]), 1e-9)[:, None]
        reach = NARROW - past
        points = xy[at][:, None, :] + steps[None, :, None] * way[:, None, :]
        z = sample(grid, points.reshape(-1, 2), west, north).reshape(len(top), len(steps))
        z = np.where(steps[None, :] <= reach[:, None], z, np.nan)
        with np.errstate(invalid="ignore"):
            lowest.append(np.where(np.isnan(z).all(axis=1), np.nan, np.nanmin(np.where(np.isnan(z), np.inf, z), axis=1)))
    before_first, after_last = lowest
    # Going first to last, the first end lies behind the top; the other way, ahead of it.
    return np.where(forward, before_first, after_last), np.where(forward, after_last, before_first)
