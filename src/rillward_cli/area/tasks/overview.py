"""The overview's ground, read beside the tile tasks: the hillshade's grid over the planned tiles'
squares (it depends on the rasters and those squares alone) is submitted to the cluster with the
tile tasks, kept in DIR/tiles/ and reused by a re-run whose rasters and squares are unchanged.
The overview's own task, after the layers, lays the tiles' thumbnails and findings over it (and
reads the grid itself only when that task could not keep it)."""

import dataclasses
import os
import time

from ... import fs_paths
from ...output import area_hillshade
from ...output.area_map import data_frame
from ..planning.outputs import HILLSHADE, HILLSHADE_STAGED
from ..planning.resume import stamp


@dataclasses.dataclass
class Shading:
    """The grid as the overview's task takes it (SPEC: path, staged, key, bounds, cell, band,
    nodata, again), and the future of the task that keeps it: held until the overview is drawn, as the
    cluster drops a task that no one holds."""
    spec: dict
    future: object = None


def submit_hillshade(client, plan, options, files_of):
    """The hillshade's grid of PLAN's tiles read on a worker from the rasters OPTIONS.dems (their
    files: FILES_OF); None without tiles."""
    from ..workers import worker_deaths

    if not plan.tiles:
        return None
    out = os.path.abspath(options.out)
    bounds, cell = area_hillshade.grid_of(data_frame({"tiles": [(t.name, t.west, t.north, None) for t in plan.tiles]}))
    dems = [fs_paths.absolute(d) for d in options.dems]
    stamps = [stamp(f) for f in sorted({f for d in dems for f in files_of.get(d, [d])})]
    now = time.time_ns()
    # --force and --verify read it again: its rasters' contents are not compared.
    spec = {"path": os.path.join(out, HILLSHADE), "staged": os.path.join(out, HILLSHADE_STAGED.format(now)),
            "key": area_hillshade.key_of(dems, stamps, bounds, cell, options.band, options.nodata), "bounds": bounds,
            "cell": cell, "band": options.band, "nodata": options.nodata, "again": bool(options.force or options.verify)}
    key = f"rillward-hillshade-{now}"
    # Behind the tile tasks in the queue: a worker it kills holds no tile waiting for its turn, and it
    # is read while the last tiles run and the verdict is drawn, long before the overview needs it.
    # Tried once: without it the overview reads the DEMs itself.
    return Shading(spec, client.submit(worker_deaths.attempt, "hillshade", key, out, area_hillshade.keep, spec, dems,
                                       tries=1, key=key, pure=False, priority=-1))


def spec_of(shading):
    return None if shading is None else shading.spec
