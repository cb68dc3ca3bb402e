"""rillward check: an area of any size, one run per 1 km tile on Dask. The calling process plans
from bounds alone (which tiles hold lines, which features and rasters each one reads); each tile
is one task that reads its own features and DEM window, prepares its network by the area's rules,
runs the module on inputs in a temporary folder and keeps its results in DIR/tiles/E_N/. The
area step joins the tiles' compact graphs; workers write each tile's layers, which are copied into
DIR/network.gpkg; DIR/overview.png is drawn on a worker."""

import os
import sys
import time

import numpy as np

from . import area_plan, cluster, fs_paths
from .errors import CliError, have, library_message, need
from .line_features import choose_layer
from .prepare import reconcile_crs
from .raster_window import crs_name

NETWORK = "network.gpkg"
OVERVIEW = "overview.png"


def say(message):
    print(f"rillward check: {message}", file=sys.stderr, flush=True)


def area_crs(rasters, lines_crs, lines_path):
    known = [r for r in rasters if r.crs is not None]
    for r in known[1:]:
        if r.crs != known[0].crs:
            raise CliError(f"the rasters {known[0].path} and {r.path} are in different CRSs ({crs_name(known[0].crs)}, "
                           f"{crs_name(r.crs)}): reproject one into the other's")
    return reconcile_crs(known[0].crs if known else None, lines_crs, known[0].path if known else rasters[0].path,
                         lines_path)


def failed_result(tile, message):
    return {"tile": tile.name, "status": "failed", "message": message, "graph": None, "threshold": None,
            "mismatch_rows": None, "seconds": None, "reused": False}


def check(dems, lines_path, out, snap=None, split=True, fill_nodata=False, network_field=None, layer=None,
          workers=None, scheduler=None, dashboard=False, force=False, keep_inputs=False, band=None, nodata=None):
    started = time.perf_counter()
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"--out {out} is a file, not a folder")
    if snap is not None and not (snap > 0 and np.isfinite(snap)):
        raise CliError(f"--snap {snap}: give a distance in metres greater than 0")
    if workers is not None and workers < 1:
        raise CliError(f"--workers {workers}: give at least 1")
    have("gis", "rasterio", "pyogrio", "shapely", "dask", "distributed")
    missing = [p for p in dems if not os.path.exists(p)]
    if missing:
        raise CliError(f"the raster {missing[0]} does not exist")
    fs_paths.never_over_inputs([("the raster", p) for p in dems] + [("the line features", lines_path)],
                               [os.path.join(out, NETWORK), os.path.join(out, OVERVIEW)], [os.path.join(out, "tiles")])
    shown = {"dems": dems, "lines": lines_path, "out": out}
    with fs_paths.utf8_names(dems, lines_path, out, scheduler) as (dems, lines_path, out):
        # The cluster starts while the area is planned.
        cluster_ready = cluster.start_beside(workers, scheduler, dashboard)
        try:
            return planned_check(cluster_ready, started, dems, lines_path, out, snap, split, fill_nodata,
                                 network_field, layer, force, dashboard, keep_inputs, band, nodata, shown)
        finally:
            try:
                cluster.stop(*cluster_ready())
            except BaseException:
                pass


def read_lines_info(lines_path, layer, network_field):
    pyogrio = need("gis", "pyogrio")
    import warnings

    layer = choose_layer(lines_path, layer)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            info = pyogrio.read_info(lines_path, layer=layer)
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read the line features {lines_path}: {library_message(e)}") from None
    if network_field is not None and network_field not in list(info["fields"]):
        raise CliError(f"{lines_path} has no field {network_field} (its fields: {', '.join(info['fields']) or 'none'})")
    return layer, info["crs"]


