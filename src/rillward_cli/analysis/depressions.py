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
lowest rim and the channel leaving it carries the water on (holding). Its catchment is its basin
(a watershed of the ground from the depressions and the outlets) and the catchments of the
depressions whose spill level leads into it: all the ground its lines drain, as the window
shows it; where it ends a part, all the ground that part's lines drain (network_direction).

numpy is imported where it is used: the command line reads STORAGE_MM without it."""

STORAGE_MM = 50.0   # millimetres of runoff: a depression that holds this much of its catchment's keeps it
CELL = 2            # metres: the cells of the fill (plenty for volumes; a 1 m channel drains its cell)
LAKE = 0.05         # metres: cells the fill raises by less are not under a depression's spill level
MARGIN = 150        # metres of DEM read around a tile for its fill (1 m cells)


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

    def holding(self, points, storage_mm=STORAGE_MM):
        """Per point: the largest catchment (m²) whose STORAGE_MM of runoff the closed depression of
        its basin holds (its volume over the runoff depth), 0 where its catchment as the window
        sees it is already larger (it fills and spills), NaN where there is no closed depression."""
        import numpy as np
        if not len(points):
            return np.zeros(0)
        if self._holds is None:
            self._holds = self._basins()
        basin, volume, catchment = self._holds
        if basin is None:
            return np.full(len(points), np.nan)
        holds = volume / (storage_mm / 1000.0)
        holds = np.r_[np.nan, np.where(holds < catchment, 0.0, holds), np.nan]
        return holds[basin[self._cells(points)]]

    def _basins(self):
        """Per cell its basin (1..count the depressions, count + 1 the outlets), and per depression
        its volume (m³) and its catchment (m²)."""
        import numpy as np
        from scipy import ndimage
        from skimage.segmentation import watershed

        with np.errstate(invalid="ignore"):
            depth = np.nan_to_num(np.maximum(self.level - self.mean, 0.0))
        lake, count = ndimage.label(depth > LAKE, structure=np.ones((3, 3)))
        if not count:
            return None, None, None
        cell_area = float(self.cell * self.cell)
        index = np.arange(1, count + 1)
        volume = ndimage.sum_labels(depth, lake, index) * cell_area
        level = ndimage.maximum(np.nan_to_num(self.level), lake, index)
        edge = count + 1
        markers = lake.copy()
        markers[self.outlet] = edge
        z = np.where(np.isnan(self.ground), np.nanmin(self.ground) - 1.0, self.ground)
        basin = watershed(z, markers)
        own = np.bincount(basin.ravel(), minlength=edge + 1)[1:count + 1] * cell_area
        # Each depression spills into the basin across its lowest pass (the higher of two
        # neighbouring cells of different basins).
        rows, cols = z.shape
        a_parts, b_parts, h_parts = [], [], []
        for dr, dc in ((0, 1), (1, 0), (1, 1), (1, -1)):
            here = (slice(0, rows - dr), slice(max(0, -dc), cols - max(0, dc)))
            there = (slice(dr, rows), slice(max(0, dc), cols - max(0, -dc)))
            a, b = basin[here], basin[there]
            differ = a != b
            h = np.maximum(z[here], z[there])[differ]
            a, b = a[differ], b[differ]
            a_parts += [a, b]
            b_parts += [b, a]
            h_parts += [h, h]
        a, b, h = np.concatenate(a_parts), np.concatenate(b_parts), np.concatenate(h_parts)
        order = np.lexsort((b, h, a))
        first = order[np.r_[True, a[order][1:] != a[order][:-1]]] if len(order) else order
        target = np.full(edge + 1, edge)
        target[a[first]] = b[first]
        # Its catchment: its basin and, from the highest spill level down, the catchments of the
        # depressions that spill into it (the network's lines pass through them).
        catchment = own.astype(np.float64)
        for k in np.argsort(-level).tolist():
            t = target[k + 1]
            if t != edge and level[t - 1] <= level[k]:
                catchment[t - 1] += catchment[k]
        return basin, volume, catchment
