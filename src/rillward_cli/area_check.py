"""rillward check: an area of any size, one run per 1 km tile on Dask. The calling process plans
from bounds alone (which tiles hold lines, which features and rasters each one reads); each tile
is one task that reads its own features and DEM window, prepares its network by the area's rules,
runs the module on inputs in a temporary folder and keeps its results in DIR/tiles/E_N/. The
area step joins the tiles' compact graphs; workers write each tile's layers, which are copied into
DIR/network.gpkg; DIR/overview.png is drawn on a worker."""

import errno
import os
import shutil
import sys
import time

import numpy as np

from . import area_plan, area_resume, cluster, fs_paths
from .errors import SIGNALLED, CliError, Terminated, UsageError, have, library_message, need, stop_if_signalled
from .line_features import choose_layer
from .prepare import reconcile_crs
from .raster_window import crs_name

NETWORK = "network.gpkg"
OVERVIEW = "overview.png"
KEPT = (NETWORK, OVERVIEW)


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
          workers=None, scheduler=None, dashboard=False, force=False, keep_inputs=False, band=None, nodata=None,
          no_worker_timeout=60.0):
    started = time.perf_counter()
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"--out {out} is a file, not a folder")
    if snap is not None and not (snap > 0 and np.isfinite(snap)):
        raise CliError(f"--snap {snap}: give a distance in metres greater than 0")
    if workers is not None and workers < 1:
        raise CliError(f"--workers {workers}: give at least 1")
    if not no_worker_timeout > 0:
        raise UsageError(f"--no-worker-timeout {no_worker_timeout:g}: give a number of seconds greater than 0")
    have("gis", "rasterio", "pyogrio", "shapely", "dask", "distributed")
    if scheduler is not None:
        scheduler = cluster.scheduler_address(scheduler)
    missing = [p for p in dems if not os.path.exists(p)]
    if missing:
        raise CliError(f"the raster {missing[0]} does not exist")
    fs_paths.never_over_inputs([("the raster", p) for p in dems] + [("the line features", lines_path)],
                               [os.path.join(out, NETWORK), os.path.join(out, OVERVIEW)], [os.path.join(out, "tiles")])
    shown = {"dems": dems, "lines": lines_path, "out": out}
    with fs_paths.utf8_names(dems, lines_path, out, scheduler) as (dems, lines_path, out):
        return locked_check(started, dems, lines_path, out, snap, split, fill_nodata, network_field, layer, workers,
                            scheduler, dashboard, force, keep_inputs, band, nodata, shown, no_worker_timeout)


def locked_check(started, dems, lines_path, out, snap, split, fill_nodata, network_field, layer, workers, scheduler,
                 dashboard, force, keep_inputs, band, nodata, shown, no_worker_timeout):
    """The check with its folder locked; the cluster stopped and half-written files removed
    however it ends."""
    lock = lock_check_folder(out)
    box = {}

    def start_cluster(bounds):
        # The cluster starts while the area is planned, with no more workers than tiles.
        n = workers
        if scheduler is None:
            n = max(1, min(workers or os.cpu_count() or 1, most_tiles(bounds)))
            if workers is not None and n < workers:
                say(f"--workers {workers}: the lines lie on at most {n} tiles, so the local cluster starts {n} "
                    f"worker{'s' if n > 1 else ''}")
        box["ready"] = cluster.start_beside(n, scheduler, dashboard)
        return box["ready"]

    status, interrupted = 1, False
    options = area_resume.options_of(dems, lines_path, snap, split, fill_nodata, network_field, layer, keep_inputs,
                                     band, nodata)
    try:
        last = None if force else area_resume.unchanged(out, options, KEPT)
        if last is not None:
            return replay(shown["out"], *last, started)
        status = planned_check(start_cluster, started, dems, lines_path, out, snap, split, fill_nodata,
                               network_field, layer, force, dashboard, keep_inputs, band, nodata, shown,
                               no_worker_timeout, scheduler, options)
    except (KeyboardInterrupt, Terminated):
        interrupted = True
    finally:
        with cluster.signals_held() as came:
            if "ready" in box:
                try:
                    cluster.stop(*box["ready"]())
                except BaseException:
                    pass
            remove_partial(out)
            os.close(lock)
    if interrupted or came or SIGNALLED:  # SIGNALLED: a signal whose exception was lost on the way
        say("interrupted: every finished tile is kept in its folder, and a re-run reuses it")
        return 1
    return status


