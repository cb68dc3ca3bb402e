"""The plan of an area check, made in the calling process: which squares of the 1 km grid hold
lines (a short feature's bounding box, the segments of a long one), which features each tile's
task reads (those within the tile's margin), and which rasters cover each tile (from their
bounds, read once). Features without a line are skipped and counted, and features that reach
far beyond every raster are left out, each named with its stray vertex. The features' boxes, hashes
and the long ones' geometries come from one pass over the rows (line_rows); only the vertices of
long features are looked at."""

import dataclasses
import os
import warnings

import numpy as np

from ... import fs_paths
from ...analysis.depressions import MARGIN as FILL_MARGIN
from ...errors import CliError, library_message, need
from ...tile.frame import SIZE, tile_name

# Beyond the tile, how far the lines that can change its network reach: an end within --snap of
# the tile's ends or segments, and the ends that decide where that one goes, a few snaps farther.
SNAP_REACH = 8
MIN_MARGIN = 2.0
# A vertex farther than this from every raster is a slip (a vertex at the CRS's origin, a line in
# another CRS) or lies in data the check was not given; gaps between rasters stay well within it.
FAR = 10_000.0
# A feature whose box covers more squares is planned from its segments, each this long at most.
BOX_SQUARES = 4
SEGMENT = 500.0


def margin(snap):
    return max(MIN_MARGIN, SNAP_REACH * (snap or 0.0) + MIN_MARGIN)


@dataclasses.dataclass
class Raster:
    path: str
    crs: object
    bounds: tuple  # left, bottom, right, top
    files: list    # every file GDAL reads for it (a VRT's sources too)
    unit_note: str = None  # how its elevations' unit was taken, when not plain metres (raster_window.elevation_unit)


@dataclasses.dataclass
class PlannedTile:
    name: str
    west: float
    north: float
    rows: np.ndarray      # rows of the features the task reads (their order in the source)
    fids: np.ndarray      # their GDAL ids
    rasters: list         # paths of the rasters that cover part of the tile or its fill's margin, in the order given
    hashes: np.ndarray = None  # the content hashes of its features' rows (row_hashes), when read


def read_rasters(paths, band=None, z_unit=None):
    """CRS and bounds of every raster, opened once each, one after the other in one GDAL
    environment (rasterio sets one up per open otherwise; opened side by side they wait on each
    other); each must hold the band of the elevations (see raster_window.elevation_band)."""
    rasterio = need("gis", "rasterio")
    from ...tile.raster_window import elevation_band, elevation_unit

    def one(path):
        try:
            with rasterio.open(path) as src:
                chosen = elevation_band(src, path, band)[0]
                return Raster(path, src.crs, tuple(src.bounds), [fs_paths.absolute(f) for f in src.files],
                              elevation_unit(src, path, chosen, z_unit)[1])
        except (rasterio.errors.RasterioError, OSError) as e:
            raise CliError(f"cannot read the raster {path}: {library_message(e)}") from None
    with rasterio.Env():
        return [one(p) for p in paths]


def unit_said(rasters):
    """How the rasters' elevations were taken, once for the area: the first raster's note, and how
    many others are alike."""
    notes = [r.unit_note for r in rasters if r.unit_note]
    if not notes:
        return None
    return notes[0] + (f" (and so {len(notes) - 1} other raster{'s' if len(notes) > 2 else ''} of --dem)"
                       if len(notes) > 1 else "")


def read_line_bounds(path, layer):
    """GDAL's ids and the bounding box of every feature of the layer (NaN for empty geometries)."""
    pyogrio = need("gis", "pyogrio")
    from pyogrio.errors import DataLayerError, DataSourceError

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fids, bounds = pyogrio.read_bounds(path, layer=layer)
    except (DataSourceError, DataLayerError, OSError) as e:
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None
    return np.asarray(fids, dtype=np.int64), np.asarray(bounds, dtype=np.float64).T.reshape(-1, 4)


@dataclasses.dataclass
class LinePieces:
    """What the plan knows of the lines: boxes that hold them, each with its feature row (first
    short features' own boxes, then the boxes of long features' SEGMENTS), and the features left
    out of the check: rows without a line, and rows far beyond every raster with why (row -> text)."""
    rows: np.ndarray
    boxes: np.ndarray
    segments: np.ndarray   # a LineString for each of the last boxes
    no_line: np.ndarray
    far: dict
    squares: tuple = dataclasses.field(default=None, repr=False)  # piece_squares, once worked out


