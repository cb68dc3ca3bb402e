"""rillward report: a complete run's oriented network as DIR/report.gpkg (layers polylines,
features, nodes, mismatches) in the real coordinates and CRS of the inputs, a map, and a
summary on the console. The map is drawn in a second process, forked once the run is read: it
sketches what needs no verdict while this one decides it, and is finished while the layers are
written."""

import contextlib
import math
import os
import sqlite3
import sys

import numpy as np

from .. import fs_paths
from ..analysis.findings import feature_counts
from ..analysis.flow_analysis import feature_middles, no_crossings
from ..analysis.run_rule import Directions, directions, flow_order, nodes, run_roots
from ..errors import CliError, UsageError, have, library_message
from ..run import folder as run_folder
from ..run import results as run_results

ALONE = ("the closed depressions are filled on the tile alone, without the {margin} m of DEM around it that a check "
         "reads: {why}; near the tile's sides its sinks and climbs may differ from a check's")
NAN_WARNING = ("WARNING: the run's threshold is not a number (line ends on nodata), so its own rule oriented no "
               "line; the verdict comes from the network and the lines' profiles")


def check_folder(folder):
    """report on the folder of an area check: where its results are."""
    from ..area.pipeline import NETWORK

    if (os.path.isfile(os.path.join(folder, NETWORK)) and os.path.isdir(os.path.join(folder, "tiles"))
            and not os.path.exists(os.path.join(folder, run_folder.RECORD))):
        tiles = sorted(os.listdir(os.path.join(folder, "tiles")))
        example = os.path.join(folder, "tiles", tiles[0] if tiles else "E_N")
        runs = os.path.exists(os.path.join(example, run_folder.RECORD))
        raise CliError(f"{folder} is the folder of an area check (rillward check): its layers are in "
                       f"{os.path.join(folder, NETWORK)} already; rillward report {example} reports one of its tiles"
                       + ("" if runs else " where the check was given --keep-inputs"))


def report_inputs(record, folder):
    """Every file the report reads: the run's record, console and outputs, its inputs and what
    prepare wrote beside them."""
    inputs = [("the run's record", os.path.join(folder, run_folder.RECORD)),
              ("the run's console", os.path.join(folder, record["console"]))]
    inputs += [("the run's output", os.path.join(folder, name)) for name in record["outputs"]]
    inputs += [("the run's DEM file", record["dem"]["path"]), ("the run's raw SDP file", record["sdps"]["path"])]
    beside = os.path.dirname(record["sdps"]["path"])
    from ..run.fill_margin import source_rasters

    inputs += [("the run's source raster", path) for path in source_rasters(beside) if not fs_paths.virtual(path)]
    inputs += [("the prepared set's file", os.path.join(beside, name))
               for name in ("tile.json", run_results.NETWORK_ARRAYS, run_results.FEATURES)]
    return inputs


def known_inputs(given, record):
    """What the user knows (GIVEN: direction_field, direction_values, outlets, sinks as given, or
    None), read before the report is written: the direction field's codes per source feature (from
    features.gpkg, which carries the source's fields), the outlets and sinks in the run's CRS."""
    if not given or not any(given.values()):
        return None
    from ..tile import given_places
    from ..tile.known_directions import counts_text, direction_codes, parse_direction_values, unreadable_text

    if given.get("direction_values") and not given.get("direction_field"):
        from ..errors import UsageError

        raise UsageError("--direction-values goes with --direction-field NAME")
    beside = os.path.dirname(record["sdps"]["path"])
    tile = run_results.read_tile_record(beside) or {}
    known = {"codes": None}
    field = given.get("direction_field")
    if field:
        names = parse_direction_values(given.get("direction_values"))
        path = os.path.join(beside, run_results.FEATURES)
        from ..gpkg import read_columns

        try:
            meta, _, _, data = read_columns(path, layer="features", read_geometry=False)
        except Exception as e:  # GDAL's errors, whatever the driver
            raise CliError(f"--direction-field {field}: cannot read the run's features {path} (written by rillward "
                           f"prepare): {library_message(e)}") from None
        fields = [str(n) for n in meta["fields"]]
        if field not in fields:
            raise CliError(f"--direction-field {field}: the run's features have no field {field} (their fields: "
                           f"{', '.join(fields) or 'none'})")
        values = np.asarray(data[fields.index(field)], dtype=object)
        known["codes"], unreadable = direction_codes(values, names)
        if unreadable.any():
            print(f"rillward report: warning: {unreadable_text(values, unreadable, field, names)}", file=sys.stderr)
        print(f"rillward report: {counts_text(known['codes'], field)}", file=sys.stderr)
    for name, polygons in (("outlets", False), ("sinks", True)):
        path = given.get(name)
        known[name] = given_places.read_places(path, f"--{name}", polygons, tile.get("crs")) if path else None
    return known


