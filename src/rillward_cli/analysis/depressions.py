"""Which closed depressions of a tile's DEM fill and spill. A depression holds what drains into it
where its volume below its spill level is at least its catchment's area times a runoff depth
(--storage-mm); otherwise it fills, overflows at its lowest rim and the channel leaving it
carries the water on. Only one that holds ends a part of the network: its catchment is at least
its basin on the tile, and where it ends a part, all the ground that part's lines drain
(network_direction).

The depressions come from a fill of the DEM (priority flood, scikit-image's reconstruction by
erosion) at CELL metres, from the tile's sides and its cells without data, where water leaves
what the tile sees. Each depression's catchment is its basin (a watershed of the DEM from the
depressions and those outlets) and the catchments of the depressions whose spill level leads
into it: all the ground its lines drain, as the network shows it. A depression cut by a tile side is open in this tile: its
ends are left as the rings (end_ground) see them."""

STORAGE_MM = 50.0   # millimetres of runoff: a depression that holds this much of its catchment's keeps it
CELL = 2            # cells of the DEM per side of the fill's cells (a fill at 2 m is plenty for volumes)
LAKE = 0.05         # metres: cells the fill raises by less are not under a depression's spill level


def holding(points, grid, west, north, storage_mm=STORAGE_MM):
    """Per point: the largest catchment (m²) whose STORAGE_MM of runoff the closed depression of
    its basin holds (its volume over the runoff depth), 0 where its catchment as the tile sees it
    is already larger (it fills and spills), NaN where the tile sees no closed depression there."""
    import numpy as np
    from skimage.morphology import reconstruction
    from skimage.segmentation import watershed

    out = np.full(len(points), np.nan)
    rows, cols = grid.shape
    if not len(points) or rows < 2 * CELL or cols < 2 * CELL:
        return out
    r2, c2 = rows // CELL, cols // CELL
    z = grid[:r2 * CELL, :c2 * CELL].reshape(r2, CELL, c2, CELL).astype(np.float64).mean(axis=(1, 3))
    hole = ~np.isfinite(z)
    if hole.all():
        return out
    floor = np.nanmin(z) - 1.0
    z = np.where(hole, floor, z)  # water leaves the data into its holes
    outlet = hole.copy()
    outlet[0], outlet[-1], outlet[:, 0], outlet[:, -1] = True, True, True, True
    seed = np.where(outlet, z, z.max())
    fill = reconstruction(seed, z, method="erosion")
    from scipy import ndimage

    lake, count = ndimage.label(fill - z > LAKE, structure=np.ones((3, 3)))
    if not count:
        return out
    cell_area = float(CELL * CELL)
    depth = fill - z
    volume = ndimage.sum_labels(depth, lake, np.arange(1, count + 1)) * cell_area
    level = ndimage.maximum(fill, lake, np.arange(1, count + 1))
    markers = lake.copy()
    edge = count + 1
    markers[outlet] = edge
    basin = watershed(z, markers)
    own = np.bincount(basin.ravel(), minlength=edge + 1)[1:count + 1] * cell_area
    # Each depression spills into the basin across its lowest pass (the highest of two
    # neighbouring cells of different basins).
    a_parts, b_parts, h_parts = [], [], []
    for dr, dc in ((0, 1), (1, 0), (1, 1), (1, -1)):
        here = (slice(0, r2 - dr), slice(max(0, -dc), c2 - max(0, dc)))
        there = (slice(dr, r2), slice(max(0, dc), c2 - max(0, -dc)))
        a, b, za, zb = basin[here], basin[there], z[here], z[there]
        differ = a != b
        h = np.maximum(za, zb)[differ]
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
    catchment = own.copy()
    for k in np.argsort(-level).tolist():
        t = target[k + 1]
        if t != edge and level[t - 1] <= level[k]:
            catchment[t - 1] += catchment[k]
    holds = volume / (storage_mm / 1000.0)
    holds = np.r_[np.nan, np.where(holds < catchment, 0.0, holds), np.nan]
    r = np.clip(np.floor((north - points[:, 1]) / CELL).astype(np.int64), 0, r2 - 1)
    c = np.clip(np.floor((points[:, 0] - west) / CELL).astype(np.int64), 0, c2 - 1)
    return holds[basin[r, c]]