def line_pieces(path, layer, fids, bounds, rasters, long_wkb=None):
    """The lines as the plan sees them (see LinePieces), from the features' boxes and the vertices
    of the few that are long (whose box covers more than BOX_SQUARES squares): LONG_WKB, their
    geometries in the order of their rows, when read already, else read here."""
    import shapely

    finite = np.isfinite(bounds).all(axis=1)
    # GDAL gives an empty geometry the box (0, 0, 0, 0); a box of no size holds no line either way.
    usable = finite & ((bounds[:, 0] != bounds[:, 2]) | (bounds[:, 1] != bounds[:, 3]))
    rows = np.flatnonzero(usable)
    far = {}
    keep = np.ones(len(rows), bool)
    long = np.zeros(len(rows), bool)
    if len(rows):
        long = square_counts(bounds[rows]) > BOX_SQUARES
    if rasters and len(rows):
        rb = np.array([r.bounds for r in rasters], dtype=np.float64)
        tree = shapely.STRtree(shapely.box(rb[:, 0], rb[:, 1], rb[:, 2], rb[:, 3]))
        near = near_squares(rb)
        # A short feature is near when the square of its box's centre is (those that are not are
        # measured); a long one, vertex by vertex.
        short = np.flatnonzero(~long)
        b = bounds[rows[short]]
        maybe = short[~marked(near, *square_of((b[:, :2] + b[:, 2:]) / 2))]
        if len(maybe):
            (k, _), gap = tree.query_nearest(shapely.box(*bounds[rows[maybe]].T), return_distance=True,
                                             all_matches=False)
            gone = maybe[k[gap > FAR]]
            for r, d in zip(rows[gone].tolist(), gap[gap > FAR].tolist()):
                far[r] = f"it lies {d / 1000:.1f} km from every raster"
            keep[gone] = False
        read = np.flatnonzero(long)
    else:
        read = np.flatnonzero(long)
    seg_rows, seg_boxes, seg_lines = [], [], []
    if len(read):
        if long_wkb is None:
            geoms = feature_geometries(path, layer, fids[rows[read]])
        else:
            geoms = shapely.force_2d(shapely.from_wkb(np.asarray(long_wkb, dtype=object), on_invalid="ignore"))
        parts, owner = shapely.get_parts(geoms, return_index=True)
        is_line = shapely.get_type_id(parts) == shapely.GeometryType.LINESTRING
        parts, owner = parts[is_line], owner[is_line]
        xy, at = shapely.get_coordinates(parts, return_index=True)
        vertex_owner = owner[at]
        if rasters:
            stray = np.flatnonzero(~marked(near, *square_of(xy)))
            if len(stray):
                counts = np.bincount(vertex_owner, minlength=len(read))
                start = np.cumsum(counts) - counts
                firsts = stray[np.r_[True, vertex_owner[stray][1:] != vertex_owner[stray][:-1]]]
                (k, _), gap = tree.query_nearest(shapely.points(xy[firsts]), return_distance=True, all_matches=False)
                d = np.empty(len(firsts))
                d[k] = gap
                for v, dv in zip(firsts.tolist(), d.tolist()):
                    o = int(vertex_owner[v])
                    x, y = xy[v]
                    far[int(rows[read[o]])] = (f"its vertex {v - start[o] + 1} of {counts[o]} at ({x:.2f}, {y:.2f}) "
                                                f"lies {dv / 1000:.1f} km from every raster")
                bad = np.unique(vertex_owner[stray])
                keep[read[bad]] = False
                kept_part = ~np.isin(owner, bad)
                parts, owner = parts[kept_part], owner[kept_part]
        # Segments of at most SEGMENT metres: each one's box holds a few squares at most.
        xy, at = shapely.get_coordinates(shapely.segmentize(parts, SEGMENT), return_index=True)
        same = at[1:] == at[:-1]
        a, b = xy[:-1][same], xy[1:][same]
        seg_rows = rows[read[owner[at[:-1][same]]]]
        seg_boxes = np.column_stack([np.minimum(a, b), np.maximum(a, b)])
        seg_lines = shapely.linestrings(np.stack([a, b], axis=1))
        keep[read] = False  # planned from their segments
    whole = keep
    return LinePieces(np.r_[rows[whole], np.asarray(seg_rows, np.int64)],
                      np.r_[bounds[rows[whole]], np.asarray(seg_boxes, np.float64).reshape(-1, 4)],
                      np.asarray(seg_lines, dtype=object),
                      np.flatnonzero(~usable), far)


