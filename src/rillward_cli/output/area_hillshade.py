"""The ground under the overview: the area's DEMs read decimated over the tiles' squares (with the
overview's margin) into one coarse grid, the first raster listed winning where they overlap. It
depends on the rasters and the tiles' squares alone, so its own task reads it beside the tile
tasks; it is kept with the stamps of the files read, and a re-run whose rasters and squares are
the same reuses it without reading a raster."""

import contextlib
import json
import math
import os
import zipfile

import numpy as np

MAP_CELLS = 800    # cells of the hillshade across the area's longer side


def grid_of(frame):
    """The grid over FRAME (west, east, south, north): its bounds (west, south, east, north) and
    its cell in whole metres, MAP_CELLS across the longer side."""
    west, east, south, north = frame
    cell = float(max(1, math.ceil(max(east - west, north - south) / MAP_CELLS)))
    return (float(west), float(south), float(east), float(north)), cell


def first_with_data(nodata):
    """Merging's "first", with the cells of NODATA (--nodata) counted as without data in every
    raster, as the tiles read them: an untagged fill value neither shades nor hides the next
    raster's ground."""
    def copy(merged, new, merged_mask, new_mask, **_):
        values = np.ma.getdata(new)
        missing = np.logical_or(new_mask, np.isnan(values) if math.isnan(nodata) else values == nodata)
        np.copyto(merged, values, where=merged_mask & ~missing, casting="unsafe")
    return copy


def coarse_dem(paths, bounds, cell, band=None, nodata=None):
    """The elevation band of the DEMs over BOUNDS at CELL metres, each read decimated (never
    whole), the first listed winning where they overlap; NaN where none has data (nor where it
    holds NODATA), None when they cannot be read."""
    import rasterio
    from rasterio.merge import merge

    method = "first" if nodata is None else first_with_data(float(nodata))
    try:
        grid, _ = merge(list(paths), bounds=bounds, res=cell, masked=True, dtype="float32",
                        indexes=[int(band or 1)], method=method)
    except (rasterio.errors.RasterioError, OSError, ValueError, IndexError):
        return None
    return np.ma.filled(grid[0].astype(np.float64), np.nan)


def key_of(dems, stamps, bounds, cell, band=None, nodata=None):
    """What the grid depends on, as text: the rasters in their order, the stamps (path, size,
    modification time) of every file they read, the grid, the band and --nodata (named only when
    given, so that grids kept before it counted stay valid)."""
    key = {"dems": list(dems), "files": [list(s) for s in stamps], "bounds": list(bounds), "cell": cell, "band": band}
    if nodata is not None:
        key["nodata"] = float(nodata)
    return json.dumps(key)


def kept(path, key):
    """The grid kept at PATH when it was read for KEY; else None."""
    try:
        with np.load(path, allow_pickle=False) as a:
            if str(a["key"]) != key:
                return None
            return a["z"].astype(np.float64)
    except (OSError, ValueError, KeyError, EOFError, zipfile.BadZipFile):
        return None


def keep(shading, dems):
    """On a worker, beside the tile tasks: the grid of SHADING (path, staged, key, bounds, cell,
    band, nodata, again) read from DEMS and kept at its path, unless the one there was read for the same
    key (and AGAIN is not asked). Returns the path, or None when the DEMs cannot be read."""
    if not shading.get("again") and kept(shading["path"], shading["key"]) is not None:
        return shading["path"]
    z = coarse_dem(dems, shading["bounds"], shading["cell"], shading.get("band"), shading.get("nodata"))
    if z is None:
        return None
    staged = shading["staged"]
    try:
        with open(staged, "wb") as f:
            # float32 as merge reads it: the same grid again when loaded.
            np.savez(f, z=z.astype(np.float32), key=np.array(shading["key"]))
        os.replace(staged, shading["path"])
    except OSError:  # a full disk, say: the overview reads the rasters itself, and says what it cannot write
        with contextlib.suppress(OSError):
            os.remove(staged)
        return None
    return shading["path"]


def ground(shading, dems, frame):
    """The coarse grid under the overview of FRAME, its west, north and cell: SHADING's as kept
    (or read now when it is not), or, without SHADING, one read over FRAME itself."""
    if shading is None:
        bounds, cell = grid_of(frame)
        return coarse_dem(dems, bounds, cell) if len(dems) else None, bounds[0], bounds[3], cell
    bounds, cell = tuple(shading["bounds"]), float(shading["cell"])
    z = kept(shading["path"], shading["key"])
    if z is None and len(dems):
        z = coarse_dem(dems, bounds, cell, shading.get("band"), shading.get("nodata"))
    return z, bounds[0], bounds[3], cell
