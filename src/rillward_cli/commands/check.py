"""rillward check: an area of any size, one run per 1 km tile on Dask, into DIR/network.gpkg and
DIR/overview.png; the options checked, the folder locked, the check run, its summary said and
recorded for a re-run with nothing changed."""

import dataclasses
import os
import re
import sys
import time

import numpy as np

from .. import fs_paths
from ..area.workers import cluster
from ..area.planning import resume as area_resume
from ..area.planning.options import CheckOptions
from ..area.writing.blocks import FOLDER as BLOCKS_FOLDER, INDEX as BLOCKS_INDEX
from ..area.planning.input_checks import most_tiles
from ..area.planning.check_folder import lock_check_folder, remove_partial
from ..area.pipeline import KEPT, NETWORK, OVERVIEW, OVERVIEW_TIFF, WRITTEN, planned_check
from ..errors import SIGNALLED, CliError, Terminated, UsageError, have


def say(message):
    print(f"rillward check: {message}", file=sys.stderr, flush=True)


def z_checked(options):
    """The Z options, before anything is read."""
    tol = options.z_tolerance
    if tol is not None and not (tol > 0 and np.isfinite(tol)):
        raise UsageError(f"--z-tolerance {tol:g}: give a distance in metres greater than 0")
    if options.z not in ("keep", "dem", "monotonic"):
        raise UsageError(f"--z {options.z}: give keep, dem or monotonic")
    if options.corrected is None and (options.z != "keep" or options.swap_fields or options.culverts):
        given = "z" if options.z != "keep" else "swap-fields" if options.swap_fields else "culverts"
        raise UsageError(f"--{given} goes with --corrected FILE")


def given_checked(options):
    """What the user knows, before anything is read: the direction values and the files named."""
    if options.direction_values is not None and options.direction_field is None:
        raise UsageError("--direction-values goes with --direction-field NAME")
    if options.direction_field is not None:
        from ..tile.known_directions import parse_direction_values

        parse_direction_values(options.direction_values)
    for name in ("outlets", "sinks"):
        path = getattr(options, name)
        if path is not None and not fs_paths.exists(path):
            raise CliError(f"--{name} {path} does not exist: give a layer of "
                           f"{'points' if name == 'outlets' else 'points or polygons'}")


