"""An area's network cut into the tiles of the CRS's 1 km grid that hold lines: each tile's pieces
in the module's frame, its cut ends placed, its parts counted along the whole feature; or the
reason the tile is refused."""

import dataclasses

import numpy as np
import shapely

from .area_plan import box_squares
from .errors import CliError
from .line_features import whole_numbers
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


def read_tile_features(path, layer, fids, rows, network_field):
    """The features a tile's task reads, by their ids: (geometries, wkb as read, network numbers or
    None); in the order of ROWS (their order in the source)."""
    import pyogrio

    from .errors import library_message

    try:
        _, got, wkb, data = pyogrio.raw.read(path, layer=layer, fids=fids, return_fids=True,
                                             columns=[network_field] if network_field else [])
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None
    order = np.argsort(fids, kind="stable")
    at = order[np.searchsorted(fids[order], np.asarray(got, dtype=np.int64))]
    placed = np.empty(len(fids), dtype=object)
    placed[at] = wkb
    values = None
    if network_field:
        values = np.empty(len(fids), dtype=object)
        values[at] = data[0]
    return shapely.force_2d(shapely.from_wkb(placed, on_invalid="ignore")), placed, values


def tile_numbers(values, fids, field, lines_path):
    """The network numbers of the tile's features from the field's values (as network_numbers)."""
    return whole_numbers(values, fids, field, lines_path)


def prepare_tile(geoms, rows, fids, networks, west, north, snap, split, lines_path, owns=(True,) * 4):
    """One tile's network from the features within its margin, by the rules of the whole area's
    preparation (snapping, splits at junctions, then the cut at the tile's edges): the same pieces,
    as long as what decides the tile's ends lies within the margin. Returns (lines, arrays for
    the run and the layers, each piece's position along its feature); lines.feature indexes ROWS."""
    from .network_prep import duplicates, from_geometries
    from .prepare import join_network

    kinds = shapely.get_type_id(geoms)
    is_line = (kinds == shapely.GeometryType.LINESTRING) | (kinds == shapely.GeometryType.MULTILINESTRING)
    lines, _ = from_geometries(geoms[is_line], np.flatnonzero(is_line))
    if not lines.count:
        return None, None, None
    if not np.isfinite(lines.xy).all():
        raise CliError(f"{lines_path} has vertices whose coordinates are not numbers")
    # A line drawn twice is dropped, as prepare drops it; the calling process names them all.
    dup, repeats = duplicates(lines)
    repeated = np.column_stack([fids[lines.feature[dup]], fids[lines.feature[repeats[dup]]]])
    lines = lines.take(np.ones(len(lines.xy), bool), ~dup)
    lines = join_network(lines, snap, split, say=lambda text: None, warn=lambda text: None)
    lines, _, _ = cut_to_square(lines, west, north, owns)
    if not lines.count:
        return None, None, None
    lines = tile_lines(lines, fids, west, north, snap, lines_path, say=lambda text: None)
    first, _ = lines.bounds()
    # Parts are counted over the whole feature, in the calling process: each piece says where it
    # starts along its feature as digitised.
    along = shapely.line_locate_point(geoms[lines.feature], shapely.points(lines.xy[first]))
    arrays = polyline_arrays(lines, fids, networks, part=np.zeros(lines.count, np.int64))
    arrays["feature"] = rows[lines.feature]
    arrays["repeated"] = repeated
    return lines, arrays, along
