"""Embankments by their shape in the DEM: a road or rail embankment, a dam, is a ridge along its
length, standing at least RIDGE metres above the ground SIDE metres to each side, no wider than
WIDEST at half its height, crossed by the lines that climb over it. The reviewer accepts its
culverts once, so its climbs make one finding, and the band is drawn as a line of its own.

A tile finds its own bands, from its own lines and grid: each climb over a narrow obstacle seeds
one where the DEM holds a ridge through its top (the axis tried every ANGLE_STEP degrees, the
ridge held over AXIS metres along it), and the ridge is followed along the DEM, STEP metres at a
time, until it is lost for LOST metres or leaves the tile. Seeds on one ridge are one band, its
crossings the narrow climbs within BAND metres of it. The area joins the bands whose ends meet
on a tile's edge (join_bands); a band of at least LINES lines is an embankment. The same ground
gives the same bands however large the checked area is."""

import numpy as np

from ..tile.frame import SIZE
from .profiles import sample

BAND = 8.0        # metres: a climb this close to the band's middle line crosses it
LINES = 6         # lines that must climb over a band for it to be one
RIDGE = 0.75      # metres: the crest above the higher of the two sides
SIDE = 15.0       # metres: how far to each side the ground is looked for
CREST = 3.0       # metres: how far off the line followed the crest may lie
WIDEST = 30.0     # metres: the widest ridge, at half its height, that is an embankment
ANGLE_STEP = 5    # degrees between the axes tried through a seed
AXIS = 10.0       # metres each way along the axis over which a seed's ridge must hold
STEP = 5.0        # metres: one step along the ridge
LOST = 25.0       # metres without a ridge that end a band (a bridge, a cutting, its end)
TURN = np.deg2rad(6.0)  # the most the ridge's direction may turn in one step
SHORTEST = 20.0   # metres: a band shorter than this, away from the tile's edges, is no ridge
EDGE_NEAR = SIDE + STEP  # metres: a band's end this close to the tile's edge goes on beyond it
WAY_STEPS = 20    # steps back along a band that give the way its end runs on
JOIN = 400.0      # metres: the farthest apart two tiles' band ends may meet (a ridge along an edge
                  # is lost to both tiles while its sides lie beyond one)
AHEAD = np.cos(np.deg2rad(12.0))  # two ends meet head on: each the other's way ahead, within 12 degrees


def ridge(grid, west, north, points, normals):
    """Per point, across its NORMAL: the crest's height above the higher of the two sides (the
    lowest ground within SIDE on each), the ridge's width at half that height, and the offset of
    the crest's middle along the normal."""
    d = np.arange(-SIDE, SIDE + 0.5, 1.0)
    xy = points[:, None, :] + d[None, :, None] * normals[:, None, :]
    z = sample(grid, xy.reshape(-1, 2), west, north).reshape(len(points), len(d))
    z = np.where(np.isnan(z), -np.inf, z)
    near = np.abs(d) <= CREST
    crest = z[:, near].max(axis=1)
    left = np.where(np.isinf(z[:, d <= -CREST - 1]), np.inf, z[:, d <= -CREST - 1]).min(axis=1)
    right = np.where(np.isinf(z[:, d >= CREST + 1]), np.inf, z[:, d >= CREST + 1]).min(axis=1)
    with np.errstate(invalid="ignore"):
        height = crest - np.maximum(left, right)
        above = z >= (crest - height / 2)[:, None]
    width = above.sum(axis=1).astype(float)
    middle = np.where(above & near[None, :], d[None, :], 0.0).sum(axis=1) / np.maximum((above & near).sum(axis=1), 1)
    height = np.where(np.isfinite(height), height, 0.0)
    return height, width, middle


def is_ridge(height, width):
    return (height >= RIDGE) & (width <= WIDEST)


def ridge_axes(grid, west, north, seeds):
    """Per seed: the direction of the ridge through it (unit vector) and whether one holds there:
    the axis along which the ridge holds best over AXIS metres each way."""
    angles = np.deg2rad(np.arange(0, 180, ANGLE_STEP))
    along = np.array([-AXIS, -AXIS / 2, 0.0, AXIS / 2, AXIS])
    axis = np.stack([np.cos(angles), np.sin(angles)], axis=1)
    normal = np.stack([-axis[:, 1], axis[:, 0]], axis=1)
    n, m, k = len(seeds), len(angles), len(along)
    points = seeds[:, None, None, :] + along[None, None, :, None] * axis[None, :, None, :]
    normals = np.broadcast_to(normal[None, :, None, :], (n, m, k, 2))
    height, width, _ = ridge(grid, west, north, points.reshape(-1, 2), normals.reshape(-1, 2))
    held = np.where(is_ridge(height, width), height, 0.0).reshape(n, m, k).min(axis=2)
    best = held.argmax(axis=1) if n else np.zeros(0, np.int64)
    return axis[best], held[np.arange(n), best] >= RIDGE