def planned_check(cluster_ready, started, dems, lines_path, out, snap, split, fill_nodata, network_field, layer,
                  force, dashboard, keep_inputs, band, nodata, shown):
    layer, lines_crs = read_lines_info(lines_path, layer, network_field)
    rasters = area_plan.read_rasters(dems, band)
    crs = area_crs(rasters, lines_crs, lines_path)
    fids, bounds = area_plan.read_line_bounds(lines_path, layer)
    if not np.isfinite(bounds).all(axis=1).any():
        raise CliError(f"the layer {layer} of {lines_path} holds no line features with two distinct vertices")
    tiles = area_plan.plan_tiles(fids, bounds, rasters, snap)
    prepared = time.perf_counter() - started
    say(f"{len(tiles)} tiles may hold lines; planned in {prepared:.1f} s")
    os.makedirs(os.path.join(out, "tiles"), exist_ok=True)
    options = {"snap": snap, "split": bool(split), "fill_nodata": bool(fill_nodata), "network_field": network_field,
               "layer": layer, "keep_inputs": bool(keep_inputs), "band": band, "nodata": nodata}
    crs_text = crs.to_wkt() if crs is not None else None
    lines_abs = os.path.abspath(lines_path)

    rules = area_plan.edge_rules(bounds, tiles)

    def folder_of(t):
        return os.path.abspath(os.path.join(out, "tiles", t.name))

    def spec_of(t):
        return {"name": t.name, "west": t.west, "north": t.north, "folder": folder_of(t), "dems": t.rasters,
                "lines": lines_abs, "layer": layer, "fids": t.fids, "rows": t.rows, "network_field": network_field,
                "snap": snap, "split": bool(split), "fill_nodata": fill_nodata, "force": force,
                "keep_inputs": bool(keep_inputs), "options": options, "crs": crs_text,
                "owns": rules[t.name][0], "open_sides": rules[t.name][1], "band": band, "nodata": nodata}
    results = {}
    timing = {"prepared": prepared}
    waiting = time.perf_counter()
    client, _ = cluster_ready()
    timing["cluster"] = time.perf_counter() - waiting  # what the start took beyond the planning
    interrupted = run_tasks(client, tiles, results, spec_of, dashboard, timing)
    layers_start = time.perf_counter()
    task_time = sum(r["seconds"] or 0.0 for r in results.values() if not r.get("reused"))
    if interrupted:
        return 1
    # Squares whose box touched the lines but not the lines themselves are no tiles.
    tiles = [t for t in tiles if results.get(t.name, {}).get("status") != "empty"]
    repeated(results)
    g = area_layers_and_map(client, tiles, results, fids, crs_text, lines_abs, layer, folder_of, out, snap, timing,
                            [os.path.abspath(d) for d in dems])
    timing["layers"] = time.perf_counter() - layers_start
    return summary(tiles, results, g, shown["out"], started, timing, task_time, interrupted)


def repeated(results):
    """The duplicated lines the tiles dropped, said once for the area (a line seen by two tiles is
    one line)."""
    from .prepare import SHOWN

    pairs = sorted({(int(a), int(b)) for r in results.values() for a, b in r.get("repeated") or []})
    if pairs:
        named = ", ".join(f"{a} (as {b})" for a, b in pairs[:SHOWN])
        say(f"warning: dropped {len(pairs)} lines that repeat an earlier one vertex for vertex (in the same or the "
            f"reverse order), of features {named}{' ...' if len(pairs) > SHOWN else ''}; only the first of each is "
            f"checked")


def area_layers_and_map(client, tiles, results, fids, crs, lines, layer, folder_of, out, snap, timing, dems=()):
    """The area step on the tiles' compact graphs (nodes, parts, the verdict and findings over the
    whole network), the tiles' layers written by the workers and copied into network.gpkg, the
    overview drawn on a worker (over a hillshade of DEMS)."""
    from distributed import wait

    from . import area_layers as al
    from .area_map import draw_overview

    analysis_start = time.perf_counter()
    g = al.area_step(tiles, results, fids, lines, layer, snap)
    timing["verdict"] = time.perf_counter() - analysis_start
    specs = al.layer_specs(tiles, results, g, folder_of, crs, lines, layer)
    xs = [t.west for t in tiles] or [0.0]
    ys = [t.north for t in tiles] or [0.0]
    pixel = max(max(xs) - min(xs) + 1000.0, max(ys) - min(ys) + 1000.0) / 1200.0
    for spec in specs:
        spec["pixel"] = pixel
    written = client.map(al.write_tile_layers, specs, key=[f"rillward-layers-{s['name']}-{time.time_ns()}"
                                                            for s in specs], pure=False)
    wait(written)
    drawn = [w.result() for w in written]
    picture = al.area_picture(tiles, results, drawn, g, len(fids))
    overview = client.submit(draw_overview, os.path.abspath(os.path.join(out, OVERVIEW)), picture, list(dems),
                             pure=False)
    parts = [os.path.join(s["folder"], al.LAYERS) for s in specs]
    try:
        al.assemble(os.path.join(out, NETWORK), parts, tiles, results, crs, lines, layer, g)
    except OSError as e:
        raise CliError(f"cannot write {os.path.join(out, NETWORK)}: {e.strerror or e}") from None
    overview.result()
    return g


