"""Prints the figures of tile/ground_look for every raster of samples/ground_looks (bare earth of
each terrain family, the demo area, the real LiDAR DEM where tests/test_real_dem.py fetched it, a
surface model, centimetres) and how each looks, then what the figures cost a tile task: one tile
of a generated 3 x 3 km area run again and again, with and without them, in turns:
    .venv/bin/python tools/ground_look_check.py [FOLDER]"""

import glob
import os
import statistics
import sys
import tempfile
import time

from rillward_cli.samples import area_data, ground_looks
from rillward_cli.tile import ground_look

TURNS = 12


def looks_table():
    print(f"{'raster':34} {'steps':>8} {'rough':>7} {'median':>9} {'spread':>8} {'cells':>8}  look")
    with tempfile.TemporaryDirectory() as d:
        for name, make in ground_looks.RASTERS.items():
            made = make()
            if made is None:
                print(f"{name:34} (not fetched: run tools/real_dem_check.py)")
                continue
            f = ground_look.figures(ground_looks.tile_grid(*made, d))
            print(f"{name:34} {100 * f['steps']:7.2f}% {f['rough']:7.3f} {f['median']:9.1f} {f['spread']:8.1f} "
                  f"{f['cells']:8d}  {ground_look.look(f) or 'bare earth'}")


def task_cost(folder):
    from rillward_cli.area import pipeline, tile_tasks
    from rillward_cli.area.planning import plan
    from rillward_cli.area.planning.line_rows import read_line_rows
    from rillward_cli.area.planning.options import CheckOptions
    from rillward_cli.area.tasks import task
    from rillward_cli.tile.raster_window import read_mosaic

    if not os.path.exists(os.path.join(folder, "drains.gpkg")):
        area_data.write_area(folder, 513000.0, 4652000.0, 3, 3)
    lines, dems = os.path.join(folder, "drains.gpkg"), sorted(glob.glob(os.path.join(folder, "*.tif")))
    rows = read_line_rows(lines, "drains", None)
    rasters = plan.read_rasters(dems)
    pieces = plan.line_pieces(lines, "drains", rows.fids, rows.bounds, rasters, rows.long_wkb)
    tiles = plan.plan_tiles(rows.fids, rows.bounds, rasters, 0.7, pieces, rows.hashes)
    area = pipeline.Plan(tiles, rows.fids, rasters, "drains", None, plan.edge_rules(rows.bounds, tiles, pieces))
    tile = next(t for t in tiles if t.name == "514_4651")  # the middle one
    real = ground_look.figures
    with tempfile.TemporaryDirectory() as out:
        spec = tile_tasks.tile_spec(area, CheckOptions(dems=tuple(dems), lines=lines, out=out, snap=0.7, force=True),
                                  tile)
        task.run_tile(spec)  # the first pays for imports
        took = {True: [], False: []}
        for k in range(TURNS):
            for use in ((True, False) if k % 2 else (False, True)):
                ground_look.figures = real if use else (lambda grid: None)
                start = time.perf_counter()
                assert task.run_tile(spec)["status"] == "done"
                took[use].append(time.perf_counter() - start)
        ground_look.figures = real
        grid, _ = read_mosaic(spec["dems"], spec["west"], spec["north"])
        alone = []
        for _ in range(TURNS):
            start = time.perf_counter()
            real(grid)
            alone.append(time.perf_counter() - start)
    on, off, fig = (statistics.median(v) for v in (took[True], took[False], alone))
    print(f"tile task: {on:.3f} s with the figures, {off:.3f} s without ({on / off:.3f} x); the figures alone "
          f"{1000 * fig:.1f} ms, {fig / off:.1%} of the task without them (medians of {TURNS} turns)")


def main():
    looks_table()
    task_cost(sys.argv[1] if len(sys.argv) > 1 else "build/ground-look-area")
    return 0


if __name__ == "__main__":
    sys.exit(main())
