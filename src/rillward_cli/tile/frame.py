"""The tile's frame: which 1 km square of the data's CRS a run covers, and the shift between
real coordinates and the module's own tile (north-west corner 308000, 4409000).

Positions go into the module's frame by subtracting the shift. Nothing is ever mapped back by
adding it to a shifted double: results are matched by polyline and row number, and real
coordinates are kept beside the module's."""

import json
import math
import os

from ..errors import CliError

MODULE_WEST, MODULE_NORTH = 308000.0, 4409000.0
SIZE = 1000.0
CELLS = 1000
TILE_RECORD = "tile.json"


def tile_name(west, north):
    """The tile's name: its north-west corner in km, E_N."""
    return f"{int(west // 1000)}_{int(north // 1000)}"


def parse_tile(text):
    """--tile EASTING,NORTHING: the north-west corner of a 1 km square."""
    if isinstance(text, tuple):  # parsed already, with the command's options
        return text
    try:
        east, north = (float(v) for v in text.split(","))
    except ValueError:
        raise CliError(f"--tile {text}: give the north-west corner as EASTING,NORTHING in metres, "
                       f"for example --tile 600000,5000000") from None
    if not (math.isfinite(east) and math.isfinite(north)):
        raise CliError(f"--tile {text}: the corner must be two numbers")
    if east % SIZE or north % SIZE:
        raise CliError(f"--tile {text}: the squares of the 1 km grid have their corners at multiples of 1000 m, for "
                       f"example --tile {math.floor(east / SIZE) * SIZE:.0f},{math.ceil(north / SIZE) * SIZE:.0f}")
    return east, north


def covering_square(xmin, ymin, xmax, ymax):
    """The square of the 1 km grid that holds the box, edges included (where two qualify, the
    western one, then the northern one), or None when the box spans more than one square."""
    west = math.ceil((xmax - SIZE) / SIZE) * SIZE
    north = math.floor((ymin + SIZE) / SIZE) * SIZE
    if west > xmin or north < ymax:
        return None
    return float(west), float(north)


def squares_of(xmin, ymin, xmax, ymax):
    """How many squares of the grid the box touches (for the message when it spans several)."""
    cols = math.floor(xmax / SIZE) - math.floor(xmin / SIZE) + 1
    rows = math.floor(ymax / SIZE) - math.floor(ymin / SIZE) + 1
    return cols * rows


def shift_of(west, north):
    return west - MODULE_WEST, north - MODULE_NORTH


def to_module(xy, west, north):
    """Real coordinates (n x 2) in the module's frame. Subtraction rounds monotonically, so a point
    inside the tile, edges included, stays inside the module's."""
    import numpy as np

    dx, dy = shift_of(west, north)
    return np.column_stack([xy[:, 0] - dx, xy[:, 1] - dy])


def module_cells(mxy):
    """The run's cell of each point: trunc(4409000 - y), trunc(x - 308000), the east and south
    edges in row and column 999 as the run puts them."""
    import numpy as np

    rows = np.minimum(np.trunc(MODULE_NORTH - mxy[:, 1]).astype(np.int64), CELLS - 1)
    cols = np.minimum(np.trunc(mxy[:, 0] - MODULE_WEST).astype(np.int64), CELLS - 1)
    return rows, cols


def tile_text(west, north):
    return f"easting {west:.0f} to {west + SIZE:.0f}, northing {north - SIZE:.0f} to {north:.0f}"


def read_tile_record(folder):
    """The record that prepare wrote beside the inputs, or None when there is none."""
    path = os.path.join(folder, TILE_RECORD)
    try:
        with open(path) as f:
            record = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise CliError(f"{path} does not parse ({e}); run rillward prepare again") from None
    if not isinstance(record, dict) or "tile" not in record:
        raise CliError(f"{path} is not a tile record of rillward prepare; run rillward prepare again")
    return record
