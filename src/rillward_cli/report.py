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
from .flow import KINDS, directions, flow_order, nodes, run_roots

NAN_WARNING = "WARNING: the run's threshold is not a number, so it oriented no line (line ends on nodata)"


def picture_bytes(record, net, stats, dirs, node_table, mismatch_nodes, order, owner, warning):
    """What the map needs, as one .npz in memory (arrays only, no pickles)."""
    meta = {"record": {k: record[k] for k in ("folder", "polylines", "vertices", "threshold", "mean", "mismatch_rows",
                                              "wall_seconds")},
            "west": net.west, "north": net.north, "warning": warning}
    buffer = io.BytesIO()
    np.savez(buffer, meta=np.frombuffer(json.dumps(meta).encode(), np.uint8), xy=net.xy, first=net.first,
             grid=net.grid, stats=stats, against=dirs.against, along=dirs.along, flat=dirs.flat,
             node_xy=node_table.xy, node_kind=node_table.kind, mismatch_nodes=mismatch_nodes, order=order, owner=owner)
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
        nodes_ = types.SimpleNamespace(xy=a["node_xy"], kind=a["node_kind"])
        report_map.draw(png, meta["record"], net, a["stats"], dirs, nodes_, a["mismatch_nodes"], a["order"],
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


def report_run(record, folder, png, geojson_path, feed, drawn):
    gpkg = os.path.join(folder, "report.gpkg")
    net = run_data.load_network(record)
    stats, mismatches = run_data.read_queue(os.path.join(folder, "QueuedEdit.txt"), record["polylines"])
    differences = run_data.endpoint_differences(net)
    threshold = run_data.run_threshold(differences, record["threshold"])
    record["threshold"] = threshold
    record["mismatch_rows"] = len(mismatches["down"])
    dirs = directions(differences, threshold)
    node_table = nodes(net, dirs, mismatches["down"])
    roots = run_roots(net, dirs)
    order, owner = flow_order(net, dirs)
    mismatch_nodes = node_table.xy[node_table.mismatch_rows > 0]
    warning = NAN_WARNING if not math.isfinite(threshold) else None

    from . import report_layers

    feed(picture_bytes(record, net, stats, dirs, node_table, mismatch_nodes, order, owner, warning))
    try:
        report_layers.write_report(gpkg, net, stats, dirs, mismatches, node_table, roots)
        if geojson_path:
            report_layers.write_geojson(geojson_path, net, stats, dirs, mismatches)
    except OSError as e:
        raise CliError(f"cannot write the report into {folder}: {e.strerror or e}") from None
    drawn()
    try:
        os.replace(png + ".part.png", png)
    except OSError as e:
        raise CliError(f"cannot write the map {png}: {e.strerror}") from None

    counts = {k: int((node_table.kind == i).sum()) for i, k in enumerate(KINDS)}
    from .report_map import summary_lines

    for line in summary_lines(record, dirs, counts, warning):
        print(f"rillward report: {line}", file=sys.stderr)
    wrote = [gpkg, png] + ([geojson_path] if geojson_path else [])
    print(f"rillward report: wrote {', '.join(wrote)}", file=sys.stderr)
    return 0