def report(folder, png=None, geojson_path=None, corrected=None, given=None, z="keep", swap=(), culverts=False):
    if not corrected and (z != "keep" or swap or culverts):
        named = "z" if z != "keep" else "swap-fields" if swap else "culverts"
        raise UsageError(f"--{named} goes with --corrected FILE")
    check_folder(folder)
    record = run_folder.load_run(folder)
    have("report", "matplotlib", "pyogrio", "shapely")
    known = known_inputs(given, record)
    png = png or os.path.join(folder, "report.png")
    outputs = [os.path.join(folder, "report.gpkg"), png] + ([geojson_path] if geojson_path else [])
    inputs = report_inputs(record, folder)
    plan = None
    if corrected:
        from ..output.corrected_copy import target_checks

        target_checks(corrected)
        tile = run_results.read_tile_record(os.path.dirname(record["sdps"]["path"]))
        if not tile or not tile.get("lines"):
            raise CliError(f"--corrected {corrected}: the run's inputs were not written by rillward prepare, so its "
                           f"line features are not known")
        inputs.append(("the line features", tile["lines"]))
        outputs.append(corrected)
        from ..output.corrected_copy import copy_plan

        # Refused before the report is written; a copy in 3D takes the run's own DEM (the prepared grid).
        plan = copy_plan(corrected, tile["lines"], tile.get("layer"), z=z, swap=swap, snap=run_results.snap_of(record),
                         culverts=culverts)
    fs_paths.never_over_inputs(inputs, outputs)
    from .. import background

    try:
        with contextlib.ExitStack() as names:
            return report_run(record, folder, png, geojson_path, names, corrected, known, plan)
    finally:
        background.stop_all()


def analysed(net, dirs, snap, checks=None, known=None, around=None):
    """The verdict, the features' verdicts and the findings of one tile's run; CHECKS: its
    geometry checks (or their future) where they are made beside other work; KNOWN: what the user
    knows (known_inputs); AROUND: the DEM around the tile for the closed depressions' fill and the
    --storage-mm of the check that kept the run (around_tile), else the tile alone."""
    from ..analysis import flow_analysis
    from ..analysis.depressions import STORAGE_MM
    from ..analysis.embankments import tile_bands

    window, pad, storage_mm = around if around is not None else (None, 0, STORAGE_MM)
    table = flow_analysis.tile_table(net.xy, net.mxy, net.first, net.grid, net.west, net.north, net.cut,
                                     no_crossings(net), dirs.along, dirs.decided, checks=checks, covered=net.covered,
                                     storage_mm=storage_mm, window=window, pad=pad)
    source = run_results.read_source(net.features) if net.features is not None else None
    if source is not None:
        feature, features = net.feature, len(source[1])
        import shapely

        from ..analysis.z_checks import z_fields
        table.update(z_fields(shapely.from_wkb(source[1], on_invalid="ignore"), net.xy, net.first, feature, net.grid,
                              net.west, net.north, cut=net.cut, snap=snap))
    else:
        feature, features = np.arange(len(net.first)), len(net.first)
    if known is not None:  # what the user knows: analysis/known_verdict
        from ..tile.given_places import end_places

        if known["codes"] is not None:
            table["known"] = known["codes"][feature]
        if known["outlets"] is not None or known["sinks"] is not None:
            table["end_given"] = end_places(table["end_xy"], known["outlets"], known["sinks"])
    bands = tile_bands(table, net.grid, net.west, net.north, net.source_fid)
    verdict, feature_verdict, found = flow_analysis.analyse(table, net.source_fid, net.part, feature, features,
                                                            feature_middles(source, net), snap, net.dropped, [bands],
                                                            net.joins, net.checks)
    return table, source, verdict, feature_verdict, found


