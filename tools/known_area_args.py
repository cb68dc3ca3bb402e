"""The arguments the known-flow tools share (KM [FOLDER [DE,DN [clip]]] --terrain T) and the area
they write from them: the generator's area of KM x KM km, moved by DE metres east and DN north,
clipped to a wavy boundary when asked."""

import argparse
import os

from rillward_cli.samples import known_flow


def parser(description, km):
    """An argument parser with the shared arguments; KM the tool's default size."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("km", nargs="?", type=int, default=km)
    p.add_argument("folder", nargs="?")
    p.add_argument("shift", nargs="?", default="0,0")
    p.add_argument("clip", nargs="?", choices=["clip"])
    p.add_argument("--terrain", choices=known_flow.TERRAINS, default="valleys")
    return p


def write_area(args, folder):
    """The known-flow area ARGS ask for, written in FOLDER/data: (rasters, lines, truth)."""
    de, dn = (float(v) for v in args.shift.split(","))
    return known_flow.write_known_area(os.path.join(folder, "data"), west=513000.0 + de, north=4652000.0 + dn,
                                       km_east=args.km, km_south=args.km, clip=args.clip == "clip",
                                       terrain=args.terrain)
