"""The oracle of the tiles' own preparation: the whole area's network prepared at once and then cut
into the tiles of the 1 km grid, parts counted along each feature over all tiles. Each tile's
task must give the same pieces from its own margin of features."""

import dataclasses

import numpy as np
import shapely

from rillward_cli.area.planning.plan import box_squares
from rillward_cli.errors import CliError
from rillward_cli.tile.cuts import cut_to_square
from rillward_cli.tile.frame import SIZE, tile_name
from rillward_cli.tile.input_files import polyline_arrays
from rillward_cli.tile.preparation import tile_lines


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
    piece, col, row = box_squares(np.column_stack([lo, hi]))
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