def around_tile(record, net):
    """(window, pad, storage_mm) for analysed(), and the console's line where the margin is not read
    (None where it is): the closed depressions filled with the margin a check reads (run/fill_margin)."""
    from ..analysis.depressions import MARGIN, STORAGE_MM
    from ..run.fill_margin import margin_window

    folder = os.path.dirname(record["sdps"]["path"])
    window, pad, why = margin_window(folder, net.grid, net.west, net.north, MARGIN)
    options = (run_results.read_tile_record(folder) or {}).get("options") or {}
    return (window, pad, float(options.get("storage_mm") or STORAGE_MM)), why and ALONE.format(margin=MARGIN, why=why)


def corrected_copy(path, record, source, feature_verdict, found, status, net, plan=None, cut=None):
    """The corrected copy of the run's own line features: every one of them, reversed where the
    run's verdict is sure; in 3D or cut at its culverts (PLAN) from the run's DEM at the features'
    vertices, sampled as a check's tile samples it. CUT gets the culverts' table."""
    from ..area.tasks.tile_z import dem_samples
    from ..output.corrected_copy import write_corrected

    tile = run_results.read_tile_record(os.path.dirname(record["sdps"]["path"]))
    names, wkb, data, _ = source
    fids = np.asarray(data[names.index("source_fid")], np.int64)
    samples = None
    if plan is not None and (plan.z != "keep" or plan.culverts):
        import shapely

        spec = {"west": net.west, "north": net.north, "options": {"z_samples": True}}
        samples = lambda: dem_samples(spec, shapely.from_wkb(wkb, on_invalid="ignore"), fids, net.grid)  # noqa: E731
    return write_corrected(path, tile["lines"], tile.get("layer"), fids, feature_verdict[0], found, status, plan,
                           samples=samples, culverts=cut)


def last_findings(gpkg):
    """The findings layer of the last report, as its user left it (None without one)."""
    from ..output import review_status

    if not os.path.exists(gpkg):
        return None
    with fs_paths.for_gdal(gpkg) as name:
        return review_status.old_findings(name)


