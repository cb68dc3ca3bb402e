"""rillward demo: GIS data of a generated tile (a GeoTIFF and a GeoPackage in UTM zone 17N, north-
west corner 600000, 5000000), prepared with --snap, run and reported, all in one folder."""

import os
import sys

from ..errors import need
from ..samples import demo_tile
from ..tile.frame import CELLS, MODULE_NORTH, MODULE_WEST
from . import prepare, report, run

WEST, NORTH = 600000.0, 5000000.0
CRS = "EPSG:32617"
# A small hole in the survey next to a junction of the main channel: the elevations
# interpolated there are not numbers, so the run reports mismatches at that node.
NODATA_CELLS = [(249, 499)]
# Tributary ends traced a little apart from the junction they join: --snap joins them.
MOVED_ENDS = {3: (0.12, -0.05), 6: (-0.08, 0.1)}


def write_gis(folder):
    np, rasterio, shapely, pyogrio = need("gis", "numpy", "rasterio", "shapely", "pyogrio")
    from rasterio.transform import from_origin

    rows, cols = np.mgrid[0:CELLS, 0:CELLS]
    z = demo_tile.valley_surface(rows, cols).astype(np.float32)
    for r, c in NODATA_CELLS:
        z[r, c] = -9999.0
    dem = os.path.join(folder, "dem.tif")
    with rasterio.open(dem, "w", driver="GTiff", width=1000, height=1000, count=1, dtype="float32", crs=CRS,
                       transform=from_origin(WEST, NORTH, 1.0, 1.0), nodata=-9999.0) as dst:
        dst.write(z, 1)
    geoms, networks = [], []
    dx, dy = WEST - MODULE_WEST, NORTH - MODULE_NORTH
    for k, (network, points) in enumerate(demo_tile.demo_network()):
        pts = [(x + dx, y + dy) for x, y in points]
        if k in MOVED_ENDS:
            ex, ey = MOVED_ENDS[k]
            pts[-1] = (pts[-1][0] + ex, pts[-1][1] + ey)
        geoms.append(shapely.LineString(pts))
        networks.append(network)
    lines = os.path.join(folder, "drains.gpkg")
    if os.path.exists(lines):
        os.remove(lines)
    pyogrio.raw.write(lines, shapely.to_wkb(np.array(geoms, dtype=object)), [np.array(networks, dtype=np.int32)],
                      ["network"], layer="drains", driver="GPKG", geometry_type="LineString", crs=CRS,
                      dataset_options={"VERSION": "1.2"})
    return dem, lines


def demo(folder):
    os.makedirs(folder, exist_ok=True)
    dem, lines = write_gis(folder)
    print(f"rillward demo: {dem} and {lines} written; prepare, run and report follow", file=sys.stderr)
    tile, result = os.path.join(folder, "tile"), os.path.join(folder, "result")
    prepare.prepare(dem, lines, tile, network_field="network", snap=0.5)
    status = run.run(os.path.join(tile, "DEMxyz.txt"), os.path.join(tile, "RawSDPs.txt"), result)
    if status != 0:
        return status
    return report.report(result)


def demo_area(folder):
    """A generated area of 2 x 2 km checked on a local cluster: DIR/network.gpkg, DIR/overview.png."""
    from ..samples import area_data
    from .check import check

    data = os.path.join(folder, "area-data")
    rasters, lines = area_data.write_area(data)
    print(f"rillward demo: {len(rasters)} DEM tiles and {lines} written; the check follows", file=sys.stderr)
    area = os.path.join(folder, "area")
    status = check(rasters, lines, area, snap=0.5, network_field="network", workers=min(4, os.cpu_count() or 1))
    print(f"rillward demo: done; open {os.path.join(area, 'network.qlr')} in QGIS (drag it in), "
          f"or look at {os.path.join(area, 'overview.png')}; next, on your own data: rillward check --dem TILES.tif "
          f"--lines LINES.gpkg --out DIR --snap 0.5, or in QGIS: rillward qgis install", file=sys.stderr)
    return status
