"""The DEM around a run's tile, where its closed depressions are filled: the margin read from the
source rasters that the tile record beside the run's inputs names (rillward prepare's raster, or
the rasters a check given --keep-inputs read for the tile and its margin), as the check reads it,
the tile itself the run's own grid. Where they are not known or not there, the fill is the
tile's alone, and the caller says so: near the tile's sides the sinks and climbs may then differ
from a check's."""

from .. import fs_paths
from ..errors import CliError
from ..tile.frame import read_tile_record


def source_rasters(folder):
    """The source rasters the tile record in FOLDER names ([] without one)."""
    tile = read_tile_record(folder) or {}
    paths = tile.get("dem") or []
    return [paths] if isinstance(paths, str) else [str(p) for p in paths]


def margin_window(folder, grid, west, north, margin):
    """(window, pad, why): GRID (the run's, as the run reads it) with MARGIN cells around it from the
    source rasters, or (None, 0, why not) where the margin cannot be read as the check read it."""
    import numpy as np

    from ..tile.input_files import module_values
    from ..tile.raster_window import read_mosaic

    tile = read_tile_record(folder)
    if tile is None:
        return None, 0, "the run's inputs were not written by rillward prepare, so its source rasters are not known"
    paths = source_rasters(folder)
    gone = [p for p in paths if not fs_paths.exists(p)]
    if not paths or gone:
        return None, 0, (f"its source raster {gone[0]} is not there" if gone else
                         "the run's tile record names no source raster")
    options = tile.get("options") or {}
    try:
        window, _ = read_mosaic(paths, west, north, options.get("band"), options.get("nodata"),
                                options.get("z_unit"), margin)
    except (CliError, OSError) as e:
        return None, 0, f"its source rasters cannot be read ({e})"
    window = module_values(window)
    window[margin:-margin, margin:-margin] = np.asarray(grid, np.float64)
    return window, margin, None
