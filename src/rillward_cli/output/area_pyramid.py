"""The overview past a county, beside DIR/overview.png: DIR/overview.tif, the mosaic of the tiles'
thumbnails as a georeferenced RGBA GeoTIFF (with its own overviews) that a GIS opens under the
layers, and DIR/network/index.png, a small map of the blocks (outlined and named over the same
mosaic) that tells which block's picture or GeoPackage to open. Both from the tiles' thumbnails:
no process holds the area's lines."""

import numpy as np

from ..errors import need
from .area_map import draw_overview, mosaic


def area_mosaic(p):
    """The tiles' thumbnails of area_picture() P as one RGBA image, and its west, north, pixel size."""
    tiles = p["tiles"]
    size = int(p["thumbnail_size"])
    west = min(t[1] for t in tiles)
    north = max(t[2] for t in tiles)
    columns = int(round((max(t[1] for t in tiles) - west) / 1000.0)) + 1
    rows = int(round((north - min(t[2] for t in tiles)) / 1000.0)) + 1
    return mosaic(p["thumbnails"], size, west, north, columns, rows), west, north, 1000.0 / size


def write_overview_tiff(path, p, crs, made=None):
    """The mosaic (MADE by area_mosaic, or made here) as a deflated RGBA GeoTIFF in the area's CRS,
    with overviews for the zoomed-out map."""
    rasterio = need("gis", "rasterio")
    from rasterio.enums import ColorInterp, Resampling
    from rasterio.transform import from_origin

    image, west, north, cell = made or area_mosaic(p)
    data = np.round(np.clip(image, 0, 1) * 255).astype(np.uint8).transpose(2, 0, 1)
    profile = {"driver": "GTiff", "width": data.shape[2], "height": data.shape[1], "count": 4, "dtype": "uint8",
               "transform": from_origin(west, north, cell, cell), "compress": "deflate", "tiled": True,
               "blockxsize": 256, "blockysize": 256, "photometric": "RGB", "alpha": "YES"}
    if crs:
        profile["crs"] = rasterio.crs.CRS.from_wkt(crs)
    with rasterio.open(path, "w", **profile) as dst:
        dst.write(data)
        dst.colorinterp = [ColorInterp.red, ColorInterp.green, ColorInterp.blue, ColorInterp.alpha]
        factors = [f for f in (2, 4, 8, 16, 32) if min(data.shape[1:]) // f >= 64]
        if factors:
            dst.build_overviews(factors, Resampling.average)


def draw_index(path, p, blocks, made=None):
    """BLOCKS ((name, west, north, side)) outlined and named over the mosaic (MADE by area_mosaic,
    or made here), a small PNG."""
    need("report", "matplotlib")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Rectangle

    image, west, north, cell = made or area_mosaic(p)
    east, south = west + image.shape[1] * cell, north - image.shape[0] * cell
    x0 = min([west] + [b[1] for b in blocks])
    y1 = max([north] + [b[2] for b in blocks])
    x1 = max([east] + [b[1] + b[3] for b in blocks])
    y0 = min([south] + [b[2] - b[3] for b in blocks])
    fig = Figure(figsize=(6, 6), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0.02, 0.02, 0.96, 0.96])
    ax.set_aspect("equal")
    ax.set_xlim(x0, x1)
    ax.set_ylim(y0, y1)
    ax.set_axis_off()
    ax.imshow(np.clip(image, 0, 1), extent=(west, east, south, north), interpolation="nearest", zorder=1)
    size = max(5.0, min(12.0, 600.0 * blocks[0][3] / max(x1 - x0, y1 - y0) / 8)) if blocks else 8.0
    for name, bw, bn, side in blocks:
        ax.add_patch(Rectangle((bw, bn - side), side, side, fill=False, edgecolor="#303030", linewidth=0.8, zorder=2))
        ax.text(bw + side / 2, bn - side / 2, name, ha="center", va="center", fontsize=size, color="#202020",
                zorder=3, clip_on=True)
    fig.savefig(path, format="png")


def draw_pyramid(png, tif, index, p, dems, crs, blocks, shading=None):
    """The overview (over the hillshade's grid SHADING as kept), the GeoTIFF overview and the
    blocks' index, on one worker."""
    made = area_mosaic(p)  # the tiles' thumbnails read once for the three
    draw_overview(png, p, dems, shading, made[0])
    write_overview_tiff(tif, p, crs, made)
    draw_index(index, p, blocks, made)