def square_of(xy):
    """The square (column, row) that holds each point (clipped far beyond any CRS's extent)."""
    c = np.floor(np.clip(xy, -1e12, 1e12) / SIZE).astype(np.int64)
    return c[:, 0], c[:, 1]


def near_squares(raster_bounds):
    """The squares within FAR of a raster (by each axis: a square farther from every raster along
    either axis is farther than FAR), as sorted keys."""
    lo = np.floor((raster_bounds[:, :2] - FAR) / SIZE).astype(np.int64)
    hi = np.floor((raster_bounds[:, 2:] + FAR) / SIZE).astype(np.int64)
    ncols = hi[:, 0] - lo[:, 0] + 1
    count = ncols * (hi[:, 1] - lo[:, 1] + 1)
    r = np.repeat(np.arange(len(raster_bounds)), count)
    k = np.arange(len(r)) - np.repeat(np.cumsum(count) - count, count)
    return np.unique(square_key(lo[r, 0] + k % ncols[r], lo[r, 1] + k // ncols[r]))


def square_key(col, row):
    return (col + (1 << 30)) * (1 << 31) + (row + (1 << 30))


def marked(keys, col, row):
    """Whether each square (COL, ROW) is one of KEYS (sorted)."""
    key = square_key(np.asarray(col, np.int64), np.asarray(row, np.int64))
    at = np.minimum(np.searchsorted(keys, key), len(keys) - 1)
    return keys[at] == key


def feature_geometries(path, layer, fids):
    """The 2D geometries of the features with these ids, in the order of FIDS."""
    import shapely

    from ...tile.line_features import read_by_ids

    try:
        _, got, wkb, _ = read_by_ids(path, layer, fids, columns=[])
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None
    got = np.asarray(got, dtype=np.int64)
    order = np.argsort(got, kind="stable")
    placed = np.asarray(wkb, dtype=object)[order[np.searchsorted(got[order], fids)]]
    return shapely.force_2d(shapely.from_wkb(placed, on_invalid="ignore"))


def whole_boxes(bounds):
    """Every feature with a box of some size as one piece: the plan from the boxes alone."""
    rows = np.flatnonzero(np.isfinite(bounds).all(axis=1) &
                          ((bounds[:, 0] != bounds[:, 2]) | (bounds[:, 1] != bounds[:, 3])))
    return LinePieces(rows, bounds[rows], np.zeros(0, dtype=object), np.zeros(0, np.int64), {})


def piece_squares(pieces):
    """Every (piece, column, row) whose line reaches the square, edges included (a segment by
    its own course, a whole feature by its box), and whether it reaches the square's inside."""
    if pieces.squares is None:
        pieces.squares = reached_squares(pieces)
    return pieces.squares


def reached_squares(pieces):
    import shapely

    box, col, row = box_squares(pieces.boxes)
    b = pieces.boxes[box]
    inner = np.ones(len(box), bool)
    for axis, at in ((0, col), (1, row)):
        lo, hi, s0 = b[:, axis], b[:, axis + 2], at * SIZE
        inner &= np.where(hi > lo, (lo < s0 + SIZE) & (hi > s0), (lo > s0) & (lo < s0 + SIZE))
    whole = len(pieces.boxes) - len(pieces.segments)
    seg = np.flatnonzero(box >= whole)
    if len(seg):
        lines = pieces.segments[box[seg] - whole]
        squares = shapely.box(col[seg] * SIZE, row[seg] * SIZE, (col[seg] + 1) * SIZE, (row[seg] + 1) * SIZE)
        reach = shapely.intersects(lines, squares)
        inner[seg] = reach & ~shapely.touches(lines, squares)
        drop = np.ones(len(box), bool)
        drop[seg] = reach
        box, col, row, inner = box[drop], col[drop], row[drop], inner[drop]
    return box, col, row, inner


def left_out_texts(pieces, fids):
    """What the check says of the features it leaves out: one warning for those without a line,
    one for those far beyond every raster; and the features layer's message of each (row -> text)."""
    from ...tile.preparation import SHOWN

    said, messages = [], {}
    if len(pieces.no_line):
        named = ", ".join(str(int(f)) for f in fids[pieces.no_line[:SHOWN]])
        said.append(f"skipped {features(len(pieces.no_line))} without a line (an empty or NULL geometry, or every "
                    f"vertex at one point): features {named}{' ...' if len(pieces.no_line) > SHOWN else ''}")
        messages.update((int(r), "no line: an empty or NULL geometry, or every vertex at one point")
                        for r in pieces.no_line.tolist())
    if pieces.far:
        far = sorted(pieces.far.items())
        named = "; ".join(f"feature {int(fids[r])}: {why}" for r, why in far[:SHOWN])
        said.append(f"left out {features(len(far))} reaching beyond {FAR / 1000:g} km of every raster (a stray "
                    f"vertex, or lines of another CRS or area): {named}{' ...' if len(far) > SHOWN else ''}; mend "
                    f"those vertices, or give the rasters there")
        messages.update((r, f"left out of the check: {why}") for r, why in far)
    return said, messages


def features(n):
    return f"{n} feature{'s' if n != 1 else ''}"


def square_counts(boxes):
    """How many squares each box touches, edges included (as box_squares gives them), uncounted."""
    c0, c1 = np.ceil(boxes[:, 0] / SIZE - 1), np.floor(boxes[:, 2] / SIZE)
    r0, r1 = np.ceil(boxes[:, 1] / SIZE - 1), np.floor(boxes[:, 3] / SIZE)
    return (c1 - c0 + 1) * (r1 - r0 + 1)


def box_squares(boxes, reach=0.0):
    """Every (box, square) pair whose box, grown by REACH, and square touch, edges included:
    (box, column, row), squares numbered as in the grid (square (i, j) spans [1000 i, 1000 (i + 1)]
    x [1000 j, 1000 (j + 1)]). A box that ends on a grid line touches the square beyond it too."""
    lo, hi = boxes[:, :2] - reach, boxes[:, 2:] + reach
    c0, c1 = np.ceil(lo[:, 0] / SIZE - 1).astype(np.int64), np.floor(hi[:, 0] / SIZE).astype(np.int64)
    r0, r1 = np.ceil(lo[:, 1] / SIZE - 1).astype(np.int64), np.floor(hi[:, 1] / SIZE).astype(np.int64)
    ncols = c1 - c0 + 1
    count = ncols * (r1 - r0 + 1)
    box = np.repeat(np.arange(len(boxes)), count)
    k = np.arange(len(box)) - np.repeat(np.cumsum(count) - count, count)
    return box, c0[box] + k % ncols[box], r0[box] + k // ncols[box]


def plan_tiles(fids, bounds, rasters, snap, pieces=None, hashes=None):
    """The tiles that hold lines, north-west first, row by row, each with the features its task
    reads (with their rows' HASHES, when given) and the rasters that cover it. PIECES: the lines as
    line_pieces gives them (else the features' boxes)."""
    import shapely

    pieces = whole_boxes(bounds) if pieces is None else pieces
    rows, boxes = pieces.rows, pieces.boxes
    # The squares the lines touch: the tiles.
    _, col, row, _ = piece_squares(pieces)
    held = np.zeros((0, 2), np.int64)
    if len(col):
        # Squares as one number each, sorted by column, then row (as rows of two would be).
        c0, r0 = col.min(), row.min()
        span = row.max() - r0 + 1
        key = np.unique((col - c0) * span + (row - r0))
        held = np.column_stack([key // span + c0, key % span + r0])
    # The features each tile reads: boxes within the margin, grouped by square once.
    box, col, row = box_squares(boxes, margin(snap))
    tile_of = np.full(len(col), -1, np.int64)
    if len(held):
        # Squares as one number each; held's are sorted in that order already (np.unique).
        lo = np.minimum(held.min(axis=0), [col.min(), row.min()])
        span = max(int(held[:, 1].max()), int(row.max())) - int(lo[1]) + 1
        held_key = (held[:, 0] - lo[0]) * span + (held[:, 1] - lo[1])
        key = (col - lo[0]) * span + (row - lo[1])
        at = np.minimum(np.searchsorted(held_key, key), len(held) - 1)
        tile_of = np.where(held_key[at] == key, at, -1)
    inside = tile_of >= 0
    # A feature of many pieces is read once by each tile: (tile, row) pairs as one number each.
    span = int(rows.max()) + 1 if len(rows) else 1
    pairs = np.unique(tile_of[inside] * span + rows[box[inside]])
    tile_of, feature_row = pairs // span, pairs % span
    starts = np.searchsorted(tile_of, np.arange(len(held) + 1))
    # Rasters by square: a tree over their boxes, queried once with every tile's square.
    west, north = held[:, 0] * SIZE, (held[:, 1] + 1) * SIZE
    covering = [[] for _ in range(len(held))]
    if rasters and len(held):
        rb = np.array([r.bounds for r in rasters], dtype=np.float64)
        tree = shapely.STRtree(shapely.box(rb[:, 0], rb[:, 1], rb[:, 2], rb[:, 3]))
        # Those over its margin too: the tile's closed depressions are filled with the ground around it.
        m = FILL_MARGIN
        tile_k, raster_k = tree.query(shapely.box(west - m, north - SIZE - m, west + SIZE + m, north + m))
        # Touching along an edge covers nothing.
        overlap = (rb[raster_k, 0] < west[tile_k] + SIZE + m) & (rb[raster_k, 2] > west[tile_k] - m) & \
            (rb[raster_k, 1] < north[tile_k] + m) & (rb[raster_k, 3] > north[tile_k] - SIZE - m)
        tile_k, raster_k = tile_k[overlap], raster_k[overlap]
        for t, r in sorted(zip(tile_k.tolist(), raster_k.tolist())):
            covering[t].append(rasters[r].path)
    tiles = []
    for k in np.lexsort((held[:, 0], -held[:, 1])).tolist():
        chosen = feature_row[starts[k]:starts[k + 1]]
        tiles.append(PlannedTile(tile_name(west[k], north[k]), float(west[k]), float(north[k]), chosen, fids[chosen],
                                 [fs_paths.absolute(p) for p in covering[k]],
                                 None if hashes is None else hashes[chosen]))
    return tiles


def inner_squares(boxes):
    """The squares whose inside a box reaches, not only their edge (a line lying along a grid line
    reaches neither of the squares beside it), as sorted square_key numbers."""
    x0, y0, x1, y1 = (boxes[:, k] for k in range(4))

    def span(lo, hi):
        start = np.floor(lo / SIZE).astype(np.int64)
        stop = np.where(hi > lo, np.ceil(hi / SIZE).astype(np.int64) - 1, start)
        on_line = (hi == lo) & (lo % SIZE == 0)
        return start, np.where(on_line, start - 1, stop)  # none, on a grid line

    c0, c1 = span(x0, x1)
    r0, r1 = span(y0, y1)
    ncols, nrows = np.maximum(c1 - c0 + 1, 0), np.maximum(r1 - r0 + 1, 0)
    count = ncols * nrows
    box = np.repeat(np.arange(len(boxes)), count)
    k = np.arange(len(box)) - np.repeat(np.cumsum(count) - count, count)
    cols, rows = c0[box] + k % np.maximum(ncols[box], 1), r0[box] + k // np.maximum(ncols[box], 1)
    return np.unique(square_key(cols, rows))


def edge_rules(bounds, tiles, pieces=None):
    """Per tile: which of its north, south, west and east edges it owns (what lies along an edge
    belongs to the western, then the northern, of the squares beside it, unless the lines reach
    into the other one only), and which lie on the area's edge (no square beyond that the lines
    reach into)."""
    if pieces is None:
        inner = inner_squares(bounds[np.isfinite(bounds).all(axis=1)])
    else:
        _, col, row, reach_in = piece_squares(pieces)
        inner = np.unique(square_key(col[reach_in], row[reach_in]))
    i = np.array([int(round(t.west / SIZE)) for t in tiles], np.int64)
    j = np.array([int(round(t.north / SIZE)) - 1 for t in tiles], np.int64)

    def reached(di, dj):
        return marked(inner, i + di, j + dj) if len(inner) else np.zeros(len(tiles), bool)

    here, n, s, w, e = reached(0, 0), reached(0, 1), reached(0, -1), reached(-1, 0), reached(1, 0)
    owns = np.column_stack([here & ~n, here | ~s, here & ~w, here | ~e]).tolist()
    open_sides = np.column_stack([~n, ~s, ~w, ~e]).tolist()
    return {t.name: (tuple(o), tuple(a)) for t, o, a in zip(tiles, owns, open_sides)}