def lock_check_folder(out):
    from .run_folder import lock_folder

    try:
        os.makedirs(out, exist_ok=True)
        return lock_folder(out, "check")
    except OSError as e:
        raise CliError(f"cannot use {out} as the check's folder: {e.strerror}; give a folder you can write to "
                       f"with --out") from None


def most_tiles(bounds):
    """At most how many tiles hold lines: the squares of the 1 km grid under the features'
    bounding boxes (both squares where a box ends on an edge), counted exactly up to a few million."""
    from .tile_frame import SIZE

    b = bounds[np.isfinite(bounds).all(axis=1)]
    if not len(b):
        return 1
    c0, r0 = np.ceil(b[:, 0] / SIZE) - 1, np.ceil(b[:, 1] / SIZE) - 1
    c1, r1 = np.floor(b[:, 2] / SIZE), np.floor(b[:, 3] / SIZE)
    width, height = c1 - c0 + 1, r1 - r0 + 1
    sizes = (width * height).astype(np.int64)
    if sizes.sum() > 4_000_000:
        return int((c1.max() - c0.min() + 1) * (r1.max() - r0.min() + 1))
    owner = np.repeat(np.arange(len(b)), sizes)
    k = np.arange(len(owner)) - np.repeat(np.cumsum(sizes) - sizes, sizes)
    cols = c0[owner] + k % width[owner]
    rows = r0[owner] + k // width[owner]
    return len(np.unique(cols * 1e7 + rows))


def full_disk(folder, error=None):
    """Whether a write into FOLDER failed because its disk is full: the system said so, or (where a
    library words it its own way) little room is left."""
    seen = error
    while seen is not None:
        if isinstance(seen, OSError) and seen.errno in (errno.ENOSPC, errno.EDQUOT):
            return True
        if "No space left" in str(seen) or "disk is full" in str(seen):
            return True
        seen = seen.__cause__ or seen.__context__
    try:
        return shutil.disk_usage(folder).free < (16 << 20)
    except OSError:
        return False


def disk_full_message(out, what):
    try:
        free = f"{shutil.disk_usage(out).free / 2**20:.0f} MB free"
    except OSError:
        free = "no room"
    return (f"the disk of {os.path.abspath(out)} is full ({free}) while writing {what}: free some space, or give an "
            f"--out on a disk with room; the finished tiles are kept, and a re-run reuses them")


def remove_partial(out):
    """Files of the check left half-written (a worker that died while writing, a full disk, an
    interrupt), and the notes of the tasks' attempts."""
    tiles = os.path.join(out, "tiles")
    try:
        folders = [out] + [e.path for e in os.scandir(tiles) if e.is_dir()] if os.path.isdir(tiles) else [out]
    except OSError:
        folders = [out]
    for folder in folders:
        try:
            for e in os.scandir(folder):
                if (".part" in e.name or e.name == cluster.ATTEMPTS) and e.is_file():
                    os.remove(e.path)
        except OSError:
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


def planned_check(start_cluster, started, dems, lines_path, out, snap, split, fill_nodata, network_field, layer,
                  force, dashboard, keep_inputs, band, nodata, shown, no_worker_timeout=60.0, scheduler=None,
                  resume_options=None):
    from concurrent.futures import ThreadPoolExecutor

    layer, lines_crs = read_lines_info(lines_path, layer, network_field)
    # The features' boxes are read beside the rasters' headers.
    with ThreadPoolExecutor(1) as pool:
        boxes = pool.submit(area_plan.read_line_bounds, lines_path, layer)
        rasters = area_plan.read_rasters(dems, band)
        crs = area_crs(rasters, lines_crs, lines_path)
        fids, bounds = boxes.result()
    cluster_ready = start_cluster(bounds)
    if not np.isfinite(bounds).all(axis=1).any():
        raise CliError(f"the layer {layer} of {lines_path} holds no line features with two distinct vertices")
    tiles = area_plan.plan_tiles(fids, bounds, rasters, snap)
    prepared = time.perf_counter() - started
    say(f"{len(tiles)} tiles may hold lines; planned in {prepared:.1f} s")
    os.makedirs(os.path.join(out, "tiles"), exist_ok=True)
    area_resume.forget(out)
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
    client, local = cluster_ready()
    timing["cluster"] = time.perf_counter() - waiting  # what the start took beyond the planning
    if local is not None and len(local.worker_spec) > max(1, len(tiles)):
        local.scale(max(1, len(tiles)))  # fewer squares held boxes than the boxes' own squares
    watch = cluster.Watch(client, no_worker_timeout, scheduler)
    run_tasks(client, tiles, results, spec_of, dashboard, timing, watch, out)
    layers_start = time.perf_counter()
    task_time = sum(r["seconds"] or 0.0 for r in results.values() if not r.get("reused"))
    # Squares whose box touched the lines but not the lines themselves are no tiles.
    tiles = [t for t in tiles if results.get(t.name, {}).get("status") != "empty"]
    repeated(results)
    g = area_layers_and_map(client, tiles, results, fids, crs_text, lines_abs, layer, folder_of, out, snap, timing,
                            [os.path.abspath(d) for d in dems], watch)
    timing["layers"] = time.perf_counter() - layers_start
    stop_if_signalled()
    status, lines = summary(tiles, results, g, shown["out"], started, timing, task_time, False)
    # A check with a tile whose worker died is not complete: a re-run tries that tile again.
    if resume_options is not None and not any(results.get(t.name, {}).get("status", "failed") == "failed"
                                              for t in tiles):
        area_resume.remember(out, resume_options, [f for r in rasters for f in r.files], KEPT, lines, status)
    return status


