"""The rillward command: its subcommands, their options and exit codes
(0 done, 1 refused or the run stopped, 2 wrong usage)."""

import argparse
import codecs
import logging
import math
import os
import signal
import sys
import traceback
import warnings

from .analysis.depressions import STORAGE_MM
from .errors import EXTRA_MODULES, SIGNALLED, CliError, Terminated, UsageError, need

SNAP_MAX = 5.0  # metres: junctions traced apart miss by centimetres to a metre or two

DESCRIPTION = """Checks drainage lines for downhill consistency against a LiDAR DEM and gives back the network
oriented in flow direction, with the findings to review in QGIS. A whole area (any number of 1 km
tiles of the data's CRS, on Dask):

  rillward check --dem tiles/*.tif --lines drains.gpkg --out county --snap 0.5
                                    # county/network.gpkg (open county/network.qlr in QGIS)
  rillward qgis install             # the same check in QGIS's Processing Toolbox, and a review panel
  rillward report-qa county         # county/qa.html and findings.csv: the QA report to hand in

One tile, step by step:

  rillward prepare --dem dem.tif --lines drains.gpkg --out tile [--snap 0.5]
  rillward run --dem tile/DEMxyz.txt --sdps tile/RawSDPs.txt --out result
  rillward report result            # result/report.gpkg and result/report.png"""


def metres(text):
    """A distance in metres greater than 0 (--snap, --snap-max)."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text}: give a distance in metres greater than 0, for example 0.5")
    return value


def elevation_value(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text}: give the value of the cells without data, for example "
                                         f"-9999") from None
    if math.isinf(value):
        raise argparse.ArgumentTypeError(f"{text}: give a finite value, or nan")
    return value


def at_least_one(what):
    def whole(text):
        try:
            value = int(text)
        except ValueError:
            value = 0
        if value < 1:
            raise argparse.ArgumentTypeError(f"{text}: give a whole number of at least 1 ({what})")
        return value
    return whole


def tile_corner(text):
    from .tile.frame import parse_tile

    try:
        return parse_tile(text)
    except CliError as e:
        raise argparse.ArgumentTypeError(str(e).split(": ", 1)[1]) from None


def raster_options(p):
    p.add_argument("--band", type=at_least_one("the first band is 1"), metavar="N",
                   help="the band of the elevations (default 1; a raster of several bands needs it unless band 1 "
                   "is plainly the elevation)")
    p.add_argument("--nodata", type=elevation_value, metavar="VALUE", help="cells of VALUE have no data (for a "
                   "raster whose band does not say its nodata value)")
    p.add_argument("--z-unit", choices=["m", "ft", "us-ft"], help="the unit of the DEM's elevations, where the "
                   "raster does not say it or says it wrongly (ft: 0.3048 m, us-ft: the US survey foot, 1200/3937 m); "
                   "elevations in feet are converted to metres when read (default: as the raster's band unit or "
                   "vertical CRS says, else metres)")


def z_options(parser):
    """The lines' own Z: its tolerance against the DEM, and the corrected copy's Z and swapped fields."""
    parser.add_argument("--z-tolerance", type=float, metavar="METRES", help="a vertex's Z may lie this far from the "
                        "DEM before it is a z_offset finding (default: 3 times the DEM's noise measured on each tile, "
                        "at least 0.3)")
    copy_options(parser)


def copy_options(parser):
    """The corrected copy's Z, swapped fields and culverts."""
    parser.add_argument("--z", choices=["keep", "dem", "monotonic"], default="keep", help="the corrected copy's Z: "
                        "keep (the lines' own, default), dem (the DEM's at each vertex), monotonic (the DEM's made to "
                        "fall downstream, one Z at every node)")
    parser.add_argument("--swap-fields", type=field_pairs, default=(), metavar="FROM:TO[,FROM:TO...]",
                        help="fields whose values the corrected copy swaps where it reverses a line (from_node:to_node, "
                        "up_elev:down_elev)")
    parser.add_argument("--culverts", action="store_true", help="cut the corrected copy's lines where they climb over "
                        "an embankment or a narrow obstacle, a connector across each (rw_type culvert, longer than "
                        "1.5 m; listed in the layer culverts of the results)")


