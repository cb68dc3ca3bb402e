"""Checks an area of known flow and prints what the verdict and the findings got right:
    .venv/bin/python tools/known_flow_check.py [KM] [FOLDER] [EAST_SHIFT,NORTH_SHIFT] [clip]
(the data moved by whole metres off the 1 km grid; clipped to a wavy boundary through the tiles)"""

import json
import os
import sys

from rillward_cli.commands.check import check
from rillward_cli.samples import known_flow


def main():
    km = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    folder = sys.argv[2] if len(sys.argv) > 2 else f"build/known-flow-{km}"
    de, dn = (float(v) for v in sys.argv[3].split(",")) if len(sys.argv) > 3 else (0.0, 0.0)
    clip = len(sys.argv) > 4 and sys.argv[4] == "clip"
    rasters, lines, truth = known_flow.write_known_area(os.path.join(folder, "data"), west=513000.0 + de,
                                                        north=4652000.0 + dn, km_east=km, km_south=km, clip=clip)
    status = check(rasters, lines, os.path.join(folder, "check"), snap=0.5, network_field="network",
                   workers=min(4, os.cpu_count() or 1))
    result = known_flow.evaluate(os.path.join(folder, "check", "network.gpkg"), truth)
    print(json.dumps(result, indent=1))
    return status


if __name__ == "__main__":
    sys.exit(main())
