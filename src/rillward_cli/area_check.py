"""rillward check: an area of any size, one run per 1 km tile on Dask. The network is prepared
once over the whole area (snapping, splits at junctions), then cut into the tiles that hold
lines; each tile is one task that writes its inputs to DIR/tiles/E_N/, runs the module there and
reads the results back. DIR/network.gpkg and DIR/overview.png gather them."""

import os
import sys
import time

import numpy as np

from . import area_tiles, cluster
from .errors import CliError, have
from .line_features import network_numbers, read_features
from .network_prep import from_geometries
from .prepare import join_network, reconcile_crs
from .raster_window import crs_name, raster_crs
from .tile_frame import SIZE

NETWORK = "network.gpkg"
OVERVIEW = "overview.png"


def say(message):
    print(f"rillward check: {message}", file=sys.stderr, flush=True)


def area_crs(dems, features, lines_path):
    crss = [raster_crs(p) for p in dems]
    known = [(p, c) for p, c in zip(dems, crss) if c is not None]
    for p, c in known[1:]:
        if c != known[0][1]:
            raise CliError(f"the rasters {known[0][0]} and {p} are in different CRSs ({crs_name(known[0][1])}, "
                           f"{crs_name(c)}): reproject one into the other's")
    return reconcile_crs(known[0][1] if known else None, features.crs, known[0][0] if known else dems[0], lines_path)


def failed_result(tile, message):
    return {"tile": tile.name, "status": "failed", "message": message, "arrays": {}, "threshold": None,
            "mismatch_rows": None, "seconds": None, "reused": False}


def check(dems, lines_path, out, snap=None, split=True, fill_nodata=False, network_field=None, layer=None,
          workers=None, scheduler=None, dashboard=False, force=False):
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
    # The cluster starts while the network is prepared.
    cluster_ready = cluster.start_beside(workers, scheduler, dashboard)
    try:
        return prepared_check(cluster_ready, started, dems, lines_path, out, snap, split, fill_nodata, network_field,
                              layer, force, dashboard)
    finally:
        try:
            cluster.stop(*cluster_ready())
        except BaseException:
            pass


def prepared_check(cluster_ready, started, dems, lines_path, out, snap, split, fill_nodata, network_field, layer,
                   force, dashboard):
    features = read_features(lines_path, layer, network_field)
    crs = area_crs(dems, features, lines_path)
    networks = network_numbers(features, network_field)
    import shapely

    kinds = shapely.get_type_id(features.geometries)
    is_line = (kinds == shapely.GeometryType.LINESTRING) | (kinds == shapely.GeometryType.MULTILINESTRING)
    lines, degenerate = from_geometries(features.geometries[is_line], np.flatnonzero(is_line))
    if not lines.count:
        raise CliError(f"the layer {features.layer} of {lines_path} holds no line features with two distinct vertices")
    if not np.isfinite(lines.xy).all():
        raise CliError(f"{lines_path} has vertices whose coordinates are not numbers")
    if degenerate:
        say(f"dropped {degenerate} lines with fewer than two distinct vertices")
    lines = join_network(lines, snap, split, say)
    tiles = area_tiles.cut_into_tiles(lines, features.fids, snap, lines_path)
    prepared = time.perf_counter() - started
    say(f"{len(tiles)} tiles hold lines ({sum(t.refusal is not None for t in tiles)} refused); network prepared "
        f"in {prepared:.1f} s")
    os.makedirs(os.path.join(out, "tiles"), exist_ok=True)
    options = {"snap": snap, "split": bool(split), "fill_nodata": bool(fill_nodata), "network_field": network_field,
               "layer": features.layer}
    results = {}
    for t in tiles:
        if t.refusal is not None:
            results[t.name] = {"tile": t.name, "status": "refused", "message": t.refusal, "arrays": {},
                               "threshold": None, "mismatch_rows": None, "seconds": None, "reused": False}
        else:
            t.arrays = area_tiles.task_arrays(t, features.fids, networks)
    runnable = [t for t in tiles if t.refusal is None]
    timing = {"prepared": prepared}
    waiting = time.perf_counter()
    client, _ = cluster_ready()
    timing["cluster"] = time.perf_counter() - waiting  # what the start took beyond the preparation
    interrupted = run_tasks(client, runnable, results, out, dems, lines_path, crs, options, fill_nodata, force,
                            dashboard, timing, tiles)
    layers_start = time.perf_counter()
    task_time = sum(r["seconds"] or 0.0 for r in results.values() if not r.get("reused"))
    if interrupted:
        return 1

    from .area_layers import area_picture, area_tables, write_network
    from .area_map import draw_overview

    analysis_start = time.perf_counter()
    g, nodes = area_tables(tiles, results, features, snap)
    timing["verdict"] = time.perf_counter() - analysis_start
    # The overview is drawn by a worker while this process writes the layers.
    drawn = client.submit(draw_overview, os.path.abspath(os.path.join(out, OVERVIEW)),
                          area_picture(tiles, results, g, nodes, features), pure=False)
    try:
        write_network(os.path.join(out, NETWORK), tiles, results, features, crs.to_wkt() if crs is not None else None,
                      g, nodes)
    except OSError as e:
        raise CliError(f"cannot write {os.path.join(out, NETWORK)}: {e.strerror or e}") from None
    drawn.result()
    timing["layers"] = time.perf_counter() - layers_start
    return summary(tiles, results, g, out, started, timing, task_time, interrupted)


