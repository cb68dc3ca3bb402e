"""The tiles' tasks as the calling process runs them: what each task gets (its spec), one task per
tile submitted to the cluster, their results taken in batches as they finish, and each tile's
result (or why it has none) kept for the area step."""

import os
import time

from .. import fs_paths
from ..errors import CliError
from .workers import cluster
from .workers.batch_results import batch_results
from .workers.on_workers import disk_full_message


def failed_result(tile, message):
    return {"tile": tile.name, "status": "failed", "message": message, "graph": None, "threshold": None,
            "mismatch_rows": None, "seconds": None, "reused": False}


def folder_of(options, tile):
    return os.path.abspath(os.path.join(options.out, "tiles", tile.name))


def raster_files(plan):
    """Every file GDAL reads for each raster (by its absolute path), gathered once per plan."""
    if getattr(plan, "files_of", None) is None:
        plan.files_of = {fs_paths.absolute(r.path): r.files for r in plan.rasters}
    return plan.files_of


def tile_spec(plan, options, tile):
    """What a tile's task gets: its square, folder, rasters, the file of its features as planned
    (written here), and the area's rules."""
    from .tasks.tiles import write_planned

    owns, open_sides = plan.rules[tile.name]
    return {"name": tile.name, "west": tile.west, "north": tile.north, "folder": folder_of(options, tile),
            "dems": tile.rasters, "raster_files": sorted({f for p in tile.rasters for f in raster_files(plan)[p]}),
            "planned": write_planned(folder_of(options, tile), tile.fids, tile.rows, tile.hashes),
            "lines": fs_paths.absolute(options.lines), "layer": plan.layer, "network_field": options.network_field, "snap": options.snap,
            "split": bool(options.split), "fill_nodata": options.fill_nodata, "force": options.force,
            "keep_inputs": bool(options.keep_inputs), "options": options.tile_rules(plan.layer), "crs": plan.crs,
            "verify": bool(options.verify), "owns": owns, "open_sides": open_sides, "band": options.band,
            "nodata": options.nodata, "z_unit": options.z_unit, **given_places_of(plan, tile)}


def given_places_of(plan, tile):
    """The outlets and sinks the user gives around TILE (as WKB), where the check has any."""
    given = getattr(plan, "given", None)
    if given is None:
        return {}
    from ..tile.frame import SIZE
    from ..tile.given_places import near_box
    import shapely

    box = (tile.west - SIZE, tile.north - 2 * SIZE, tile.west + 2 * SIZE, tile.north + SIZE)
    return {"given": {k: shapely.to_wkb(near_box(v, box)).tolist() for k, v in given.items()}}


FETCHED_AT_ONCE = 64  # tiles' results fetched together at most


def tile_arrived(client, options, results, t, key, got, say):
    """Tile T's result into RESULTS (GOT: whether its task gave one, and it or its exception): a
    task whose worker died twice is a failed tile; a full disk, or the scheduler gone, ends the
    check."""
    from .workers import worker_deaths

    out = options.out
    folder = os.path.join(out, "tiles", t.name)
    gave, value = got
    if gave:
        results[t.name] = value
        note = worker_deaths.retry_note(client, folder, key, value)
        if note:
            kept = value.get("message")
            value["message"] = f"{note}; {kept}" if kept else note
            say(f"tile {t.name}: {note}")
    else:
        e = value
        if fs_paths.disk_full(folder, e):
            raise CliError(disk_full_message(out, f"the tile {t.name}")) from None
        if cluster.scheduler_lost(client, e):
            finished = sum(r.get("status") in ("done", "stopped") for r in results.values())
            raise CliError(cluster.lost_message(options.scheduler or client.scheduler.address, finished)) from None
        if worker_deaths.died(e):
            said = worker_deaths.why_died(client, folder, key, last=worker_deaths.last_worker(e))
            why = f"its worker died both times it ran it: {said}"
            say(f"tile {t.name}: {why}")
        else:
            why = f"{type(e).__name__}: {e}"
        results[t.name] = failed_result(t, why)
    if results[t.name]["status"] == "stopped" and fs_paths.disk_full(folder):
        raise CliError(disk_full_message(out, f"the tile {t.name}"))


def run_tasks(client, watch, plan, options, results, timing, say, overlap=None):
    """The tiles' tasks on the cluster, their results taken in batches as they come (one fetch
    each), each handed to OVERLAP (the area's work it makes ready goes to the workers meanwhile).
    A task whose worker died twice is a failed tile; a full disk, or a cluster without workers
    for too long, ends the check."""
    timing["tasks"] = 0.0
    tiles = plan.tiles
    if not tiles:
        return
    from .workers import worker_deaths
    from .tasks.task import run_tile
    from .writing import review_basis

    start = time.perf_counter()
    if options.dashboard:
        say(f"dashboard at {client.dashboard_link}")
    progress = cluster.Progress(len(tiles))
    futures = {}
    index = {t.name: k for k, t in enumerate(tiles)}
    try:
        for t in tiles:
            spec = tile_spec(plan, options, t)
            # What the task reads goes into its folder; the plan lets go of it, bar its key for the review.
            plan.data_keys[t.name] = review_basis.tile_key(plan.layer, t, raster_files(plan))
            t.rows = t.fids = t.hashes = None
            key = f"rillward-tile-{t.name}-{time.time_ns()}"
            futures[client.submit(worker_deaths.attempt, t.name, key, spec["folder"], run_tile, spec, key=key,
                                  pure=False)] = t
        more = overlap.more if overlap is not None else None
        timing["fetching"] = 0.0
        for batch in cluster.completed(dict(futures), watch, more=more, until=lambda: not futures, batches=True):
            if overlap is not None:  # the area's work the tiles' results made ready
                overlap.handle_batch([f for f in batch if f not in futures])
            mine = [f for f in batch if f in futures]
            # A re-run's reused tiles come nearly all at once: the caller holds a few of their graphs at a time.
            for at in range(0, len(mine), FETCHED_AT_ONCE):
                some = mine[at:at + FETCHED_AT_ONCE]
                fetching = time.perf_counter()
                got = batch_results(client, some)
                timing["fetching"] += time.perf_counter() - fetching
                timing["fetches"] = timing.get("fetches", 0) + 1
                for future in some:
                    t = futures.pop(future)
                    tile_arrived(client, options, results, t, future.key, got.pop(future), say)
                    progress.step(t.name, results[t.name]["status"])
                    if overlap is not None:
                        overlap.tile_arrived(index[t.name], results[t.name])
        timing["tasks"] = time.perf_counter() - start
    finally:
        if futures:  # the check ends early: the tasks left are not wanted
            try:
                client.cancel(list(futures))
            except Exception:
                pass
