"""The benchmark's full tile as GIS data, made once into bench/data: dem.tif (the DEM's 1000 x
1000 cells as a GeoTIFF) and drains.gpkg (its 50,000 polylines as line features), in
EPSG:32613, for timing rillward prepare and report."""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
WEST, NORTH = 308000.0, 4409000.0
CRS = "EPSG:32613"


def main():
    import pyogrio
    import rasterio
    import shapely
    from rasterio.transform import from_origin

    tif, gpkg = os.path.join(DATA, "dem.tif"), os.path.join(DATA, "drains.gpkg")
    if not os.path.exists(tif):
        z = np.loadtxt(os.path.join(DATA, "DEMxyz.txt"), skiprows=1, usecols=2).reshape(1000, 1000)
        with rasterio.open(tif + ".part", "w", driver="GTiff", width=1000, height=1000, count=1, dtype="float32",
                           crs=CRS, transform=from_origin(WEST, NORTH, 1.0, 1.0), nodata=-9999.0) as dst:
            dst.write(z.astype(np.float32), 1)
        os.replace(tif + ".part", tif)
    if not os.path.exists(gpkg):
        v = np.loadtxt(os.path.join(DATA, "RawSDPs.txt"), skiprows=1, usecols=(0, 1, 4, 6))
        piece = np.cumsum(v[:, 3] == 0) - 1
        lines = shapely.linestrings(v[:, :2], indices=piece)
        first = np.flatnonzero(v[:, 3] == 0)
        tmp = os.path.join(DATA, "drains.part.gpkg")
        pyogrio.raw.write(tmp, shapely.to_wkb(lines), [v[first, 2].astype(np.int32)], ["network"],
                          layer="drains", driver="GPKG", geometry_type="LineString", crs=CRS)
        os.replace(tmp, gpkg)
    print(tif)
    print(gpkg)


if __name__ == "__main__":
    sys.exit(main())