def given_options(parser):
    """What the user knows: directions, outlets and closed basins (held fixed in the verdict)."""
    parser.add_argument("--direction-field", metavar="NAME", help="the field that says each feature's direction as "
                        "the user knows it: digitised with the flow, against it, or unknown (values with, against, "
                        "unknown in any case; empty is unknown); a known direction holds, one the ground contradicts "
                        "strongly is a known_conflict finding")
    parser.add_argument("--direction-values", metavar="W,A,U", help="the values of --direction-field for with, against "
                        "and unknown (such as 1,2,3), instead of with,against,unknown")
    parser.add_argument("--outlets", metavar="FILE", help="points where water leaves the network (a river mouth, a "
                        "pump station): the line ends within 5 m of one are outlets")
    parser.add_argument("--sinks", metavar="FILE", help="points or polygons of closed basins that hold their water "
                        "(karst sinks, playas): the line ends within 5 m of one, or inside one, end their part there")


def field_pairs(text):
    pairs = []
    for item in text.split(","):
        names = item.strip().split(":")
        if len(names) != 2 or not all(n.strip() for n in names) or names[0].strip() == names[1].strip():
            raise argparse.ArgumentTypeError(f"{item.strip() or text}: give two field names as FROM:TO")
        pairs.append((names[0].strip(), names[1].strip()))
    return tuple(pairs)


def snap_options(p, same=None):
    p.add_argument("--snap", type=metres, metavar="METRES", help=same or "join line ends that lie within METRES "
                   "of each other, and ends within METRES of another line (which is split there)")
    p.add_argument("--snap-max", type=metres, default=SNAP_MAX, metavar="METRES", help=same or f"the largest "
                   f"--snap taken (default {SNAP_MAX:g}: more is usually a slip of unit)")


def network_check_options(p, same=None):
    # The defaults are analysis/network_checks' (not imported here: `run` needs no extra).
    p.add_argument("--min-link", type=metres, metavar="METRES", help=same or "a link (a line between two nodes) "
                   "shorter than METRES is a short_link finding (default 1)")
    p.add_argument("--min-vertex-gap", type=metres, metavar="METRES", help=same or "vertices of a line closer than "
                   "METRES to the one before are a close_vertices finding (default: not checked)")
    p.add_argument("--overshoot", type=metres, metavar="METRES", help=same or "a line that crosses another and "
                   "ends within METRES beyond it is an overshoot finding (default 5)")


