"""An area's network cut into the tiles of the CRS's 1 km grid that hold lines: each tile's pieces
in the module's frame, its cut ends placed, its parts counted along the whole feature; or the
reason the tile is refused."""

import dataclasses

import numpy as np
import shapely

from .errors import CliError
from .prepare import polyline_arrays, tile_lines
from .tile_cuts import cut_to_square
from .tile_frame import SIZE, tile_name


@dataclasses.dataclass
class TileInput:
    name: str
    west: float
    north: float
    lines: object = None      # the tile's Lines, when it is not refused
    refusal: str = None
    vertices: int = 0
    polylines: int = 0


def squares(lines):
    """Every (piece, square) whose box and square touch, edges included, grouped by square: the
    squares' (column, row) of the grid and, for each, its pieces."""
    first, _ = lines.bounds()
    lo = np.minimum.reduceat(lines.xy, first, axis=0)
    hi = np.maximum.reduceat(lines.xy, first, axis=0)
    # Square (i, j) spans [1000 i, 1000 (i + 1)] x [1000 j, 1000 (j + 1)]. A box that ends on a grid
    # line touches the square beyond it too; the cut sorts that out.
    c0, c1 = np.ceil(lo[:, 0] / SIZE - 1).astype(np.int64), np.floor(hi[:, 0] / SIZE).astype(np.int64)
    r0, r1 = np.ceil(lo[:, 1] / SIZE - 1).astype(np.int64), np.floor(hi[:, 1] / SIZE).astype(np.int64)
    ncols = c1 - c0 + 1
    count = ncols * (r1 - r0 + 1)
    piece = np.repeat(np.arange(len(first)), count)
    k = np.arange(len(piece)) - np.repeat(np.cumsum(count) - count, count)
    col = c0[piece] + k % ncols[piece]
    row = r0[piece] + k // ncols[piece]
    # Tiles from the north-west, row by row.
    order = np.lexsort((col, -row))
    col, row, piece = col[order], row[order], piece[order]
    starts = np.r_[0, np.flatnonzero((np.diff(col) != 0) | (np.diff(row) != 0)) + 1]
    stops = np.r_[starts[1:], len(piece)]
    return [(int(col[a]), int(row[a]), piece[a:b]) for a, b in zip(starts, stops)]


def cut_into_tiles(lines, fids, snap, lines_path):
    """Every tile with its pieces, parts counted along each feature over all tiles."""
    lines.origin = np.arange(lines.count)
    tiles = []
    for i, j, pieces in squares(lines):
        west, north = i * SIZE, (j + 1) * SIZE
        near = np.zeros(lines.count, bool)
        near[pieces] = True
        sub = lines.take(np.ones(len(lines.xy), bool), near)
        sub, _, _ = cut_to_square(sub, west, north)
        if not sub.count:
            continue
        tile = TileInput(tile_name(west, north), west, north, vertices=len(sub.xy), polylines=sub.count)
        try:
            tile.lines = tile_lines(sub, fids, west, north, snap, lines_path, say=lambda text: None)
            tile.vertices, tile.polylines = len(tile.lines.xy), tile.lines.count
        except CliError as e:
            tile.refusal = str(e)
        tiles.append(tile)
    number_parts(lines, [t for t in tiles if t.lines is not None])
    return tiles


def number_parts(lines, tiles):
    """part: 0, 1, ... along each feature, over its pieces in all tiles in vertex order."""
    if not tiles:
        return
    whole = lines.geometries()
    origin = np.concatenate([t.lines.origin for t in tiles])
    heads = np.concatenate([t.lines.xy[t.lines.bounds()[0]] for t in tiles])
    along = shapely.line_locate_point(whole[origin], shapely.points(heads))
    feature = lines.feature[origin]
    order = np.lexsort((along, origin, feature))
    rank = np.empty(len(order), np.int64)
    rank[order] = np.arange(len(order))
    sorted_feature = feature[order]
    starts = np.r_[0, np.flatnonzero(np.diff(sorted_feature)) + 1]
    first_rank = np.repeat(starts, np.diff(np.r_[starts, len(order)]))
    part_sorted = np.arange(len(order)) - first_rank
    part = np.empty(len(order), np.int64)
    part[order] = part_sorted
    at = 0
    for t in tiles:
        t.part = part[at:at + t.lines.count]
        at += t.lines.count


def task_arrays(tile, fids, networks):
    return polyline_arrays(tile.lines, fids, networks, part=tile.part)
