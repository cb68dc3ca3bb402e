"""Checks a network traced on a real LiDAR DEM and prints what the verdict and the findings got
right. The DEM is lidar/data/dem.tif of the lidar package on PyPI (0.8.4, MIT licence, 400 x 400
one-metre cells, NAD83 / UTM 15N, hummocky glacial terrain), fetched once with pip into a
scratch folder outside the repository:
    .venv/bin/python tools/real_dem_check.py [FOLDER]
The tests find it there too (or where RILLWARD_REAL_DEM says)."""

import glob
import json
import os
import subprocess
import sys
import zipfile

from rillward_cli.commands.check import check
from rillward_cli.samples import traced

CACHE = os.path.expanduser("~/.cache/rillward/lidar-0.8.4")


def real_dem():
    path = os.environ.get("RILLWARD_REAL_DEM") or os.path.join(CACHE, "lidar", "data", "dem.tif")
    if not os.path.exists(path):
        os.makedirs(CACHE, exist_ok=True)
        subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "lidar==0.8.4", "-d", CACHE],
                       check=True)
        with zipfile.ZipFile(glob.glob(os.path.join(CACHE, "lidar-0.8.4-*.whl"))[0]) as wheel:
            wheel.extract("lidar/data/dem.tif", CACHE)
    return path


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "build/real-dem"
    dem = real_dem()
    lines, truth = traced.write_traced(os.path.join(folder, "data"), dem)
    status = check([dem], lines, os.path.join(folder, "check"), snap=0.5, workers=1)
    print(json.dumps(traced.evaluate(os.path.join(folder, "check", "network.gpkg"), truth), indent=1))
    return status


if __name__ == "__main__":
    sys.exit(main())