def parser():
    p = argparse.ArgumentParser(prog="rillward", description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    chk = sub.add_parser("check", help="check a whole area, one run per 1 km tile, on Dask",
                         description="Plans the tiles of the CRS's 1 km grid that hold lines; each tile is one task "
                         "on a Dask cluster (a local one by default) that prepares its own lines by the area's rules, "
                         "runs the module and keeps its results in DIR/tiles/E_N/; the verdict and the findings are "
                         "drawn over the area's whole network, into DIR/network.gpkg and DIR/overview.png. A re-run "
                         "reuses every finished tile whose inputs and options are unchanged. Needs the 'gis' and "
                         "'report' extras.")
    # The options by what they concern, as the README's sections on check take them.
    given = chk.add_argument_group("the data")
    given.add_argument("--dem", required=True, nargs="+", metavar="RASTER",
                       help="rasters: tiles as delivered, a mosaic, a VRT")
    given.add_argument("--lines", required=True, metavar="VECTOR", help="line features (GeoPackage, Shapefile, ...)")
    given.add_argument("--out", required=True, metavar="DIR", help="folder of the check (created)")
    given.add_argument("--layer", metavar="NAME", help="layer of VECTOR (default: its only layer, or its only line "
                       "layer)")
    given.add_argument("--network-field", metavar="NAME", help="whole-number field that gives the network number "
                       "(default: the feature's index)")
    raster_options(given)
    given.add_argument("--fill-nodata", action="store_true", help="fill cells without data from the cells around "
                       "them")
    joins = chk.add_argument_group("the lines' joins")
    snap_options(joins)
    joins.add_argument("--no-split", dest="split", action="store_false", help="keep features whole where another "
                       "line ends on them")
    checks = chk.add_argument_group("the network checks")
    network_check_options(checks)
    checks.add_argument("--storage-mm", type=float, default=STORAGE_MM, metavar="MM",
                        help=f"a closed depression of the DEM ends a part of the network only where it holds this "
                        f"much runoff from its catchment (default {STORAGE_MM:g}: a heavy storm's runoff, which a "
                        f"kettle or pond holds and a pit on a channel does not); else it fills and spills")
    roles = chk.add_argument_group("feature types and waterbodies")
    roles.add_argument("--type-field", metavar="NAME", help="the field of the lines' types (FType, FCode or names "
                       "such as StreamRiver, CanalDitch, Connector, Pipeline, ArtificialPath, Coastline): canals, "
                       "connectors, pipelines, artificial paths and coastlines are checked by their own rules")
    roles.add_argument("--type-map", metavar="VALUE:ROLE,...", help="map more values of --type-field to roles "
                       "(stream, canal, connector, pipeline, artificial_path, coastline, drainageway), over the "
                       "defaults; a value none maps is a stream")
    roles.add_argument("--waterbodies", metavar="FILE", help="lakes and ponds as polygons: the lines inside are "
                       "artificial paths, and water that stays in one is no finding")
    given_options(chk.add_argument_group("what you know (held in the verdict)"))
    copy = chk.add_argument_group("the corrected copy and the lines' Z")
    copy.add_argument("--corrected", metavar="FILE", help="also write the line features as they came (same layer, "
                      "fields and feature ids; the driver by the extension: .gpkg, .shp, .geojson), reversed where "
                      "the verdict is sure, with rw_status and rw_findings (and rw_role, the line's role, with "
                      "--type-field or --waterbodies)")
    z_options(copy)
    review = chk.add_argument_group("the review")
    review.add_argument("--accept", metavar="FILE", help="places (points, lines or polygons: culverts, roads, dams; "
                        "any GDAL vector source, every layer with geometry) within 5 m of which the findings they "
                        "explain start accepted")
    review.add_argument("--accept-layer", metavar="NAME", help="the one layer of --accept to read")
    review.add_argument("--accept-kinds", metavar="KIND,...", help="the kinds of findings the places accept (default: "
                        "climb,conflict,embankment,crossing; never flip)")
    cluster = chk.add_argument_group("the cluster, re-runs and results")
    cluster.add_argument("--workers", type=at_least_one("worker processes"), metavar="N",
                         help="worker processes of the local cluster (default: the cores)")
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler to use (tcp://host:8786) instead "
                         "of a local cluster; its workers must see the same files")
    cluster.add_argument("--no-worker-timeout", type=float, default=60.0, metavar="SECONDS", help="end the check "
                         "when the cluster has had no worker for SECONDS (default 60)")
    cluster.add_argument("--connect-timeout", type=float, default=20.0, metavar="SECONDS", help="give up on "
                         "--scheduler when it has not answered within SECONDS (default 20)")
    cluster.add_argument("--dashboard", action="store_true", help="serve the local cluster's dashboard on 127.0.0.1")
    cluster.add_argument("--force", action="store_true", help="run every tile again, even when nothing has changed")
    cluster.add_argument("--verify", action="store_true", help="compare the inputs' contents, not only their sizes "
                         "and times: every tile reads its rasters and features, and is reused only when they are as "
                         "before")
    cluster.add_argument("--layout", choices=["single", "blocks"], help="single: one DIR/network.gpkg; blocks: one "
                         "GeoPackage per block of 10 x 10 tiles in DIR/network/blocks/, written by the workers, with "
                         "a VRT per layer over them (DIR/network/LAYER.vrt) and DIR/overview.tif (default: single up "
                         "to 1,000 tiles, blocks beyond)")
    cluster.add_argument("--keep-inputs", action="store_true", help="keep each tile's input files in its folder, a "
                         "complete run for rillward run and report (about 30 MB a tile)")

    prep = sub.add_parser("prepare", help="write the two input files of a run from a raster and line features",
                          description="Writes DIR/DEMxyz.txt (the tile's 1000 x 1000 cells of 1 m from the raster, "
                          "resampled bilinearly when its cells are not that grid) and DIR/RawSDPs.txt (one polyline "
                          "per line feature or part of one). Needs the 'gis' extra.")
    prep.add_argument("--dem", required=True, metavar="RASTER", help="a raster that GDAL reads (GeoTIFF, ...)")
    prep.add_argument("--lines", required=True, metavar="VECTOR", help="line features (GeoPackage, Shapefile, GeoJSON, ...)")
    prep.add_argument("--out", required=True, metavar="DIR", help="folder for the two files (created)")
    prep.add_argument("--network-field", metavar="NAME", help="whole-number field that gives the network number "
                      "(default: the feature's index)")
    prep.add_argument("--layer", metavar="NAME", help="layer of VECTOR (default: its only layer, or its only "
                      "line layer)")
    prep.add_argument("--clip", action="store_true", help="cut the lines at the tile's edges instead of refusing "
                      "vertices outside it")
    prep.add_argument("--tile", type=tile_corner, metavar="EASTING,NORTHING", help="north-west corner of the 1 km square, in metres "
                      "(default: the square of the 1 km grid that holds every vertex)")
    snap_options(prep)
    prep.add_argument("--no-split", dest="split", action="store_false", help="keep features whole where another "
                      "line ends on them")
    prep.add_argument("--fill-nodata", action="store_true", help="fill cells without data from the cells around them")
    raster_options(prep)
    network_check_options(prep)

    run = sub.add_parser("run", help="run the check on the two input files",
                         description="Runs the module with its five output files, console.txt (its console lines, "
                         "also shown as they come) and run.json in DIR. The exit status is the run's status.")
    run.add_argument("--dem", required=True, metavar="FILE", help="the LiDAR DEM points file (DEMxyz.txt)")
    run.add_argument("--sdps", required=True, metavar="FILE", help="the raw SDP vertices file (RawSDPs.txt)")
    run.add_argument("--out", required=True, metavar="DIR", help="folder for the outputs (created)")

    rep = sub.add_parser("report", help="the oriented network as a GeoPackage, and a map of a complete run",
                         description="Reads a complete run from DIR and writes DIR/report.gpkg (layers polylines, "
                         "features, nodes, mismatches, in the CRS of the inputs, geometry in flow direction) and a "
                         "PNG map. Needs the 'report' extra.")
    rep.add_argument("folder", metavar="DIR", help="a folder written by rillward run")
    rep.add_argument("--png", metavar="FILE", help="the map (default DIR/report.png)")
    rep.add_argument("--geojson", metavar="FILE", help="also write the polylines layer as GeoJSON to FILE")
    rep.add_argument("--corrected", metavar="FILE", help="also write the run's line features as they came, "
                     "reversed where the verdict is sure, with rw_status and rw_findings (as for check)")
    copy_options(rep)
    given_options(rep)

    qa = sub.add_parser("report-qa", help="the QA report of a check: DIR/qa.html and DIR/findings.csv",
                        description="Writes DIR/qa.html, one page that opens offline in a browser (the inputs and the "
                        "options used, the verdict's shares, counts and rates per check with their review state, the "
                        "overview and a map per kind of finding, a stratified random sample of features for visual "
                        "review, who reviewed what and when), and DIR/findings.csv (every finding with its position), "
                        "from the folder of rillward check. Needs the 'report' extra.")
    qa.add_argument("folder", metavar="DIR", help="a folder written by rillward check")
    qa.add_argument("--sample-seed", type=int, default=0, metavar="N", help="the seed of the sample for visual "
                    "review (default 0: the same data give the same sample)")
    qa.add_argument("--sample-size", type=at_least_one("features in the sample"), metavar="N", help="features in the "
                    "sample (default 50; at least one per stratum whatever N)")

    qg = sub.add_parser("qgis", help="install the QGIS plugin: rillward check in the Processing Toolbox",
                        description="install: copies the QGIS plugin Rillward (a Processing provider whose algorithm "
                        "runs this rillward command) into a QGIS profile's plugins folder, replacing an earlier copy.")
    qg.add_argument("action", choices=["install"], help="install the plugin")
    where = qg.add_mutually_exclusive_group()
    where.add_argument("--profile", metavar="NAME", help="the QGIS profile (default: QGIS's default profile)")
    where.add_argument("--path", metavar="DIR", help="a plugins folder instead of a profile's (one on QGIS_PLUGINPATH)")

    demo = sub.add_parser("demo", help="generate a demo tile, run it and write its report",
                          description="Writes a generated tile into DIR, runs it there and writes its report. "
                          "Needs the 'report' extra.")
    demo.add_argument("--out", default="demo", metavar="DIR", help="folder (default ./demo)")
    demo.add_argument("--area", action="store_true", help="a generated area of 2 x 2 km, checked on a local cluster")
    return p


def on_signal(signum, frame):
    SIGNALLED.append(signum)
    raise KeyboardInterrupt() if signum == signal.SIGINT else Terminated()


def dispatch(args):
    if args.command == "prepare":
        from .commands.prepare import prepare
        return prepare(args.dem, args.lines, args.out, args.network_field, args.layer, args.clip, args.tile,
                       args.snap, args.split, args.fill_nodata, args.band, args.nodata, args.min_link,
                       args.min_vertex_gap, args.overshoot, args.z_unit)
    if args.command == "run":
        from .commands.run import run
        return run(args.dem, args.sdps, args.out)
    if args.command == "report":
        from .commands.report import report
        return report(args.folder, args.png, args.geojson, args.corrected,
                      {k: getattr(args, k) for k in ("direction_field", "direction_values", "outlets", "sinks")},
                      args.z, args.swap_fields, args.culverts)
    if args.command == "check":
        from .commands.check import check
        return check(args.dem, args.lines, args.out, snap=args.snap, split=args.split, fill_nodata=args.fill_nodata,
                     network_field=args.network_field, layer=args.layer, workers=args.workers,
                     scheduler=args.scheduler, dashboard=args.dashboard, force=args.force,
                     keep_inputs=args.keep_inputs, band=args.band, nodata=args.nodata, z_unit=args.z_unit,
                     no_worker_timeout=args.no_worker_timeout, connect_timeout=args.connect_timeout,
                     verify=args.verify, corrected=args.corrected, accept=args.accept, accept_layer=args.accept_layer,
                     accept_kinds=args.accept_kinds, layout=args.layout, storage_mm=args.storage_mm,
                     min_link=args.min_link, min_vertex_gap=args.min_vertex_gap, overshoot=args.overshoot,
                     type_field=args.type_field, type_map=args.type_map, waterbodies=args.waterbodies,
                     z_tolerance=args.z_tolerance, z=args.z, swap_fields=args.swap_fields, culverts=args.culverts,
                     direction_field=args.direction_field, direction_values=args.direction_values,
                     outlets=args.outlets, sinks=args.sinks)
    if args.command == "report-qa":
        from .commands.report_qa import report_qa
        return report_qa(args.folder, args.sample_seed, args.sample_size)
    if args.command == "qgis":
        from .commands.qgis import qgis
        return qgis(args.action, args.profile, args.path)
    from .commands.demo import demo, demo_area
    return demo_area(os.path.abspath(args.out)) if args.area else demo(os.path.abspath(args.out))


def main(argv=None):
    p = parser()
    for sp in p._subparsers._group_actions[0].choices.values():
        sp.add_argument("--debug", action="store_true", help="show the traceback of an unexpected error")
    # A name's bytes that are not UTF-8 show as \xNN in messages, as the shell would take them back.
    codecs.register_error("rillward-bytes", lambda e: ("".join(f"\\x{ord(c) - 0xDC00:02x}" if 0xDC80 <= ord(c) < 0xDD00
                                                               else f"\\u{ord(c):04x}" for c in e.object[e.start:e.end]),
                                                       e.end))
    sys.stderr.reconfigure(errors="rillward-bytes")
    args = p.parse_args(argv)
    if args.command == "report":
        outputs = [os.path.join(args.folder, "report.gpkg"), args.png or os.path.join(args.folder, "report.png")]
        outputs += [args.geojson] if args.geojson else []
        outputs += [args.corrected] if args.corrected else []
        if len({os.path.realpath(path) for path in outputs}) < len(outputs):
            p._subparsers._group_actions[0].choices[args.command].error(
                f"the report's files must be different files: {', '.join(outputs)} (--png, --geojson, --corrected)")
    if getattr(args, "snap", None) is not None and args.snap > args.snap_max:
        p._subparsers._group_actions[0].choices[args.command].error(
            f"argument --snap: {args.snap:g} m is more than --snap-max {args.snap_max:g} m: ends that far apart are "
            f"rarely one junction (a slip of unit?); give --snap-max {args.snap:g} as well to join them")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    # A signal's exception raised in a finaliser is lost there ("Exception ignored"); SIGNALLED has it.
    shown = sys.unraisablehook
    sys.unraisablehook = lambda u: None if isinstance(u.exc_value, (KeyboardInterrupt, Terminated)) else shown(u)
    # Library warnings are the tool's to word; the ones that matter become its own messages.
    warnings.simplefilter("ignore")
    for name in ("rasterio", "pyogrio", "fiona", "matplotlib", "distributed", "tornado", "asyncio"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    try:
        try:
            return dispatch(args)
        except ModuleNotFoundError as e:
            name = (e.name or "").split(".")[0]
            if name not in EXTRA_MODULES:
                raise
            need("gis" if args.command == "prepare" else "report", name)  # says which extra to install
            raise
    except CliError as e:
        print(f"rillward {args.command}: error: {e}", file=sys.stderr)
        return 2 if isinstance(e, UsageError) else 1
    except (KeyboardInterrupt, Terminated):
        print(f"rillward {args.command}: interrupted; what was complete before is kept", file=sys.stderr)
        return 1
    except Exception as e:
        if SIGNALLED and not args.debug:  # the signal's exception, worded by a library as another
            print(f"rillward {args.command}: interrupted; what was complete before is kept", file=sys.stderr)
            return 1
        if args.debug:
            traceback.print_exc()
        else:
            print(f"rillward {args.command}: unexpected error: {type(e).__name__}: {e} (give --debug to see where)",
                  file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