def run_tasks(client, tiles, results, spec_of, dashboard, timing):
    """The tiles' tasks on the cluster, results as they come; True when interrupted."""
    timing["tasks"] = 0.0
    if not tiles:
        return False
    from distributed import as_completed

    from .tile_task import run_tile

    start = time.perf_counter()
    if dashboard:
        say(f"dashboard at {client.dashboard_link}")
    progress = cluster.Progress(len(tiles))
    try:
        futures = {}
        for t in tiles:
            futures[client.submit(run_tile, spec_of(t), key=f"rillward-tile-{t.name}-{time.time_ns()}",
                                  pure=False)] = t
        for future in as_completed(futures):
            t = futures[future]
            try:
                results[t.name] = future.result()
            except Exception as e:  # the worker died twice, or the task broke
                results[t.name] = failed_result(t, f"{type(e).__name__}: {e}")
            progress.step(t.name, results[t.name]["status"])
        timing["tasks"] = time.perf_counter() - start
        return False
    except KeyboardInterrupt:
        say("interrupted: every finished tile is kept in its folder, and a re-run reuses it")
        return True


def summary(tiles, results, g, out, started, timing, task_time, interrupted):
    statuses = {}
    for t in tiles:
        statuses.setdefault(results.get(t.name, {}).get("status", "failed"), []).append(t.name)
    total = time.perf_counter() - started
    reused = sum(1 for r in results.values() if r.get("reused"))
    counts = ", ".join(f"{len(v)} {k}" for k, v in sorted(statuses.items()))
    say(f"{len(tiles)} tiles: {counts}" + (f" ({reused} reused from an earlier check)" if reused else ""))
    from .findings import KINDS

    found = g["findings"]
    counts = {k: int((found["kind"] == k).sum()) for k in KINDS}
    against, pieces, _, _, in_conflict = g["feature_verdict"]
    say(f"checked {int((pieces > 0).sum())} features in {g['polylines']} polylines: {counts['flip']} to flip, "
        f"{int((in_conflict & (against >= 0)).sum())} in conflict with their profile, "
        f"{int(((against < 0) & (pieces > 0)).sum())} without a verdict")
    say("findings: " + (", ".join(f"{counts[k]} {k}" for k in KINDS if counts[k]) or "none") +
        f" (in {os.path.join(out, NETWORK)}, layer findings); the runs' mismatch rows compare elevations at "
        f"nodes only and are not the lines to flip")
    say(f"wrote {os.path.join(out, NETWORK)} and {os.path.join(out, OVERVIEW)} in {total:.1f} s: planning "
        f"{timing['prepared']:.1f} s, cluster start {timing['cluster']:.1f} s, tile tasks "
        f"{timing['tasks']:.1f} s ({task_time:.1f} s of work), layers and map {timing['layers']:.1f} s (of which the "
        f"verdict and findings {timing['verdict']:.1f} s)")
    bad = [name for status, names in statuses.items() if status != "done" for name in names]
    if bad:
        shown = ", ".join(bad[:20]) + (" ..." if len(bad) > 20 else "")
        say(f"error: {len(bad)} tiles are not done: {shown}; their status and message are in the tiles layer")
        return 1
    return 1 if interrupted else 0
