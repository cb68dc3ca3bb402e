"""The tile's window of a raster: 1000 x 1000 cell-centre elevations of 1 m from any raster GDAL
reads, resampled bilinearly when its cells are not the tile's grid; NaN where it has no data."""

import numpy as np

from .errors import CliError, library_message, need
from .tile_frame import CELLS, SIZE, tile_text


def crs_name(crs):
    epsg = crs.to_epsg()
    if epsg:
        return f"EPSG:{epsg}"
    text = crs.to_string()
    return text if len(text) <= 80 else text[:77] + "..."


def metre_check(crs, what):
    """Refuses a CRS whose unit is not the metre: the tile is 1000 m and a cell 1 m."""
    if crs is None:
        return
    if crs.is_geographic:
        raise CliError(f"{what} is in a geographic CRS ({crs_name(crs)}), in degrees; the tile needs a projected "
                       f"CRS in metres: reproject it (for example gdalwarp -t_srs / ogr2ogr -t_srs EPSG:326xx)")
    try:
        unit, factor = crs.linear_units_factor
    except Exception:  # a CRS without a linear unit GDAL can name
        unit, factor = crs.linear_units, None
    if factor != 1.0:
        raise CliError(f"{what} is in {crs_name(crs)}, whose unit is the {unit}, not the metre; the tile is 1000 m "
                       f"and a cell 1 m: reproject it into a CRS in metres")


def raster_crs(path):
    rasterio = need("gis", "rasterio")
    try:
        with rasterio.open(path) as src:
            return src.crs
    except (rasterio.errors.RasterioError, OSError) as e:
        raise CliError(f"cannot read the raster {path}: {library_message(e)}") from None


def read_window(path, west, north):
    """The tile's grid (row 0 the northernmost) and the raster's CRS."""
    rasterio = need("gis", "rasterio")
    from rasterio.enums import Resampling
    from rasterio.transform import from_origin
    from rasterio.warp import reproject
    from rasterio.windows import Window

    try:
        src = rasterio.open(path)
    except (rasterio.errors.RasterioError, OSError) as e:
        raise CliError(f"cannot read the raster {path}: {library_message(e)}") from None
    with src:
        crs = src.crs
        metre_check(crs, f"the raster {path}")
        t = src.transform
        corners = [t * (c, r) for c, r in ((0, 0), (src.width, 0), (0, src.height), (src.width, src.height))]
        xs, ys = zip(*corners)
        left, right, bottom, top = min(xs), max(xs), min(ys), max(ys)
        if left > west or right < west + SIZE or bottom > north - SIZE or top < north:
            raise CliError(f"the raster {path} does not cover the tile: it spans easting {left:.2f} to {right:.2f}, "
                           f"northing {bottom:.2f} to {top:.2f}; the tile is {tile_text(west, north)}")
        aligned = (t.a == 1 and t.e == -1 and t.b == 0 and t.d == 0
                   and float(west - t.c).is_integer() and float(t.f - north).is_integer())
        try:
            if aligned:
                window = Window(int(west - t.c), int(t.f - north), CELLS, CELLS)
                grid = src.read(1, window=window, masked=True).astype(np.float64).filled(np.nan)
                resampled = False
            else:
                grid = np.full((CELLS, CELLS), np.nan)
                frame = crs if crs is not None else rasterio.crs.CRS.from_epsg(3857)  # any projected frame: no reprojection
                reproject(source=rasterio.band(src, 1), destination=grid, src_transform=t, src_crs=frame,
                          src_nodata=src.nodata, dst_transform=from_origin(west, north, 1.0, 1.0), dst_crs=frame,
                          dst_nodata=np.nan, resampling=Resampling.bilinear)
                resampled = True
        except (rasterio.errors.RasterioError, OSError) as e:
            raise CliError(f"cannot read the raster {path}: {library_message(e)}; is the file complete?") from None
    grid[~np.isfinite(grid)] = np.nan
    return grid, crs, resampled


def fill_holes(grid):
    """Fills cells without data from the cells around them; returns (grid, cells filled)."""
    need("gis", "rasterio")
    from rasterio.fill import fillnodata

    holes = np.isnan(grid)
    if not holes.any() or holes.all():
        return grid, 0
    # Cells out of reach keep their NaN.
    filled = fillnodata(grid.copy(), mask=(~holes).astype(np.uint8), max_search_distance=1000.0)
    return filled, int(holes.sum() - np.isnan(filled).sum())
