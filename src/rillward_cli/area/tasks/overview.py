"""The overview's ground, read beside the tile tasks: the hillshade's grid over the planned tiles'
squares (it depends on the rasters and those squares alone), cut into pieces by the blocks of
tiles, a task per piece submitted to the cluster with the tile tasks. Each piece reads only the
rasters over it and is kept in DIR/tiles/relief/E_N.npz (E_N: its block's corner): a re-run
reads again only the pieces whose rasters' files (or the grid) changed. The overview's own task,
after the layers, lays the tiles' thumbnails and findings over the pieces (and reads a piece
itself only when its task could not keep it)."""

import dataclasses
import os
import time

from ... import fs_paths
from ...output import area_hillshade
from ...output.area_map import data_frame
from ...tile.frame import SIZE, tile_name
from ..planning.outputs import HILLSHADE, RELIEF
from ..planning.resume import stamp


@dataclasses.dataclass
class Shading:
    """The grid as the overview's task takes it (SPEC: bounds, cell and its pieces, each with its
    path, staged, key, bounds, first row and column, rasters, band, nodata, again), and the
    futures of the tasks that keep them: held until the overview is drawn, as the cluster drops a
    task that no one holds."""
    spec: dict
    futures: list = dataclasses.field(default_factory=list)


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def relief_pieces(plan, options, files_of, side):
    """The grid of PLAN's tiles and its pieces along the blocks of SIDE metres, each with the
    rasters of OPTIONS.dems over it (in their order: the first listed wins) and its key."""
    out = os.path.abspath(options.out)
    bounds, cell = area_hillshade.grid_of(data_frame({"tiles": [(t.name, t.west, t.north, None) for t in plan.tiles]}))
    given = [fs_paths.absolute(d) for d in options.dems]
    over = {fs_paths.absolute(r.path): r.bounds for r in plan.rasters}
    now = time.time_ns()
    pieces = []
    for piece in area_hillshade.pieces_of(bounds, cell, side):
        name = tile_name(*piece["corner"])
        # A raster whose bounds are unknown is read by every piece.
        dems = [d for d in given if d not in over or overlaps(over[d], piece["bounds"])]
        stamps = [stamp(f) for f in sorted({f for d in dems for f in files_of.get(d, [d])})]
        # --force and --verify read it again: its rasters' contents are not compared.
        pieces.append(dict(piece, name=name, dems=dems, cell=cell, band=options.band, nodata=options.nodata,
                           path=os.path.join(out, RELIEF, f"{name}.npz"),
                           staged=os.path.join(out, RELIEF, f"{name}.{now}.part.npz"),
                           key=area_hillshade.key_of(dems, stamps, piece["bounds"], cell, options.band, options.nodata),
                           again=bool(options.force or options.verify)))
    return {"bounds": bounds, "cell": cell, "pieces": pieces}


def submit_hillshade(client, plan, options, files_of, side=None):
    """The hillshade's grid of PLAN's tiles read on the workers from the rasters OPTIONS.dems
    (their files: FILES_OF), a task per piece of SIDE metres (the blocks'); None without tiles."""
    from ..workers import worker_deaths
    from ..writing.blocks import tiles_across

    if not plan.tiles:
        return None
    out = os.path.abspath(options.out)
    spec = relief_pieces(plan, options, files_of, side or tiles_across() * SIZE)
    forget_others(out, spec["pieces"])
    futures = []
    for piece in spec["pieces"]:
        if not piece["dems"]:
            continue
        key = f"rillward-hillshade-{piece['name']}-{time.time_ns()}"
        # Behind the tile tasks in the queue: a worker it kills holds no tile waiting for its turn,
        # and it is read while the last tiles run, long before the overview needs it. Tried once:
        # without it the overview reads the piece itself.
        futures.append(client.submit(worker_deaths.attempt, "hillshade", key, os.path.dirname(piece["path"]),
                                     area_hillshade.keep, piece, piece["dems"], tries=1, key=key, pure=False,
                                     priority=-1))
    return Shading(spec, futures)


def forget_others(out, pieces):
    """The pieces an earlier check kept that are no longer the grid's, and its whole grid of one
    piece (before pieces), removed."""
    folder = os.path.join(out, RELIEF)
    os.makedirs(folder, exist_ok=True)
    wanted = {os.path.basename(p["path"]) for p in pieces}
    for e in os.scandir(folder):
        if e.name.endswith(".npz") and ".part" not in e.name and e.name not in wanted:
            os.remove(e.path)
    old = os.path.join(out, HILLSHADE)
    if os.path.exists(old):
        os.remove(old)


def spec_of(shading):
    return None if shading is None else shading.spec
