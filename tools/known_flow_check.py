"""Checks an area of known flow and prints what the verdict and the findings got right:
    .venv/bin/python tools/known_flow_check.py [KM] [FOLDER] [EAST_SHIFT,NORTH_SHIFT] [clip]
        [--terrain valleys|depressions|plain]
(the data moved by whole metres off the 1 km grid; clipped to a wavy boundary through the tiles;
the terrain family of the generator, valleys by default)"""

import json
import os
import sys

from rillward_cli.commands.check import check
from rillward_cli.samples import known_flow

import known_area_args


def main():
    parser = known_area_args.parser(__doc__.splitlines()[0], 3)
    args = parser.parse_args()
    folder = args.folder or f"build/known-flow-{args.terrain}-{args.km}"
    rasters, lines, truth = known_area_args.write_area(args, folder)
    status = check(rasters, lines, os.path.join(folder, "check"), snap=0.5, network_field="network",
                   workers=min(4, os.cpu_count() or 1))
    result = known_flow.evaluate(os.path.join(folder, "check", "network.gpkg"), truth)
    print(json.dumps(result, indent=1))
    return status


if __name__ == "__main__":
    sys.exit(main())