def open_sides(tile, have):
    """The tile's north, south, west and east sides on the area's edge: no tile of the area beyond."""
    return ((tile.west, tile.north + SIZE) not in have, (tile.west, tile.north - SIZE) not in have,
            (tile.west - SIZE, tile.north) not in have, (tile.west + SIZE, tile.north) not in have)


def run_tasks(client, tiles, results, out, dems, lines_path, crs, options, fill_nodata, force, dashboard, timing,
              tiles_all=()):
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
        have = {(t.west, t.north) for t in tiles_all}
        for t in tiles:
            spec = {"name": t.name, "west": t.west, "north": t.north,
                    "folder": os.path.abspath(os.path.join(out, "tiles", t.name)),
                    "dems": [os.path.abspath(p) for p in dems], "lines": os.path.abspath(lines_path),
                    "fill_nodata": fill_nodata, "force": force, "options": options,
                    "crs": crs.to_wkt() if crs is not None else None, "arrays": t.arrays,
                    "open_sides": open_sides(t, have)}
            futures[client.submit(run_tile, spec, key=f"rillward-tile-{t.name}-{time.time_ns()}", pure=False)] = t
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
    say(f"checked {int((pieces > 0).sum())} features in {len(g['first'])} polylines: {counts['flip']} to flip, "
        f"{int((in_conflict & (against >= 0)).sum())} in conflict with their profile, "
        f"{int(((against < 0) & (pieces > 0)).sum())} without a verdict")
    say("findings: " + (", ".join(f"{counts[k]} {k}" for k in KINDS if counts[k]) or "none") +
        f" (in {os.path.join(out, NETWORK)}, layer findings); the runs' mismatch rows compare elevations at "
        f"nodes only and are not the lines to flip")
    say(f"wrote {os.path.join(out, NETWORK)} and {os.path.join(out, OVERVIEW)} in {total:.1f} s: network "
        f"preparation {timing['prepared']:.1f} s, cluster start {timing['cluster']:.1f} s, tile tasks "
        f"{timing['tasks']:.1f} s ({task_time:.1f} s of work), layers and map {timing['layers']:.1f} s (of which the "
        f"verdict and findings {timing['verdict']:.1f} s)")
    bad = [name for status, names in statuses.items() if status != "done" for name in names]
    if bad:
        shown = ", ".join(bad[:20]) + (" ..." if len(bad) > 20 else "")
        say(f"error: {len(bad)} tiles are not done: {shown}; their status and message are in the tiles layer")
        return 1
    return 1 if interrupted else 0