def check(dems, lines, out, **given):
    """GIVEN: the rest of CheckOptions (snap, split, fill_nodata, network_field, layer, band, nodata, z_unit,
    keep_inputs, force, workers, scheduler, dashboard, no_worker_timeout, connect_timeout, verify, corrected,
    accept, accept_layer, accept_kinds, layout, storage_mm, type_field, type_map, waterbodies)."""
    started = time.perf_counter()
    from ..area.planning.options import MIN_LINK, OVERSHOOT
    from ..area.workers.caller_memory import fewer_arenas

    fewer_arenas()  # before the planning's and the cluster's threads

    given.update(min_link=given.get("min_link") or MIN_LINK, overshoot=given.get("overshoot") or OVERSHOOT)
    options = CheckOptions(tuple(dems), lines, out, **given)
    snap, workers, timeout = options.snap, options.workers, options.no_worker_timeout
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"--out {out} is a file, not a folder")
    if snap is not None and not (snap > 0 and np.isfinite(snap)):
        raise CliError(f"--snap {snap}: give a distance in metres greater than 0")
    if workers is not None and workers < 1:
        raise CliError(f"--workers {workers}: give at least 1")
    if options.layout not in (None, "single", "blocks"):
        raise UsageError(f"--layout {options.layout}: give single or blocks")
    if not (options.storage_mm > 0 and np.isfinite(options.storage_mm)):
        raise UsageError(f"--storage-mm {options.storage_mm:g}: give a runoff depth in millimetres greater than 0")
    if options.z_unit not in (None, "m", "ft", "us-ft"):
        raise UsageError(f"--z-unit {options.z_unit}: give m, ft or us-ft")
    z_checked(options)
    if not timeout > 0:
        raise UsageError(f"--no-worker-timeout {timeout:g}: give a number of seconds greater than 0")
    if not (options.connect_timeout > 0 and np.isfinite(options.connect_timeout)):
        raise UsageError(f"--connect-timeout {options.connect_timeout:g}: give a number of seconds greater than 0")
    have("gis", "rasterio", "pyogrio", "shapely", "dask", "distributed")
    if options.scheduler is not None:
        options = dataclasses.replace(options, scheduler=cluster.scheduler_address(options.scheduler))
    if fs_paths.virtual(out):
        raise CliError(f"--out {out}: give a folder on a disk (GDAL's virtual file systems are read here, not written)")
    missing = [p for p in dems if not fs_paths.exists(p)]
    if missing:
        raise CliError(f"the raster {missing[0]} does not exist")
    if options.type_map is not None and options.type_field is None:
        raise UsageError("--type-map goes with --type-field NAME")
    if options.type_field is not None:
        from ..tile.feature_roles import parse_type_map

        parse_type_map(options.type_map)
    given_checked(options)
    if options.waterbodies is not None and not fs_paths.exists(options.waterbodies):
        raise CliError(f"--waterbodies {options.waterbodies} does not exist: give a layer of polygons")
    if options.accept is None and (options.accept_layer is not None or options.accept_kinds is not None):
        raise UsageError(f"--accept-{'layer' if options.accept_layer is not None else 'kinds'} goes with --accept FILE")
    if options.accept is not None:
        from ..output.accepted_places import accepted_kinds

        options = dataclasses.replace(options, accept_kinds=accepted_kinds(options.accept_kinds))
        if not fs_paths.exists(options.accept):
            raise CliError(f"--accept {options.accept} does not exist: give a layer of places (points, lines or "
                           f"polygons)")
    outputs = [os.path.join(out, NETWORK), os.path.join(out, OVERVIEW), os.path.join(out, OVERVIEW_TIFF)]
    if options.corrected is not None:
        from ..output.corrected_copy import target_checks

        target_checks(options.corrected)  # the rest, which needs the lines' layer, before the cluster starts
        if any(fs_paths.same_file(options.corrected, p) or os.path.abspath(options.corrected) == os.path.abspath(p)
               for p in outputs) or fs_paths.inside(options.corrected, os.path.join(out, "tiles")):
            raise CliError(f"--corrected {options.corrected} is one of the check's own files: give another path")
    inputs = [("the raster", p) for p in dems] + [("the line features", lines)]
    inputs += [("the places of --accept", options.accept)] if options.accept else []
    inputs += [("the waterbodies", options.waterbodies)] if options.waterbodies else []
    inputs += [(f"the {name}", getattr(options, name)) for name in ("outlets", "sinks") if getattr(options, name)]
    fs_paths.never_over_inputs(inputs, outputs + ([options.corrected] if options.corrected else []),
                               [os.path.join(out, "tiles"), os.path.join(out, BLOCKS_FOLDER)])
    with fs_paths.utf8_names(dems, lines, out, options.scheduler) as (dems, lines, named_out):
        return locked_check(dataclasses.replace(options, dems=tuple(dems), lines=lines, out=named_out), out, started)


def locked_check(options, shown_out, started):
    """The check with its folder locked; the cluster stopped and half-written files removed
    however it ends. SHOWN_OUT: the folder as the user named it."""
    out, workers, scheduler = options.out, options.workers, options.scheduler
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
        box["ready"] = cluster.start_beside(n, scheduler, options.dashboard, options.connect_timeout)
        return box["ready"]

    status, interrupted = 1, False
    record = options.as_given()
    try:
        last = None if options.force or options.verify else area_resume.unchanged(out, record, KEPT)
        if last is not None and not current(options, out):
            last = None
        if last is not None:
            return replay(shown_out, *last, started)
        area = planned_check(options, start_cluster, started, say)
        status, lines = summary(area, shown_out, started, options.corrected, options.z)
        if area.complete():
            area_resume.remember(out, record, area.raster_files, KEPT, lines, status)
    except (KeyboardInterrupt, Terminated):
        interrupted = True
    except Exception:
        # A signal's exception raised inside a library can come out as another error (numpy
        # words one as a failed comparison): after a signal, it is the interruption.
        if not SIGNALLED:
            raise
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