def replay(out, lines, status, started):
    """The last complete check's summary, given again: nothing it read or wrote has changed."""
    head, *rest = lines
    say(f"{head['statuses']} ({head['reused']} reused from an earlier check)")
    for line in rest:
        if not line.startswith("error:"):
            say(line)
    say(f"nothing changed since the last complete check: kept {os.path.join(out, NETWORK)} and "
        f"{os.path.join(out, OVERVIEW)} as they are, in {time.perf_counter() - started:.1f} s")
    for line in rest:
        if line.startswith("error:"):
            say(line)
    return status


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


def area_layers_and_map(client, tiles, results, fids, crs, lines, layer, folder_of, out, snap, timing, dems=(),
                        watch=None):
    """The area step on the tiles' compact graphs (nodes, parts, the verdict and findings over the
    whole network), the tiles' layers written by the workers and copied into network.gpkg, the
    overview drawn on a worker (over a hillshade of DEMS). What a worker could not do (it died, or
    the cluster has none left) is done here."""
    from . import area_layers as al
    from . import worker_deaths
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
    keys = [f"rillward-layers-{s['name']}-{time.time_ns()}" for s in specs]
    written = {client.submit(worker_deaths.attempt, f"layers-{s['name']}", k, s["folder"], al.write_tile_layers, s,
                             key=k, pure=False): n for n, (s, k) in enumerate(zip(specs, keys))}
    drawn = [None] * len(specs)
    for future in cluster.completed(dict(written), watch, give_up=True):
        n = written[future]
        try:
            drawn[n] = future.result()
        except Exception as e:
            if full_disk(specs[n]["folder"], e):
                raise CliError(disk_full_message(out, f"the layers of the tile {specs[n]['name']}")) from None
    for n in [n for n, d in enumerate(drawn) if d is None]:  # its worker died, or none was left
        drawn[n] = here(lambda: al.write_tile_layers(specs[n]), out, f"the layers of the tile {specs[n]['name']}")
    picture = al.area_picture(tiles, results, drawn, g, len(fids))
    png = os.path.abspath(os.path.join(out, OVERVIEW))
    key = f"rillward-overview-{time.time_ns()}"
    overview = client.submit(worker_deaths.attempt, "overview", key, os.path.abspath(out), draw_overview, png,
                             picture, list(dems), key=key, pure=False)
    parts = [os.path.join(s["folder"], al.LAYERS) for s in specs]
    # The per-line fields went with the specs.
    del specs, drawn
    for key in ("evidence", "part", "flow_against", "nodes", "sums", "verdict"):
        g.pop(key, None)
    stop_if_signalled()
    here(lambda: al.assemble(os.path.join(out, NETWORK), parts, tiles, results, crs, lines, layer, g), out,
         os.path.join(out, NETWORK))
    why = cluster.settled(overview, watch)
    if why is not None:
        if "KilledWorker" in why:
            why = f"its worker died: {worker_deaths.why_died(client, out, key)}"
        say(f"the overview could not be drawn on a worker ({why}); drawing it here")
        here(lambda: draw_overview(png, picture, list(dems)), out, png)
    return g


def here(work, out, what):
    """work() in this process; a failure to write WHAT is said in one line."""
    try:
        return work()
    except CliError:
        raise
    except Exception as e:
        if full_disk(out, e):
            raise CliError(disk_full_message(out, what)) from None
        raise CliError(f"cannot write {what}: {library_message(e)}") from None