def report_run(record, folder, png, geojson_path, names, corrected=None, known=None, plan=None):
    from concurrent.futures import ThreadPoolExecutor

    from .. import background
    from ..analysis import flow_analysis
    from ..output import report_map

    gpkg = os.path.join(folder, "report.gpkg")
    net = run_results.load_network(record)
    if net.features is not None:  # read by GDAL, whatever bytes its path holds
        net.features = names.enter_context(fs_paths.for_gdal(net.features))
    stats, mismatches = run_results.read_queue(os.path.join(folder, "QueuedEdit.txt"), record["polylines"])
    differences = run_results.endpoint_differences(net)
    threshold = run_results.run_threshold(differences, record["threshold"])
    record["threshold"] = threshold
    record["mismatch_rows"] = len(mismatches["down"])
    warning = NAN_WARNING if not math.isfinite(threshold) else None
    # The map's process starts now, before any thread of this one: it has the run's lines, grid and
    # figures, and sketches the map while this one decides the verdict.
    feed, drawn = background.start_fed(*report_map.drawer(record, net, stats, png + ".part.png", warning),
                                       "drawing the map")
    # The geometry checks need only the lines, the review of the last report only its findings:
    # they are made beside the verdict's other work.
    pool = ThreadPoolExecutor(2)
    checks = pool.submit(flow_analysis.geometry_checks, net.xy, net.first, net.cut, no_crossings(net), 2)
    old = pool.submit(last_findings, gpkg)
    pool.shutdown(wait=False)
    dirs = directions(differences, threshold)
    node_table = nodes(net, dirs, mismatches["down"])
    roots = run_roots(net, dirs)
    around, alone = around_tile(record, net)
    table, source, verdict, feature_verdict, found = analysed(net, dirs, run_results.snap_of(record), checks, known,
                                                              around)
    flow_dirs = Directions(verdict.decided & ~verdict.forward, verdict.decided & verdict.forward, dirs.flat)
    order, owner = flow_order(net, flow_dirs)
    mismatch_nodes = node_table.xy[node_table.mismatch_rows > 0]

    from pyogrio.errors import DataLayerError, DataSourceError

    from ..output import report_layers

    from ..output import review_status

    feed(report_map.verdict_bytes(flow_dirs, found, mismatch_nodes, order, owner, feature_counts(feature_verdict)))
    written = []
    try:
        reviewed, review = review_status.reviewed_table(found, np.full(len(found["kind"]), "", dtype=object),
                                                        old.result())
        status = review["status"]
        with fs_paths.for_gdal(gpkg, writing=True) as name:
            report_layers.write_report(name, net, stats, dirs, flow_dirs, mismatches, node_table, roots, verdict,
                                       table, source, feature_verdict, reviewed)
        written.append(gpkg)
        copied, cut = None, [] if plan is not None and plan.culverts else None
        if corrected:
            copied = corrected_copy(corrected, record, source, feature_verdict, found, status, net, plan, cut)
        if cut:
            from ..output.culverts import write_culverts

            with fs_paths.for_gdal(gpkg) as name:
                write_culverts(name, cut[-1]["table"], net.crs)
        if geojson_path:
            with fs_paths.for_gdal(geojson_path, writing=True) as name:
                report_layers.write_geojson(name, net, stats, flow_dirs, mismatches,
                                            report_layers.evidence_fields(verdict, table, dirs))
            written.append(geojson_path)
        drawn()
        os.replace(png + ".part.png", png)
    except (OSError, CliError, DataLayerError, DataSourceError, sqlite3.Error) as e:
        # A report is whole or absent: what was put in place goes, the temporary files too.
        for path in written + [gpkg[:-5] + ".part.gpkg", geojson_path and geojson_path + ".part.geojson",
                               png + ".part.png"]:
            if path and os.path.exists(path):
                os.remove(path)
        if isinstance(e, CliError) and not fs_paths.little_room(folder):
            raise
        why = e.strerror if isinstance(e, OSError) and e.strerror else library_message(e)
        raise CliError(f"cannot write the report into {folder}: {fs_paths.full_or(folder, why)}; nothing of it is "
                       f"left there: free some space, or give another folder for --png and --geojson") from None

    from ..output.report_map import summary_lines
    from . import check

    for line in summary_lines(record, dirs, flow_dirs, feature_verdict, found, warning):
        print(f"rillward report: {line}", file=sys.stderr)
    for line in review_status.said(review):
        print(f"rillward report: {line}", file=sys.stderr)
    if alone:
        print(f"rillward report: {alone}", file=sys.stderr)
    if copied is not None:
        print(f"rillward report: the corrected copy {corrected}: " + ", ".join(f"{n} {s}" for s, n in copied.items()) +
              " (its rw_status)" + check.Z_SAID.get(plan.z if plan is not None else "keep", ""), file=sys.stderr)
    if cut:
        from ..output.culverts import said as culverts_said

        print(f"rillward report: {culverts_said(cut[-1], gpkg)}", file=sys.stderr)
    wrote = [gpkg, png] + ([geojson_path] if geojson_path else []) + ([corrected] if corrected else [])
    print(f"rillward report: wrote {', '.join(wrote)}", file=sys.stderr)
    return 0
