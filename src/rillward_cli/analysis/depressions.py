"""The tile's closed depressions, from one fill of its DEM: every cell raised to the lowest level
at which water could leave it for the edge of the window read or for cells without data (a
priority flood: scikit-image's reconstruction by erosion). The window is the tile and MARGIN
metres around it from the rasters that cover them, so that a depression cut by a tile side is
closed as the ground closes it; where the data end (no raster beyond), water leaves as it does
at the window's edge. The fill is drawn on cells of CELL metres, each the lowest of its 1 m cells,
so that a channel a metre wide still drains its cell.

Two rules read it. A line that runs through a depression and leaves it over its rim climbs on
the ground but not on the filled surface: that climb is how water flows there, not a culvert
(profiles: depth_at, level_at). And a depression ends a part of the network only where it holds
what drains into it: its volume below its spill level (over each cell's mean ground) at least
its catchment's area times a runoff depth (--storage-mm); otherwise it fills, overflows at its
lowest rim and the channel leaving it carries the water on (holding). Its catchment is the
ground that drains to it, D8 on the filled surface (drainage): each cell to its steepest lower
neighbour, each filled depression to the pass it spills over, through the depressions that spill
into it, as the window shows it. What enters across the tile's sides along the network's lines
(drains: the ground through each crossing, the depressions its water passes) and, where it ends
a part, all the ground that part's lines drain are added where the tiles meet
(spill_levels.spilling).

numpy is imported where it is used: the command line reads STORAGE_MM without it."""

STORAGE_MM = 50.0   # millimetres of runoff: a depression that holds this much of its catchment's keeps it
CELL = 2            # metres: the cells of the fill (plenty for volumes; a 1 m channel drains its cell)
LAKE = 0.05         # metres: cells the fill raises by less are not under a depression's spill level
MARGIN = 150        # metres of DEM read around a tile for its fill (1 m cells)
CHAIN = 8           # closed depressions followed down from a line's crossing of a tile side
REACH = 10          # metres: a line crossing a tile side lies this near the channel that carries its water


def blocks(grid, cell):
    """Each CELL x CELL block's lowest value and its mean (NaN where the whole block has none)."""
    import numpy as np

    rows, cols = grid.shape[0] // cell, grid.shape[1] // cell
    b = grid[:rows * cell, :cols * cell].reshape(rows, cell, cols, cell)
    lowest = np.fmin.reduce(np.fmin.reduce(b, axis=3), axis=1)
    count = np.isfinite(b).sum(axis=(1, 3))
    mean = np.where(count > 0, np.nansum(b, axis=(1, 3)) / np.maximum(count, 1), np.nan)
    return lowest, mean


def flood(ground):
    """GROUND raised to its spill levels, and the outlets: the outermost ring and the cells
    without data (NaN), which let water out and stay as they are."""
    import numpy as np

    from skimage.morphology import reconstruction

    hole = np.isnan(ground)
    outlet = hole.copy()
    outlet[0], outlet[-1], outlet[:, 0], outlet[:, -1] = True, True, True, True
    if hole.all():
        return ground.copy(), outlet
    z = np.where(hole, np.nanmin(ground) - 1.0, ground)  # water leaves the data into its holes
    level = reconstruction(np.where(outlet, z, z.max()), z, method="erosion")
    return np.where(hole, np.nan, level), outlet


