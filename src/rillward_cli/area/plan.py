"""The plan of an area check, made in the calling process from bounds alone: which squares of the
1 km grid hold lines (from the features' bounding boxes), which features each tile's task reads
(those whose box comes within the tile's margin), and which rasters cover each tile (from their
bounds, read once). Nothing here holds a vertex."""

import dataclasses
import os
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ..errors import CliError, library_message, need
from ..tile.frame import SIZE, tile_name

# Beyond the tile, how far the lines that can change its network reach: an end within --snap of
# the tile's ends or segments, and the ends that decide where that one goes, a few snaps farther.
SNAP_REACH = 8
MIN_MARGIN = 2.0


def margin(snap):
    return max(MIN_MARGIN, SNAP_REACH * (snap or 0.0) + MIN_MARGIN)


@dataclasses.dataclass
class Raster:
    path: str
    crs: object
    bounds: tuple  # left, bottom, right, top
    files: list    # every file GDAL reads for it (a VRT's sources too)


@dataclasses.dataclass
class PlannedTile:
    name: str
    west: float
    north: float
    rows: np.ndarray      # rows of the features the task reads (their order in the source)
    fids: np.ndarray      # their GDAL ids
    rasters: list         # paths of the rasters that cover part of the tile, in the order given
    hashes: np.ndarray = None  # the content hashes of its features' rows (row_hashes), when read


def read_rasters(paths, band=None):
    """CRS and bounds of every raster, opened once each (side by side: GDAL lets go of the lock);
    each must hold the band of the elevations (see raster_window.elevation_band)."""
    rasterio = need("gis", "rasterio")
    from ..tile.raster_window import elevation_band

    def one(path):
        try:
            with rasterio.open(path) as src:
                elevation_band(src, path, band)
                return Raster(path, src.crs, tuple(src.bounds), [os.path.abspath(f) for f in src.files])
        except (rasterio.errors.RasterioError, OSError) as e:
            raise CliError(f"cannot read the raster {path}: {library_message(e)}") from None
    # One GDAL environment for all of them: rasterio sets one up per open otherwise.
    with rasterio.Env(), ThreadPoolExecutor(min(8, len(paths))) as pool:
        return list(pool.map(one, paths))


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


def plan_tiles(fids, bounds, rasters, snap, hashes=None):
    """The tiles that hold lines, north-west first, row by row, each with the features its task
    reads (with their rows' HASHES, when given) and the rasters that cover it."""
    import shapely

    usable = np.isfinite(bounds).all(axis=1)
    rows = np.flatnonzero(usable)
    boxes = bounds[rows]
    # The squares the lines touch: the tiles.
    _, col, row = box_squares(boxes)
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
    box, tile_of = box[inside], tile_of[inside]
    order = np.lexsort((box, tile_of))
    box, tile_of = box[order], tile_of[order]
    starts = np.searchsorted(tile_of, np.arange(len(held) + 1))
    # Rasters by square: a tree over their boxes, queried once with every tile's square.
    west, north = held[:, 0] * SIZE, (held[:, 1] + 1) * SIZE
    covering = [[] for _ in range(len(held))]
    if rasters and len(held):
        rb = np.array([r.bounds for r in rasters], dtype=np.float64)
        tree = shapely.STRtree(shapely.box(rb[:, 0], rb[:, 1], rb[:, 2], rb[:, 3]))
        tile_k, raster_k = tree.query(shapely.box(west, north - SIZE, west + SIZE, north))
        # Touching along an edge covers nothing.
        overlap = (rb[raster_k, 0] < west[tile_k] + SIZE) & (rb[raster_k, 2] > west[tile_k]) & \
            (rb[raster_k, 1] < north[tile_k]) & (rb[raster_k, 3] > north[tile_k] - SIZE)
        tile_k, raster_k = tile_k[overlap], raster_k[overlap]
        for t, r in sorted(zip(tile_k.tolist(), raster_k.tolist())):
            covering[t].append(rasters[r].path)
    tiles = []
    for k in np.lexsort((held[:, 0], -held[:, 1])).tolist():
        chosen = rows[box[starts[k]:starts[k + 1]]]
        tiles.append(PlannedTile(tile_name(west[k], north[k]), float(west[k]), float(north[k]), chosen, fids[chosen],
                                 [os.path.abspath(p) for p in covering[k]],
                                 None if hashes is None else hashes[chosen]))
    return tiles


def inner_squares(boxes):
    """The squares (column, row) whose inside a box reaches, not only their edge: a line lying along
    a grid line reaches neither of the squares beside it."""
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
    squares = np.unique(np.column_stack([cols, rows]), axis=0) if len(cols) else np.zeros((0, 2), np.int64)
    return set(map(tuple, squares.tolist()))


def edge_rules(bounds, tiles):
    """Per tile: which of its north, south, west and east edges it owns (what lies along an edge
    belongs to the western, then the northern, of the squares beside it, unless the lines reach
    into the other one only), and which lie on the area's edge (no square beyond that the lines
    reach into)."""
    usable = np.isfinite(bounds).all(axis=1)
    inner = inner_squares(bounds[usable])
    rules = {}
    for t in tiles:
        i, j = int(round(t.west / SIZE)), int(round(t.north / SIZE)) - 1
        here = (i, j) in inner
        n, s, w, e = ((i, j + 1) in inner, (i, j - 1) in inner, (i - 1, j) in inner, (i + 1, j) in inner)
        owns = (here and not n, here or not s, here and not w, here or not e)
        rules[t.name] = (owns, (not n, not s, not w, not e))
    return rules