def inside(points, west, north):
    x, y = points[:, 0], points[:, 1]
    return (x >= west) & (x <= west + SIZE) & (y <= north) & (y >= north - SIZE)


def follow(grid, west, north, starts, ways):
    """Each ridge followed from STARTS along WAYS (unit vectors), all at once: per trace, the
    points where the ridge held (the start first) and whether it ran off the tile."""
    count = len(starts)
    at, way = starts.copy(), ways.copy()
    traces = [[p] for p in starts]
    lost = np.zeros(count)
    off = np.zeros(count, bool)
    live = np.ones(count, bool)
    for _ in range(int(2 * SIZE / STEP)):
        k = np.flatnonzero(live)
        if not len(k):
            break
        step = at[k] + STEP * way[k]
        out = ~inside(step, west, north)
        off[k[out]] = True
        live[k[out]] = False
        k, step = k[~out], step[~out]
        normal = np.stack([-way[k, 1], way[k, 0]], axis=1)
        height, width, middle = ridge(grid, west, north, step, normal)
        step = step + np.clip(middle, -CREST, CREST)[:, None] * normal
        new = step - at[k]
        new /= np.maximum(np.hypot(new[:, 0], new[:, 1]), 1e-9)[:, None]
        # The ridge turns gently: a sharper turn is no embankment's, the way goes on.
        turn = np.arctan2(way[k, 0] * new[:, 1] - way[k, 1] * new[:, 0], (way[k] * new).sum(axis=1))
        turn = np.clip(turn, -TURN, TURN)
        c, s = np.cos(turn), np.sin(turn)
        way[k] = np.stack([c * way[k, 0] - s * way[k, 1], s * way[k, 0] + c * way[k, 1]], axis=1)
        at[k] = step
        good = is_ridge(height, width)
        # Its sides beyond the tile: the ridge is lost to the tile, not to the ground.
        edge = ~good & near_edge_ends(step, west, north, SIDE)
        off[k[edge]] = True
        live[k[edge]] = False
        lost[k] = np.where(good, 0.0, lost[k] + STEP)
        for j in k[good].tolist():  # the points kept: a handful of traces per tile
            traces[j].append(at[j].copy())
        live[k[lost[k] >= LOST]] = False
    return [np.array(t) for t in traces], off


def tile_bands(table, grid, west, north, fid):
    """The bands of one tile, from its TABLE's climbs (either way; those over a narrow obstacle)
    and its GRID: per band its ends, whether each end runs on beyond the tile's edge, its length,
    and its crossings (x, y, feature id: the tops of the climbs within BAND of it)."""
    import shapely

    empty = {"ends": np.zeros((0, 2, 2)), "ways": np.zeros((0, 2, 2)), "beyond": np.zeros((0, 2), bool), "length": np.zeros(0),
             "member_band": np.zeros(0, np.int64), "member_xy": np.zeros((0, 2)),
             "member_fid": np.zeros(0, np.int64)}
    narrow = np.flatnonzero(table["climb_narrow"])
    if not len(narrow):
        return empty
    tops = table["climb_xy"][narrow]
    top_fid = np.asarray(fid, np.int64)[table["climb_line"][narrow]]
    axes, held = ridge_axes(grid, west, north, tops)
    seeds = np.flatnonzero(held)
    if not len(seeds):
        return empty
    starts = np.r_[tops[seeds], tops[seeds]]
    traces, off = follow(grid, west, north, starts, np.r_[axes[seeds], -axes[seeds]])
    half = len(seeds)
    lines, ends, beyond, ways = [], [], [], []
    for j in range(half):  # one line per seed: its two halves joined at the seed
        points = np.vstack([traces[j][::-1], traces[half + j][1:]])
        lines.append(points if len(points) > 1 else np.vstack([points, points + 1e-6]))
        ends.append([points[0], points[-1]])
        inner = min(WAY_STEPS, len(points) - 1)
        ways.append([points[0] - points[inner], points[-1] - points[-1 - inner]])
        beyond.append([off[j], off[half + j]])
    geoms = shapely.linestrings(np.concatenate(lines), indices=np.repeat(np.arange(half), [len(p) for p in lines]))
    ends, beyond = np.array(ends), np.array(beyond)
    ways = np.array(ways)
    ways /= np.maximum(np.hypot(ways[..., 0], ways[..., 1]), 1e-9)[..., None]
    length = shapely.length(geoms)
    # Seeds on one ridge: each within BAND of another's line.
    tree = shapely.STRtree(geoms)
    seed_at, line_at = tree.query(shapely.points(tops[seeds]), predicate="dwithin", distance=BAND)
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    _, label = connected_components(coo_matrix((np.ones(len(seed_at)), (seed_at, line_at)), shape=(half, half)),
                                    directed=False)
    # Per ridge, its longest line.
    order = np.lexsort((-length, label))
    chosen = order[np.r_[True, label[order][1:] != label[order][:-1]]]
    keep = chosen[(length[chosen] >= SHORTEST) | beyond[chosen].any(axis=1)]
    if not len(keep):
        return empty
    top_at, band_at = shapely.STRtree(geoms[keep]).query(shapely.points(tops), predicate="dwithin", distance=BAND)
    # A top near two bands crosses the nearer.
    gap = shapely.distance(shapely.points(tops[top_at]), geoms[keep][band_at])
    pick = np.lexsort((gap, top_at))
    pick = pick[np.r_[True, top_at[pick][1:] != top_at[pick][:-1]]] if len(pick) else pick
    top_at, band_at = top_at[pick], band_at[pick]
    return {"ends": ends[keep], "ways": ways[keep], "beyond": beyond[keep] | near_edge_ends(ends[keep], west, north),
            "length": length[keep], "member_band": band_at.astype(np.int64), "member_xy": tops[top_at],
            "member_fid": top_fid[top_at]}