def current(options, out):
    """Whether the last check's outputs are still as it wrote them: network.gpkg not edited
    beyond the findings' review, the corrected copy there."""
    from ..output import kept_edits

    if options.corrected and not os.path.exists(options.corrected):
        return False
    return kept_edits.edits(os.path.join(out, NETWORK), os.path.join(out, WRITTEN)) is None


def moved(lines, before, now):
    """LINES as said of the folder BEFORE, naming the folder NOW instead (the check's folder was
    moved or renamed since): each path that starts with the folder, at the start of a word."""
    if not before or before == now:
        return lines
    at = re.compile(r"(?<![^\s(])" + re.escape(os.path.join(before, "")))
    return [at.sub(lambda _: os.path.join(now, ""), line) for line in lines]


def replay(out, lines, status, started):
    """The last complete check's summary, given again: nothing it read or wrote has changed."""
    head, *rest = lines
    rest = moved(rest, head.get("out"), out)
    if head.get("results"):
        head = dict(head, results=moved([head["results"]], head.get("out"), out)[0])
    say(f"{head['statuses']} ({head['reused']} reused from an earlier check)")
    for line in rest:
        if not line.startswith("error:"):
            say(line)
    results = head.get("results", os.path.join(out, NETWORK))
    say(f"nothing changed since the last complete check: kept {results} and "
        f"{os.path.join(out, OVERVIEW)} as they are, in {time.perf_counter() - started:.1f} s (compared the path, "
        f"size and modification time of every file it read and wrote, not their contents: --verify compares those)")
    for line in rest:
        if line.startswith("error:"):
            say(line)
    say(next_step(os.path.join(results, qlr_name()) if results.endswith(os.sep) else
                  os.path.join(os.path.dirname(results), qlr_name())))
    return status


def qlr_name():
    from ..output.layer_definition import NAME

    return NAME


def next_step(qlr):
    """The check's last line: what to open, and what to run next."""
    folder = os.path.dirname(qlr) if os.path.basename(os.path.dirname(qlr)) != BLOCKS_FOLDER else \
        os.path.dirname(os.path.dirname(qlr))
    return (f"next: open {qlr} in QGIS (drag it in: the layers in review order, findings on top), work through the "
            f"open findings top-down (the Rillward review panel steps through them: rillward qgis install), mend the "
            f"lines, then run this check again: it keeps your review and marks what you fixed; rillward report-qa "
            f"{folder or '.'} writes the QA report to hand in")


Z_SAID = {"dem": "; its Z the DEM's at every vertex (--z dem)",
          "monotonic": "; its Z the DEM's made to fall downstream, one Z at every node (--z monotonic)"}


