"""Whether a tile's DEM looks like bare earth: cheap figures of its window as read (the share of its
cells at a step, its roughness, the middle and spread of its values), and the warning when they
look like a surface model (canopy and buildings) or like centimetres without a scale. A warning,
never a refusal: the user knows the data."""

import numpy as np

STEP = 2.0  # metres of second difference within one cell: a wall or a crown, not a slope of the ground
SURFACE_SHARE = 0.05  # share of cells at a step past which a tile looks like a surface model
BARE_SHARE = 0.01  # what bare-earth ground seldom exceeds (cliffs, quarries, banks)
CM_MEDIAN = 9000.0  # no ground lies this high: the values are not metres
CM_SPREAD = 1500.0  # metres between a tile's 1st and 99th percentile: not on 1 km of ground
ROUGH_CM = 1.0  # metres of median second difference: rough everywhere, as centimetres are
FEW = 10000  # cells with data below which a tile's figures say too little
EVERY = 4  # the figures from every 4th row: a quarter of the work, as telling


def figures(grid):
    """The tile's figures, from every EVERY-th row: cells with data, the share of them at a step (a
    second difference over STEP across or along), the median absolute second difference across (its
    roughness), and its values' median and spread (1st to 99th percentile). None when it has fewer
    than FEW cells with data."""
    mid = grid[2:-1:EVERY]
    rows = len(mid)
    above, below = grid[1:-2:EVERY][:rows], grid[3::EVERY][:rows]
    across = np.abs(mid[:, 2:] - 2 * mid[:, 1:-1] + mid[:, :-2])
    along = np.abs(above[:, 1:-1] - 2 * mid[:, 1:-1] + below[:, 1:-1])
    known = np.isfinite(across) & np.isfinite(along)
    cells = int(known.sum()) * EVERY
    if cells < FEW:
        return None
    with np.errstate(invalid="ignore"):
        steps = int(((across > STEP) | (along > STEP))[known].sum()) * EVERY
    # The middle, spread and roughness from every EVERY-th cell of those rows: a 1 km tile has plenty.
    values = mid[:, ::EVERY][np.isfinite(mid[:, ::EVERY])]
    low, middle, high = np.percentile(values, [1, 50, 99])
    rough = across[:, ::EVERY][known[:, ::EVERY]]
    return {"cells": cells, "steps": steps / cells, "rough": float(np.median(rough)),
            "median": float(middle), "spread": float(high - low)}


def look(fig):
    """centimetres, surface, or None (bare earth as far as the figures tell)."""
    if not fig:
        return None
    if fig["median"] > CM_MEDIAN or fig["spread"] > CM_SPREAD:
        return "centimetres"
    if fig["steps"] > SURFACE_SHARE:
        return "surface"
    return None


def warning(named):
    """The one warning for the tiles NAMED ([(tile's name or None, figures or None)]), or None: the most
    common look among those that look wrong, with the figures of its plainest tile and the fix."""
    known = [(name, fig) for name, fig in named if fig]
    looks = [(name, fig, look(fig)) for name, fig in known]
    wrong = [x for x in looks if x[2]]
    if not wrong:
        return None
    kinds = [x[2] for x in wrong]
    kind = max(set(kinds), key=kinds.count)
    mine = [x for x in wrong if x[2] == kind]
    name, fig, _ = max(mine, key=lambda x: (x[1]["median"], x[1]["spread"]) if kind == "centimetres"
                       else x[1]["steps"])
    where = ((f"on the tile {name}" if name else "on the tile") if len(known) == 1 else
             f"on {len(mine)} of {len(known)} tiles (such as {name})")
    if kind == "centimetres":
        return (f"the DEM's values look like centimetres, not metres: {where} they lie around {fig['median']:,.0f} "
                f"and span {fig['spread']:,.0f} across the tile, a hundred times any plausible ground, so every "
                f"climb is a hundred times too steep; give the raster its scale (gdal_edit.py -scale 0.01 DEM.tif) "
                f"or --z-unit if it is in feet")
    also = (f"; its median second difference, {fig['rough']:.2f} m, is that of centimetres as well: if its values "
            f"are centimetres, give the raster its scale (gdal_edit.py -scale 0.01 DEM.tif)"
            if fig["rough"] > ROUGH_CM else "")
    return (f"the DEM looks like a surface model (canopy and buildings), not bare earth: {where} "
            f"{100 * fig['steps']:.0f} % of the cells lie at a step of over {STEP:g} m (bare earth: under "
            f"{100 * BARE_SHARE:g} %); lines over roofs and trees climb where the water does not: give a bare-earth "
            f"DTM (the ground-classified DEM of the LiDAR delivery){also}")
