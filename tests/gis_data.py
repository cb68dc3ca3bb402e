"""Small GIS files made inside the tests: a GeoTIFF over one 1 km tile and line features, in a
UTM CRS, and the rillward command in a child process."""

import subprocess
import sys

import numpy as np

rasterio = None


def rillward(*args, cwd=None, env_code=None, env=None):
    """The command in a child process: (exit status, stdout, stderr)."""
    cmd = [sys.executable, "-m", "rillward_cli", *map(str, args)]
    if env_code:  # runs before the command, e.g. to hide an installed package
        cmd = [sys.executable, "-c", env_code + "\nimport sys, runpy\nsys.argv = ['rillward'] + sys.argv[1:]\n"
               "runpy.run_module('rillward_cli', run_name='__main__')", *map(str, args)]
    proc = subprocess.run(cmd, capture_output=True, cwd=cwd, env=env)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode()


def write_raster(path, west, north, surface, cell=1.0, margin=10.0, crs="EPSG:32617", nodata_cells=(),
                 offset=0.0):
    """A GeoTIFF over the tile and a margin, holding surface(east, south) (metres from the tile's
    north-west corner) at its cell centres; nodata_cells are (row, column) of the tile's 1 m grid."""
    import rasterio
    from rasterio.transform import from_origin

    n = int(round((1000 + 2 * margin) / cell))
    left, top = west - margin + offset, north + margin
    east = left + cell * (np.arange(n) + 0.5) - west
    south = north - (top - cell * (np.arange(n) + 0.5))
    z = surface(east[None, :], south[:, None]).astype(np.float32)
    for r, c in nodata_cells:
        z[int((r + 0.5 + margin) / cell), int((c + 0.5 + margin - offset) / cell)] = -9999.0
    with rasterio.open(path, "w", driver="GTiff", width=n, height=n, count=1, dtype="float32", crs=crs,
                       transform=from_origin(left, top, cell, cell), nodata=-9999.0) as dst:
        dst.write(z, 1)
    return path


def write_lines(path, geometries, crs="EPSG:32617", fields=None, layer="drains", append=False):
    import pyogrio
    import shapely

    import warnings

    wkb = shapely.to_wkb(np.array(geometries, dtype=object))
    fields = fields or {}
    warnings.filterwarnings("ignore", "'crs' was not provided")
    pyogrio.raw.write(str(path), wkb, [np.asarray(v) for v in fields.values()], list(fields), layer=layer,
                      geometry_type="Unknown", crs=crs, driver="GPKG", append=append)
    return path


def read_layer(path, layer):
    """A layer read back through pyogrio: (fields as a dict of arrays, shapely geometries, CRS)."""
    import pyogrio
    import shapely

    meta, _, wkb, data = pyogrio.raw.read(str(path), layer=layer)
    return dict(zip(meta["fields"], data)), shapely.from_wkb(wkb), meta["crs"]
