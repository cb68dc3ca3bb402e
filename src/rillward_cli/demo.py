"""rillward demo: a generated tile, one run on it and its report, all in one folder."""

import os
import sys

from . import report, run_folder, tile_files
from .errors import need

# A small hole in the survey next to a junction of the main channel: the elevations
# interpolated there are not numbers, so the run reports mismatches at that node.
NODATA_CELLS = [(249, 499)]


def demo(folder):
    np = need("report", "numpy")
    os.makedirs(folder, exist_ok=True)
    dem = os.path.join(folder, "DEMxyz.txt")
    sdps = os.path.join(folder, "RawSDPs.txt")
    rows, cols = np.mgrid[0:tile_files.CELLS, 0:tile_files.CELLS]
    z = tile_files.valley_surface(rows, cols)
    for r, c in NODATA_CELLS:
        z[r, c] = np.nan
    for path, data in ((dem, tile_files.dem_bytes(z)), (sdps, tile_files.sdp_text(tile_files.demo_network()).encode())):
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
    print(f"rillward demo: tile written to {folder}", file=sys.stderr)
    status = run_folder.run(dem, sdps, folder)
    if status != 0:
        return status
    return report.report(folder)