def run_tasks(client, tiles, results, spec_of, dashboard, timing, watch, out):
    """The tiles' tasks on the cluster, results as they come. A task whose worker died twice is a
    failed tile; a full disk, or a cluster without workers for too long, ends the check."""
    timing["tasks"] = 0.0
    if not tiles:
        return
    from . import worker_deaths
    from .tile_task import run_tile

    start = time.perf_counter()
    if dashboard:
        say(f"dashboard at {client.dashboard_link}")
    progress = cluster.Progress(len(tiles))
    futures = {}
    try:
        for t in tiles:
            spec = spec_of(t)
            key = f"rillward-tile-{t.name}-{time.time_ns()}"
            futures[client.submit(worker_deaths.attempt, t.name, key, spec["folder"], run_tile, spec, key=key,
                                  pure=False)] = t
        for future in cluster.completed(dict(futures), watch):
            t = futures.pop(future)
            folder = os.path.join(out, "tiles", t.name)
            try:
                results[t.name] = future.result()
            except Exception as e:
                if full_disk(folder, e):
                    raise CliError(disk_full_message(out, f"the tile {t.name}")) from None
                if type(e).__name__ == "KilledWorker":
                    why = f"its worker died both times it ran it: {worker_deaths.why_died(client, folder, future.key)}"
                else:
                    why = f"{type(e).__name__}: {e}"
                results[t.name] = failed_result(t, why)
            if results[t.name]["status"] == "stopped" and full_disk(folder):
                raise CliError(disk_full_message(out, f"the tile {t.name}"))
            progress.step(t.name, results[t.name]["status"])
        timing["tasks"] = time.perf_counter() - start
    finally:
        if futures:  # the check ends early: the tasks left are not wanted
            try:
                client.cancel(list(futures))
            except Exception:
                pass


def summary(tiles, results, g, out, started, timing, task_time, interrupted):
    """Says how the check went; returns the exit status and the lines a re-run with nothing
    changed gives again (all but the timing)."""
    statuses = {}
    for t in tiles:
        statuses.setdefault(results.get(t.name, {}).get("status", "failed"), []).append(t.name)
    total = time.perf_counter() - started
    reused = sum(1 for r in results.values() if r.get("reused"))
    by_status = ", ".join(f"{len(v)} {k}" for k, v in sorted(statuses.items()))
    say(f"{len(tiles)} tiles: {by_status}" + (f" ({reused} reused from an earlier check)" if reused else ""))
    from .findings import KINDS

    found = g["findings"]
    counts = {k: int((found["kind"] == k).sum()) for k in KINDS}
    against, pieces, _, _, in_conflict = g["feature_verdict"]
    lines = [{"statuses": f"{len(tiles)} tiles: {by_status}",
              "reused": sum(len(statuses.get(s, ())) for s in ("done", "stopped"))}]
    lines.append(f"checked {int((pieces > 0).sum())} features in {g['polylines']} polylines: {counts['flip']} to "
                 f"flip, {int((in_conflict & (against >= 0)).sum())} in conflict with their profile, "
                 f"{int(((against < 0) & (pieces > 0)).sum())} without a verdict")
    lines.append("findings: " + (", ".join(f"{counts[k]} {k}" for k in KINDS if counts[k]) or "none") +
                 f" (in {os.path.join(out, NETWORK)}, layer findings); the runs' mismatch rows compare elevations "
                 f"at nodes only and are not the lines to flip")
    for line in lines[1:]:
        say(line)
    say(f"wrote {os.path.join(out, NETWORK)} and {os.path.join(out, OVERVIEW)} in {total:.1f} s: planning "
        f"{timing['prepared']:.1f} s, cluster start {timing['cluster']:.1f} s, tile tasks "
        f"{timing['tasks']:.1f} s ({task_time:.1f} s of work), layers and map {timing['layers']:.1f} s (of which the "
        f"verdict and findings {timing['verdict']:.1f} s)")
    bad = [name for status, names in statuses.items() if status != "done" for name in names]
    if bad:
        shown = ", ".join(bad[:20]) + (" ..." if len(bad) > 20 else "")
        lines.append(f"error: {len(bad)} tiles are not done: {shown}; their status and message are in the tiles "
                     f"layer")
        say(lines[-1])
    return (1 if bad or interrupted else 0), lines