def near_edge_ends(ends, west, north, reach=EDGE_NEAR):
    x, y = ends[..., 0], ends[..., 1]
    return np.minimum.reduce([x - west, west + SIZE - x, north - y, y - (north - SIZE)]) <= reach


def join_bands(tiles):
    """The bands of many tiles (tile_bands() of each) as the area's: those whose ends run beyond
    their tiles' edges and meet within JOIN metres joined into one; per band of at least LINES
    lines: its two ends (the farthest apart), its length, its crossings' features and positions."""
    tiles = [t for t in tiles if len(t["length"])]
    found = {"ends": np.zeros((0, 2, 2)), "length": np.zeros(0), "members": []}
    if not tiles:
        return found
    offsets = np.cumsum([0] + [len(t["length"]) for t in tiles])
    ends = np.concatenate([t["ends"] for t in tiles])
    beyond = np.concatenate([t["beyond"] for t in tiles])
    length = np.concatenate([t["length"] for t in tiles])
    tile_of = np.repeat(np.arange(len(tiles)), np.diff(offsets))
    member_band = np.concatenate([t["member_band"] + o for t, o in zip(tiles, offsets)])
    member_xy = np.concatenate([t["member_xy"] for t in tiles])
    member_fid = np.concatenate([t["member_fid"] for t in tiles])
    count = len(length)
    # The ends that run on: those of other tiles' bands within JOIN meet them.
    open_end = np.flatnonzero(beyond.ravel())
    a, b = np.zeros(0, np.int64), np.zeros(0, np.int64)
    if len(open_end):
        from scipy.spatial import cKDTree

        at = ends.reshape(-1, 2)[open_end]
        way = np.concatenate([t["ways"] for t in tiles]).reshape(-1, 2)[open_end]
        pairs = cKDTree(at).query_pairs(JOIN, output_type="ndarray")
        i, j = pairs[:, 0], pairs[:, 1]
        gap = at[j] - at[i]
        span = np.maximum(np.hypot(gap[:, 0], gap[:, 1]), 1e-9)
        # Head on: each end's way points at the other, and the other lies within BAND of its line.
        ahead_i = (way[i] * gap).sum(axis=1) >= AHEAD * span
        ahead_j = -(way[j] * gap).sum(axis=1) >= AHEAD * span
        beside = np.maximum(np.abs(way[i, 0] * gap[:, 1] - way[i, 1] * gap[:, 0]),
                            np.abs(way[j, 0] * gap[:, 1] - way[j, 1] * gap[:, 0])) <= BAND
        meet = ((span <= 2 * BAND) | (ahead_i & ahead_j & beside))
        a, b = open_end[i[meet]] // 2, open_end[j[meet]] // 2
        other = tile_of[a] != tile_of[b]
        a, b = a[other], b[other]
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    _, label = connected_components(coo_matrix((np.ones(len(a)), (a, b)), shape=(count, count)), directed=False)
    # Per joined band: its distinct features crossing.
    fid_key = np.unique(np.column_stack([label[member_band], member_fid]), axis=0)
    lines = np.bincount(fid_key[:, 0], minlength=count) if len(fid_key) else np.zeros(count, np.int64)
    out_ends, out_length, members = [], [], []
    for g in np.flatnonzero(lines >= LINES).tolist():  # a handful per area
        mine = np.flatnonzero(label == g)
        points = ends[mine].reshape(-1, 2)
        centre = points.mean(axis=0)
        _, _, vt = np.linalg.svd(points - centre, full_matrices=False)
        t = (points - centre) @ vt[0]
        out_ends.append([points[t.argmin()], points[t.argmax()]])
        out_length.append(float(length[mine].sum()))
        k = np.flatnonzero(label[member_band] == g)
        members.append((member_xy[k], member_fid[k]))
    if out_ends:
        found = {"ends": np.array(out_ends), "length": np.array(out_length), "members": members}
    return found
