"""Rasters of one 1 km tile that bare earth and its look-alikes give: the known-flow terrain families
(moved off the grid, clipped), the demo area's ground, steep smooth ground, a surface model (the
generated ground with buildings and canopy) and centimetres without a scale. What the warning of
tile/ground_look is calibrated on (tests/test_dem_units.py, tools/ground_look_check.py)."""

import os

import numpy as np

from . import area_data, known_flow

WEST, NORTH = 513000.0, 4652000.0
REAL_DEM = os.path.join(os.path.expanduser("~/.cache/rillward/lidar-0.8.4"), "lidar", "data", "dem.tif")


def family(name, moved=(0.0, 0.0), clipped=False):
    """A maker of a tile of the known-flow family NAME with the LiDAR's noise, its corner MOVED off
    the grid, and with CLIPPED no data within 700 m of its south-east corner: () -> (z, moved)."""
    def make():
        _, dem = known_flow.terrains(WEST, NORTH, 1, 1, name)
        c = np.arange(1000) + 0.5
        x, y = WEST + moved[0] + c[None, :], NORTH + moved[1] - c[:, None]
        z = dem(x, y, WEST, NORTH) + np.random.default_rng(5).normal(0, known_flow.NOISE, (1000, 1000))
        if clipped:
            z[np.hypot(x - WEST - 1000, y - NORTH + 1000) < 700] = np.nan
        return z, moved
    return make


def demo_area():
    c = np.arange(1000) + 0.5
    return area_data.surface(WEST + c[None, :], NORTH - c[:, None], WEST, NORTH), (0.0, 0.0)


def steep_bare():
    """Bare ground steeper than 45 degrees in places, and smooth."""
    c = np.arange(1000) + 0.5
    return 300 + 100 * np.sin(c[None, :] / 60) * np.cos(c[:, None] / 80), (0.0, 0.0)


def with_buildings_and_canopy(z, seed=3):
    """Z with 60 buildings 5-15 m high and 25 patches of canopy, crowns 10-25 m of noise: a surface model."""
    z = z.copy()
    rng = np.random.default_rng(seed)
    for _ in range(60):
        r, c = rng.integers(0, z.shape[0] - 30, 2)
        h, w = rng.integers(10, 30, 2)
        z[r:r + h, c:c + w] = np.nanmax(z[r:r + h, c:c + w]) + rng.uniform(5, 15)
    rows, cols = np.mgrid[0:z.shape[0], 0:z.shape[1]]
    for _ in range(25):
        cy, cx = rng.uniform(0, z.shape[0], 2)
        crown = np.hypot(rows - cy, cols - cx) < rng.uniform(30, 90)
        z[crown] += rng.uniform(10, 25, int(crown.sum()))
    return z


def surface_model():
    z, moved = family("valleys")()
    return with_buildings_and_canopy(z), moved


def centimetres(make):
    def scaled():
        z, moved = make()
        return z * 100, moved
    return scaled


def low_plain():
    z, moved = family("plain")()
    return z - 180.0, moved


def real_dem():
    """The real LiDAR DEM of tests/test_real_dem.py where it was fetched, else None."""
    import rasterio

    if not os.path.exists(REAL_DEM):
        return None
    with rasterio.open(REAL_DEM) as src:
        z = src.read(1, masked=True).astype(np.float64).filled(np.nan)
        west, north = src.transform.c, src.transform.f
    return z, (west - WEST, north - NORTH)


RASTERS = {
    "valleys": family("valleys"),
    "depressions moved off the grid": family("depressions", (370.0, -210.5)),
    "plain moved and clipped": family("plain", (0.3, 0.7), True),
    "demo area": demo_area,
    "steep bare ground": steep_bare,
    "real LiDAR DEM": real_dem,
    "surface model": surface_model,
    "centimetres": centimetres(family("plain")),
    "real DEM in centimetres": lambda: None if real_dem() is None else centimetres(real_dem)(),
    "low ground in centimetres": centimetres(low_plain),
}


def tile_grid(z, moved, folder):
    """Z written as a GeoTIFF with its corner MOVED from WEST, NORTH, and read back as the tile of
    the grid that holds its middle (resampled where moved): the tile's grid as a check reads it."""
    import rasterio
    from rasterio.transform import from_origin

    from ..tile.raster_window import read_mosaic

    path = os.path.join(folder, "dem.tif")
    west, north = WEST + moved[0], NORTH + moved[1]
    with rasterio.open(path, "w", driver="GTiff", width=z.shape[1], height=z.shape[0], count=1, dtype="float32",
                       crs="EPSG:32617", transform=from_origin(west, north, 1, 1), nodata=-9999.0) as dst:
        dst.write(np.where(np.isnan(z), -9999.0, z).astype(np.float32), 1)
    with rasterio.open(path) as src:
        left, bottom, right, top = src.bounds
    grid, _ = read_mosaic([path], np.floor((left + right) / 2000) * 1000, np.ceil((bottom + top) / 2000) * 1000)
    return grid