class Depressions:
    """The closed depressions of a tile, from WINDOW: its DEM with PAD cells of margin on each
    side (0: the tile alone), its tile's north-west corner at WEST, NORTH."""

    def __init__(self, window, west, north, pad=0, cell=CELL):
        import numpy as np
        self.west, self.north, self.cell = west - pad, north + pad, cell
        grid = window.astype(np.float64, copy=False)
        if min(grid.shape) < cell:
            grid = np.full((cell, cell), np.nan)
        self.ground, self.mean = blocks(grid, cell)
        self.level, self.outlet = flood(self.ground)
        self.depth = np.nan_to_num(self.level - self.ground)
        self._holds = None

    def _cells(self, xy):
        import numpy as np
        r = np.clip(((self.north - xy[:, 1]) // self.cell).astype(np.int64), 0, self.depth.shape[0] - 1)
        c = np.clip(((xy[:, 0] - self.west) // self.cell).astype(np.int64), 0, self.depth.shape[1] - 1)
        return r, c

    def depth_at(self, xy):
        """The depth of the closed depression at each position (0 outside one)."""
        return self.depth[self._cells(xy)]

    def level_at(self, xy):
        """The filled surface's level (NaN outside the data)."""
        return self.level[self._cells(xy)]

    def _drained(self):
        if self._holds is None:
            self._holds = drainage(self.level, self.mean, self.outlet, self.cell)
        return self._holds

    def holding(self, points, storage_mm=STORAGE_MM):
        """Per point: the largest catchment (m²) whose STORAGE_MM of runoff the closed depression
        its cell drains to holds (its volume over the runoff depth), 0 where the ground that drains
        to it in the window is already larger (it fills and spills), NaN where it drains to none;
        and that ground (m², NaN where none)."""
        import numpy as np
        basin, _, volume, catchment, _ = self._drained()
        if not len(points) or basin is None:
            return np.full(len(points), np.nan), np.full(len(points), np.nan)
        holds = volume / (storage_mm / 1000.0)
        holds = np.r_[np.nan, np.where(holds < catchment, 0.0, holds)]
        at = basin[self._cells(points)]
        return holds[at], np.r_[np.nan, catchment][at]

    def drains(self, points, reach=REACH):
        """Per point: the ground (m²) that drains through the cell of most such ground within REACH
        metres (where a line's channel lies), and the closed depressions that cell's water passes
        through, nearest first (CHAIN columns, 0 beyond); per point its own cell's depression too."""
        import numpy as np
        from scipy import ndimage
        basin, area, _, _, below = self._drained()
        if basin is None:
            zero = np.zeros(len(points), np.int64)
            return np.zeros(len(points)), np.zeros((len(points), CHAIN), np.int64), zero
        r, c = self._cells(points)
        half = int(reach // self.cell)
        most = ndimage.maximum_filter(area, size=2 * half + 1, mode="nearest")
        # The cell of that most ground: the first within the square, row by row.
        rows, cols = area.shape
        best = np.full(len(points), -1)
        for dr in range(-half, half + 1):
            for dc in range(-half, half + 1):
                rr, cc = np.clip(r + dr, 0, rows - 1), np.clip(c + dc, 0, cols - 1)
                hit = (best < 0) & (area[rr, cc] == most[r, c])
                best[hit] = rr[hit] * cols + cc[hit]
        best = np.where(best < 0, r * cols + c, best)
        chain = np.zeros((len(points), CHAIN), np.int64)
        chain[:, 0] = basin.ravel()[best]
        for k in range(1, CHAIN):
            chain[:, k] = below[chain[:, k - 1]]
        return most[r, c], chain, basin[r, c]


# The eight neighbours of a cell.
STEPS = ((-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1))


def drainage(level, mean, outlet, cell):
    """Where water goes on the filled surface LEVEL, D8: each cell to its steepest lower neighbour,
    each flat (cells with none lower, all at one level: a filled depression and its pass) to one
    cell of its rim at its level that has one, the OUTLET cells nowhere (water leaves the window).
    Returns per cell the closed depression it drains to (1..count, 0 none: a flat the fill raises
    by LAKE or less is on the way, not a depression) and the ground that drains through it (m²);
    per depression its volume below its spill level (m³, over each cell's MEAN ground) and its
    catchment (m²): the ground that drains into it, through the depressions that spill into it
    and the depression it spills into (0 none; index 0 unused). None five times where the window
    holds no closed depression."""
    import numpy as np
    from scipy import ndimage

    rows, cols = level.shape
    size = rows * cols
    hole = np.isnan(level)
    z = np.where(hole, np.nanmin(level) - 1.0 if not hole.all() else 0.0, level)
    padded = np.pad(z, 1, constant_values=np.inf)
    index = np.pad(np.arange(size).reshape(z.shape), 1, constant_values=-1)
    slope = np.zeros(z.shape)
    to = np.arange(size).reshape(z.shape)
    same = []
    for dr, dc in STEPS:
        there = padded[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols]
        which = index[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols]
        drop = (z - there) / (1.41421356 if dr and dc else 1.0)
        steeper = drop > slope
        slope = np.where(steeper, drop, slope)
        to = np.where(steeper, which, to)
        same.append((there == z, which))
    flat = (slope <= 0) & ~outlet
    flats, count = ndimage.label(flat, structure=np.ones((3, 3)))
    with np.errstate(invalid="ignore"):
        depth = np.nan_to_num(np.maximum(level - mean, 0.0))
    lake = depth > LAKE
    deep = ndimage.maximum(lake, flats, np.arange(1, count + 1)).astype(bool) if count else np.zeros(0, bool)
    if not deep.any():
        return None, None, None, None, None
    # Each flat leaves by one cell of its rim at its level that water leaves (the first by index).
    exit_of = np.full(count + 1, size)
    flat_cells = flats.ravel()
    for equal, there in same:
        rim = equal & flat & (there >= 0)
        rim[rim] = ~flat.ravel()[there[rim]]
        np.minimum.at(exit_of, flat_cells[rim.ravel()], there[rim].ravel())
    to = to.ravel()
    leaves = flat.ravel() & (exit_of[flat_cells] < size)
    to[leaves] = exit_of[flat_cells[leaves]]
    # Each cell's way down in steps (pointer jumping: a few passes), then the ground through each
    # cell summed from the farthest cells down; where a way first stops in a depression or at an outlet.
    me = np.arange(size)
    number = np.zeros(count + 1, np.int64)
    number[1:][deep] = np.arange(1, int(deep.sum()) + 1)
    stop = (number[flat_cells] > 0) | (to == me)
    first = jumped(np.where(stop, me, to))[0]
    steps = jumped(to)[1]
    order = np.argsort(-steps, kind="stable")
    bounds = np.flatnonzero(np.diff(steps[order])) + 1
    area = np.ones(size)
    for chunk in np.split(order, bounds):
        if steps[chunk[0]] == 0:
            break
        np.add.at(area, to[chunk], area[chunk])
    area *= float(cell * cell)
    basin = number[flat_cells[first]]
    kept = int(deep.sum())
    volume = ndimage.sum_labels(np.where(lake, depth, 0.0), number[flats], np.arange(1, kept + 1)) * float(cell * cell)
    catchment = np.bincount(number[flat_cells], weights=area, minlength=kept + 1)[1:]
    exits = exit_of[1:][deep]
    below = np.r_[0, np.where(exits < size, basin[np.minimum(exits, size - 1)], 0)]
    return basin.reshape(z.shape), area.reshape(z.shape), volume, catchment, below


def jumped(to):
    """Per cell, following TO (each cell's next; itself where water stops): where it stops, and
    in how many steps (pointer jumping: each pass doubles the steps taken)."""
    import numpy as np
    steps = (to != np.arange(len(to))).astype(np.int64)
    up = to
    while True:
        further = up[up]
        if np.array_equal(further, up):
            return up, steps
        steps = steps + steps[up]
        up = further
