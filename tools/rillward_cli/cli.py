"""The rillward command: its subcommands, their options and exit codes
(0 done, 1 refused or the run stopped, 2 wrong usage)."""

import argparse
import os
import sys

from .errors import CliError

DESCRIPTION = """Checks drainage polylines for downhill consistency against a LiDAR DEM of the 1 km tile
whose north-west corner is easting 308000, northing 4409000. From GIS data to a map of the problems:

  rillward prepare --dem dem.tif --lines drains.gpkg --out tile
  rillward run --dem tile/DEMxyz.txt --sdps tile/RawSDPs.txt --out result
  rillward report result"""


def parser():
    p = argparse.ArgumentParser(prog="rillward", description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    prep = sub.add_parser("prepare", help="write the two input files of a run from a raster and line features",
                          description="Writes DIR/DEMxyz.txt (the tile's 1000 x 1000 cells of 1 m from the raster, "
                          "resampled bilinearly when its cells are not that grid) and DIR/RawSDPs.txt (one polyline "
                          "per line feature or part of one). Needs the 'gis' extra.")
    prep.add_argument("--dem", required=True, metavar="RASTER", help="a raster that GDAL reads (GeoTIFF, ...)")
    prep.add_argument("--lines", required=True, metavar="VECTOR", help="line features (GeoPackage, Shapefile, GeoJSON, ...)")
    prep.add_argument("--out", required=True, metavar="DIR", help="folder for the two files (created)")
    prep.add_argument("--network-field", metavar="NAME", help="whole-number field that gives the network number "
                      "(default: the feature's index)")
    prep.add_argument("--layer", metavar="NAME", help="layer of VECTOR (default: its first)")
    prep.add_argument("--clip", action="store_true", help="clip the lines to the tile instead of refusing "
                      "vertices outside it")

    run = sub.add_parser("run", help="run the check on the two input files",
                         description="Runs the module with its five output files, console.txt (its console lines, "
                         "also shown as they come) and run.json in DIR. The exit status is the run's status.")
    run.add_argument("--dem", required=True, metavar="FILE", help="the LiDAR DEM points file (DEMxyz.txt)")
    run.add_argument("--sdps", required=True, metavar="FILE", help="the raw SDP vertices file (RawSDPs.txt)")
    run.add_argument("--out", required=True, metavar="DIR", help="folder for the outputs (created)")

    rep = sub.add_parser("report", help="map and GeoJSON of a complete run",
                         description="Reads a complete run from DIR and writes a PNG map with a histogram of the "
                         "endpoint differences, and a GeoJSON of the polylines and mismatches. Needs the 'report' "
                         "extra.")
    rep.add_argument("folder", metavar="DIR", help="a folder written by rillward run")
    rep.add_argument("--png", metavar="FILE", help="the map (default DIR/report.png)")
    rep.add_argument("--geojson", metavar="FILE", help="the features (default DIR/report.geojson)")

    demo = sub.add_parser("demo", help="generate a demo tile, run it and write its report",
                          description="Writes a generated tile into DIR, runs it there and writes its report. "
                          "Needs the 'report' extra.")
    demo.add_argument("--out", default="demo", metavar="DIR", help="folder (default ./demo)")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        if args.command == "prepare":
            from .prepare import prepare
            return prepare(args.dem, args.lines, args.out, args.network_field, args.layer, args.clip)
        if args.command == "run":
            from .run_folder import run
            return run(args.dem, args.sdps, args.out)
        if args.command == "report":
            from .report import report
            return report(args.folder, args.png, args.geojson)
        from .demo import demo
        return demo(os.path.abspath(args.out))
    except CliError as e:
        print(f"rillward {args.command}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"rillward {args.command}: interrupted", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