def summary(area, out, started, corrected=None, z="keep"):
    """Says how the check went; returns the exit status and the lines a re-run with nothing
    changed gives again (all but the timing)."""
    tiles, results, g, timing, task_time = area.tiles, area.results, area.graph, area.timing, area.task_time
    statuses = {}
    for t in tiles:
        statuses.setdefault(results.get(t.name, {}).get("status", "failed"), []).append(t.name)
    total = time.perf_counter() - started
    reused = sum(1 for r in results.values() if r.get("reused"))
    by_status = ", ".join(f"{len(v)} {k}" for k, v in sorted(statuses.items()))
    say(f"{len(tiles)} tiles: {by_status}" + (f" ({reused} reused from an earlier check)" if reused else ""))
    from ..analysis.findings import FINDING_KINDS

    found = g["findings"]
    counts = {k: int((found["kind"] == k).sum()) for k in FINDING_KINDS}
    against, pieces, _, _, in_conflict = g["feature_verdict"]
    blocks = g.get("layout") == "blocks"
    results_at = os.path.join(out, BLOCKS_FOLDER) + os.sep if blocks else os.path.join(out, NETWORK)
    lines = [{"statuses": f"{len(tiles)} tiles: {by_status}", "out": out,
              "reused": sum(len(statuses.get(s, ())) for s in ("done", "stopped")), "results": results_at}]
    lines.append(f"checked {int((pieces > 0).sum())} features in {g['polylines']} polylines: {counts['flip']} to "
                 f"flip ({int((in_conflict & (against == 1)).sum())} of them to check first), "
                 f"{int((in_conflict & (against == 0)).sum())} in conflict with their profile, "
                 f"{int(((against < 0) & (pieces > 0)).sum())} without a verdict")
    from ..output.finding_looks import findings_counted

    lines.append(findings_counted(counts, FINDING_KINDS) +
                 (f" (in {os.path.join(out, BLOCKS_FOLDER, 'findings.vrt')})" if blocks else
                  f" (in {os.path.join(out, NETWORK)}, layer findings)") +
                 "; the runs' mismatch rows compare elevations at nodes only and are not the lines to flip")
    filled = sum(results.get(t.name, {}).get("filled_cells") or 0 for t in tiles)
    if filled:
        lines.append(f"warning: --fill-nodata filled {filled} cells without data ({100 * filled / (len(tiles) * 1e6):.1f} "
                     f"% of the {len(tiles)} tiles): the verdict there rests on elevations it invented; the data's "
                     f"edges still count as where water leaves")
    from ..tile.ground_look import warning as ground_warning

    looks = ground_warning([(t.name, results.get(t.name, {}).get("ground")) for t in tiles])
    lines.extend([f"warning: {looks}"] if looks else [])
    from ..output.review_status import said

    lines.extend(said(g["review"]) if g.get("review") else [])
    if g.get("corrected") is not None:
        c = g["corrected"]
        lines.append(f"wrote the corrected copy {corrected}: " + ", ".join(f"{n} {s}" for s, n in c.items()) +
                     " (its rw_status)" + Z_SAID.get(z, ""))
        if g.get("culverts") is not None:
            from ..output.culverts import said as culverts_said

            lines.append(culverts_said(g["culverts"], os.path.join(out, *((BLOCKS_FOLDER, BLOCKS_INDEX) if blocks
                                                                            else (NETWORK,)))))
    for line in lines[1:]:
        say(line)
    parts = g.get("parts") or {"shared": 0, "again": 0, "seconds": 0.0}
    if blocks:
        count, rewritten = g["blocks"]
        wrote = (f"{results_at} ({count} blocks, {rewritten} of them written, the others as they were; a VRT per "
                 f"layer), {os.path.join(out, OVERVIEW_TIFF)}")
    else:
        wrote = results_at
    say(f"wrote {wrote} and {os.path.join(out, OVERVIEW)} in {total:.1f} s: planning "
        f"{timing['prepared']:.1f} s, cluster start {timing['cluster']:.1f} s, tile tasks "
        f"{timing['tasks']:.1f} s ({task_time:.1f} s of work; their results fetched in "
        f"{timing.get('fetches', 0)} batch{'' if timing.get('fetches', 0) == 1 else 'es'} in {timing.get('fetching', 0.0):.1f} s), layers and map {timing['layers']:.1f} s (of which the "
        f"verdict and findings {timing['verdict']:.1f} s here, {parts['seconds']:.1f} s on the workers; "
        f"{parts['shared']} batch{'' if parts['shared'] == 1 else 'es'} of parts across tiles, {parts['again']} "
        f"decided again; waiting for the "
        f"tiles' parts {timing.get('parts', 0.0):.1f} s, then " + ("for the blocks" if blocks else "the assembly") +
        f" {timing.get('after_parts', 0.0):.1f} s, waiting for the overview {timing.get('overview', 0.0):.1f} s" +
        (f", network.gpkg updated in place: the rows of {g['updated'][0]} of {g['updated'][1]} tiles written again"
         if g.get("updated") else "") + ")")
    bad = [name for status, names in statuses.items() if status != "done" for name in names]
    if bad:
        shown = ", ".join(bad[:20]) + (" ..." if len(bad) > 20 else "")
        lines.append(f"error: {len(bad)} tiles are not done: {shown}; their status and message are in the tiles "
                     f"layer")
        say(lines[-1])
    say(next_step(os.path.join(results_at, qlr_name()) if blocks else os.path.join(out, qlr_name())))
    return (1 if bad else 0), lines
