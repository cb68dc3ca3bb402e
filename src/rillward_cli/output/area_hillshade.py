"""The ground under the overview: the area's DEMs read decimated over the tiles' squares (with the
overview's margin) into one coarse grid, the first raster listed winning where they overlap. It
depends on the rasters and the tiles' squares alone, so it is read beside the tile tasks, a task
per piece of the grid (a block of tiles), each from the rasters over it alone; each piece is kept
with the stamps of the files it read, and a re-run reads again only the pieces whose rasters (or
the grid) changed."""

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


def coarse_dem(paths, bounds, cell, band=None, nodata=None):
    """The elevation band of the DEMs over BOUNDS at CELL metres: each cell the value of the
    raster cell under its centre, so that a piece of the grid reads as the whole grid reads there;
    the first listed winning where they overlap; NaN where none has data (nor where it holds
    NODATA), None when they cannot be read. Only the raster rows under the cells' centres are read."""
    import rasterio

    rows, cols = grid_shape(bounds, cell)
    z = np.full((rows, cols), np.nan)
    x = bounds[0] + (np.arange(cols) + 0.5) * cell
    y = bounds[3] - (np.arange(rows) + 0.5) * cell
    try:
        for path in paths:
            with rasterio.open(path) as src:
                part = under_centres(src, int(band or 1), x, y)
            if part is None:
                continue
            if nodata is not None and not math.isnan(float(nodata)):
                part[part == float(nodata)] = np.nan  # an untagged fill value neither shades nor hides the next
            np.copyto(z, part, where=np.isnan(z) & ~np.isnan(part))
    except (rasterio.errors.RasterioError, OSError, ValueError, IndexError):
        return None
    return z


def under_centres(src, band, x, y):
    """The band of SRC at the points of the grid X by Y (the raster cell under each, NaN off the
    raster and where it has no data), read a row of the raster at a time; a rotated raster is
    warped onto them instead."""
    from rasterio.windows import Window

    t = src.transform
    if t.b or t.d:
        return warped(src, band, x, y)
    col = np.floor((x - t.c) / t.a).astype(np.int64)
    row = np.floor((y - t.f) / t.e).astype(np.int64)
    on_c = (col >= 0) & (col < src.width)
    on_r = (row >= 0) & (row < src.height)
    part = np.full((len(y), len(x)), np.nan, np.float32)
    if not on_c.any() or not on_r.any():
        return part
    first, last = int(col[on_c].min()), int(col[on_c].max())
    missing = src.nodatavals[band - 1]
    taken = col[on_c] - first
    for r in np.unique(row[on_r]).tolist():
        values = src.read(band, window=Window(first, r, last - first + 1, 1))[0][taken].astype(np.float32)
        if missing is not None and not math.isnan(missing):
            values[values == np.float32(missing)] = np.nan
        part[np.ix_(row == r, on_c)] = values
    return part


def warped(src, band, x, y):
    import rasterio
    from rasterio.transform import from_origin
    from rasterio.warp import Resampling, reproject

    cell = float(x[1] - x[0]) if len(x) > 1 else 1.0
    part = np.full((len(y), len(x)), np.nan, np.float32)
    reproject(rasterio.band(src, band), part, src_nodata=src.nodata, dst_nodata=np.nan,
              dst_transform=from_origin(x[0] - cell / 2, y[0] + cell / 2, cell, cell), dst_crs=src.crs,
              resampling=Resampling.nearest)
    return part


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


def grid_shape(bounds, cell):
    """Rows and columns of the grid over BOUNDS at CELL, as rasterio's merge makes it."""
    west, south, east, north = bounds
    return int(round((north - south) / cell)), int(round((east - west) / cell))


def pieces_of(bounds, cell, side):
    """The grid cut into pieces along lines SIDE metres apart (its blocks of tiles): per piece its
    north-west corner on those lines, its first row and column in the grid, and its bounds, on
    the grid's own cells (each piece is read as the whole grid would read it there)."""
    west, north = bounds[0], bounds[3]
    rows, cols = grid_shape(bounds, cell)

    def cuts(origin, count, sign):
        # The cells whose centre lies on the same side of a line go together.
        centre = origin + sign * (np.arange(count) + 0.5) * cell
        band = np.floor(centre / side).astype(np.int64)
        starts = np.r_[0, np.flatnonzero(np.diff(band)) + 1]
        return [(int(a), int(b), int(band[a])) for a, b in zip(starts, np.r_[starts[1:], count])]

    pieces = []
    for r0, r1, row_band in cuts(north, rows, -1):
        for c0, c1, col_band in cuts(west, cols, 1):
            pieces.append({"corner": (col_band * side, (row_band + 1) * side), "at": (r0, c0),
                           "bounds": (west + c0 * cell, north - r1 * cell, west + c1 * cell, north - r0 * cell)})
    return pieces


def ground(shading, dems, frame):
    """The coarse grid under the overview of FRAME, its west, north and cell: SHADING's as kept
    (by pieces, each read now when it is not there), or, without SHADING, one read over FRAME
    itself."""
    if shading is None:
        bounds, cell = grid_of(frame)
        return coarse_dem(dems, bounds, cell) if len(dems) else None, bounds[0], bounds[3], cell
    bounds, cell = tuple(shading["bounds"]), float(shading["cell"])
    if "pieces" in shading:
        return by_pieces(shading, cell), bounds[0], bounds[3], cell
    z = kept(shading["path"], shading["key"])
    if z is None and len(dems):
        z = coarse_dem(dems, bounds, cell, shading.get("band"), shading.get("nodata"))
    return z, bounds[0], bounds[3], cell


def by_pieces(shading, cell):
    """The whole grid from its pieces as kept, each read here from its own rasters when it is not;
    None when no piece has data."""
    z = np.full(grid_shape(shading["bounds"], cell), np.nan)
    seen = False
    for piece in shading["pieces"]:
        part = kept(piece["path"], piece["key"]) if piece["dems"] else None
        if part is None and piece["dems"]:
            part = coarse_dem(piece["dems"], piece["bounds"], cell, piece.get("band"), piece.get("nodata"))
        if part is None:
            continue
        r0, c0 = piece["at"]
        z[r0:r0 + part.shape[0], c0:c0 + part.shape[1]] = part
        seen = True
    return z if seen else None
