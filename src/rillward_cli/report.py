"""rillward report: a complete run's oriented network as DIR/report.gpkg (layers polylines,
features, nodes, mismatches) in the real coordinates and CRS of the inputs, a map, and a
summary on the console. The map is drawn in a second process while the layers are written."""

import math
import os
import sys

import numpy as np

from . import run_data, run_folder
from .errors import CliError, need
from .flow import KINDS, directions, flow_order, nodes, run_roots

NAN_WARNING = "WARNING: the run's threshold is not a number, so it oriented no line (line ends on nodata)"


def draw_aside(draw):
    """Runs draw() in a child process; returns a function that waits for it and says whether it
    went through."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            draw()
            code = 0
        except BaseException as e:  # the parent reports it
            try:
                sys.stderr.write(f"rillward report: error: cannot draw the map: {e}\n")
            except BaseException:
                pass
        finally:
            os._exit(code)

    def wait():
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status) == 0
    return wait


def report(folder, png=None, geojson_path=None):
    record = run_folder.load_run(folder)
    need("report", "numpy", "matplotlib", "pyogrio", "shapely")
    png = png or os.path.join(folder, "report.png")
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

    from . import report_layers, report_map

    def draw():
        report_map.draw(png + ".part.png", record, net, stats, dirs, node_table, mismatch_nodes, order, owner,
                        warning)

    waiting = draw_aside(draw)
    try:
        report_layers.write_report(gpkg, net, stats, dirs, mismatches, node_table, roots)
        if geojson_path:
            report_layers.write_geojson(geojson_path, net, stats, dirs, mismatches)
    except OSError as e:
        waiting()
        raise CliError(f"cannot write the report into {folder}: {e.strerror or e}") from None
    except BaseException:
        waiting()
        raise
    if not waiting():
        raise CliError(f"the map {png} could not be drawn")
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
