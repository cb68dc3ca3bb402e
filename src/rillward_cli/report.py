"""rillward report: a complete run's oriented network as DIR/report.gpkg (layers polylines,
features, nodes, mismatches) in the real coordinates and CRS of the inputs, a map, and a
summary on the console. The map is drawn in a second process while the layers are written."""

import io
import json
import math
import os
import sys
import types

import numpy as np

from . import run_data, run_folder
from .errors import CliError, have
from .flow import Directions, directions, flow_order, nodes, run_roots

NAN_WARNING = ("WARNING: the run's threshold is not a number (line ends on nodata), so its own rule oriented no "
               "line; the verdict comes from the network and the lines' profiles")


def picture_bytes(record, net, stats, dirs, found, mismatch_nodes, order, owner, warning):
    """What the map needs, as one .npz in memory (arrays only, no pickles)."""
    meta = {"record": {k: record[k] for k in ("folder", "polylines", "vertices", "threshold", "mean", "mismatch_rows",
                                              "wall_seconds")},
            "west": net.west, "north": net.north, "warning": warning}
    buffer = io.BytesIO()
    np.savez(buffer, meta=np.frombuffer(json.dumps(meta).encode(), np.uint8), xy=net.xy, first=net.first,
             grid=net.grid, stats=stats, against=dirs.against, along=dirs.along, flat=dirs.flat,
             finding_xy=np.column_stack([found["x"], found["y"]]), finding_kind=found["kind"].astype(str),
             mismatch_nodes=mismatch_nodes, order=order, owner=owner)
    return buffer.getvalue()


def draw_picture(data, png):
    from . import report_map
    from .flow import Directions

    with np.load(io.BytesIO(data), allow_pickle=False) as a:
        meta = json.loads(a["meta"].tobytes())
        net = types.SimpleNamespace(xy=a["xy"], first=a["first"], grid=a["grid"], west=meta["west"],
                                    north=meta["north"])
        net.last = np.r_[net.first[1:] - 1, len(net.xy) - 1]
        dirs = Directions(a["against"], a["along"], a["flat"])
        found = types.SimpleNamespace(xy=a["finding_xy"], kind=a["finding_kind"])
        report_map.draw(png, meta["record"], net, a["stats"], dirs, found, a["mismatch_nodes"], a["order"],
                        a["owner"], meta["warning"])


def report(folder, png=None, geojson_path=None):
    record = run_folder.load_run(folder)
    have("report", "matplotlib", "pyogrio", "shapely")
    png = png or os.path.join(folder, "report.png")
    from . import background, report_map

    # The map's process starts now: it imports matplotlib while this one reads the run.
    feed, drawn = background.start_fed(report_map.preload, lambda data: draw_picture(data, png + ".part.png"),
                                       "drawing the map")
    try:
        return report_run(record, folder, png, geojson_path, feed, drawn)
    finally:
        background.stop_all()


def feature_middles(source, net):
    """A function that gives the middle points of feature rows, from the source features (or the
    polylines of a run on hand-made inputs)."""
    import shapely

    def middle(rows):
        if source is not None:
            geoms = shapely.from_wkb(source[1][rows], on_invalid="ignore")
        else:
            owner = np.repeat(np.arange(len(net.first)), net.last - net.first + 1)
            geoms = shapely.linestrings(net.xy, indices=owner)[rows]
        return shapely.get_coordinates(shapely.line_interpolate_point(geoms, 0.5, normalized=True)).reshape(-1, 2)
    return middle


def no_crossings(net):
    """A tile's run alone: its cut ends meet nothing beyond its edges."""
    return np.full((len(net.first), 2, 2), np.nan)


def analysed(net, dirs, snap, checks=None):
    """The verdict, the features' verdicts and the findings of one tile's run; CHECKS: its
    geometry checks where they were made beside other work."""
    from . import flow_analysis, report_layers

    table = flow_analysis.tile_table(net.xy, net.mxy, net.first, net.grid, net.west, net.north, net.cut,
                                     no_crossings(net), dirs.along, dirs.decided, checks=checks)
    source = report_layers.read_source(net.features) if net.features is not None else None
    if source is not None:
        feature, features = net.feature, len(source[1])
    else:
        feature, features = np.arange(len(net.first)), len(net.first)
    verdict, feature_verdict, found = flow_analysis.analyse(table, net.source_fid, net.part, feature, features,
                                                            feature_middles(source, net), snap, net.dropped)
    return table, source, verdict, feature_verdict, found


def report_run(record, folder, png, geojson_path, feed, drawn):
    from concurrent.futures import ThreadPoolExecutor

    from . import flow_analysis

    gpkg = os.path.join(folder, "report.gpkg")
    net = run_data.load_network(record)
    # The geometry checks need only the lines: they run while the run's rows are read.
    pool = ThreadPoolExecutor(1)
    checks = pool.submit(flow_analysis.geometry_checks, net.xy, net.first, net.cut, no_crossings(net))
    pool.shutdown(wait=False)
    stats, mismatches = run_data.read_queue(os.path.join(folder, "QueuedEdit.txt"), record["polylines"])
    differences = run_data.endpoint_differences(net)
    threshold = run_data.run_threshold(differences, record["threshold"])
    record["threshold"] = threshold
    record["mismatch_rows"] = len(mismatches["down"])
    dirs = directions(differences, threshold)
    node_table = nodes(net, dirs, mismatches["down"])
    roots = run_roots(net, dirs)
    table, source, verdict, feature_verdict, found = analysed(net, dirs, run_data.snap_of(record), checks.result())
    flow_dirs = Directions(verdict.decided & ~verdict.forward, verdict.decided & verdict.forward, dirs.flat)
    order, owner = flow_order(net, flow_dirs)
    mismatch_nodes = node_table.xy[node_table.mismatch_rows > 0]
    warning = NAN_WARNING if not math.isfinite(threshold) else None

    from . import report_layers

    feed(picture_bytes(record, net, stats, flow_dirs, found, mismatch_nodes, order, owner, warning))
    try:
        report_layers.write_report(gpkg, net, stats, dirs, flow_dirs, mismatches, node_table, roots, verdict, table,
                                   source, feature_verdict, found)
        if geojson_path:
            report_layers.write_geojson(geojson_path, net, stats, flow_dirs, mismatches,
                                        report_layers.evidence_fields(verdict, table, dirs))
    except OSError as e:
        raise CliError(f"cannot write the report into {folder}: {e.strerror or e}") from None
    drawn()
    try:
        os.replace(png + ".part.png", png)
    except OSError as e:
        raise CliError(f"cannot write the map {png}: {e.strerror}") from None

    from .report_map import summary_lines

    for line in summary_lines(record, dirs, flow_dirs, feature_verdict, found, warning):
        print(f"rillward report: {line}", file=sys.stderr)
    wrote = [gpkg, png] + ([geojson_path] if geojson_path else [])
    print(f"rillward report: wrote {', '.join(wrote)}", file=sys.stderr)
    return 0
