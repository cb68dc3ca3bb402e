"""Checks an area of known flow and prints what the verdict and the findings got right:
    .venv/bin/python tools/known_flow_check.py [KM] [FOLDER] [EAST_SHIFT,NORTH_SHIFT] [clip]
        [--terrain valleys|depressions|plain]
(the data moved by whole metres off the 1 km grid; clipped to a wavy boundary through the tiles;
the terrain family of the generator, valleys by default)"""

import argparse
import json
import os
import sys

from rillward_cli.commands.check import check
from rillward_cli.samples import known_flow


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("km", nargs="?", type=int, default=3)
    parser.add_argument("folder", nargs="?")
    parser.add_argument("shift", nargs="?", default="0,0")
    parser.add_argument("clip", nargs="?", choices=["clip"])
    parser.add_argument("--terrain", choices=known_flow.TERRAINS, default="valleys")
    args = parser.parse_args()
    folder = args.folder or f"build/known-flow-{args.terrain}-{args.km}"
    de, dn = (float(v) for v in args.shift.split(","))
    rasters, lines, truth = known_flow.write_known_area(os.path.join(folder, "data"), west=513000.0 + de,
                                                        north=4652000.0 + dn, km_east=args.km, km_south=args.km,
                                                        clip=args.clip == "clip", terrain=args.terrain)
    status = check(rasters, lines, os.path.join(folder, "check"), snap=0.5, network_field="network",
                   workers=min(4, os.cpu_count() or 1))
    result = known_flow.evaluate(os.path.join(folder, "check", "network.gpkg"), truth)
    print(json.dumps(result, indent=1))
    return status


if __name__ == "__main__":
    sys.exit(main())
