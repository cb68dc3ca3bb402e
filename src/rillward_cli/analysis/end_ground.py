"""What the DEM says around each line end: whether its coverage ends within EDGE metres (cells
without data: declared nodata, a mask, outside every raster), so that water may leave or enter
the data there as at the area's edge; and how deep a closed depression of the ground holds the
end, the only evidence that water stays at a node inside the data (a sink).

A depression is closed at a radius when every sample of the ring around the end lies higher
than the end's bottom; its depth is the lowest of the ring above that bottom, the deepest over
RINGS. A ring that meets cells without data, or runs off the area, is not closed: nothing says
the ground holds the water there. Beyond a tile side that another tile continues, the ring's
samples are left out (that tile sees them), up to WHOLE metres; a wider ring reaching there is
not closed (the tile cannot tell). The widest ring finds a kettle or a pond whose flat bottom
(its water) reaches far around the node. A ring's samples lie at most SPACING apart, so that
the gap where a stream leaves is not stepped over."""

import numpy as np

from ..arrays import unique_rows
from .profiles import sample

RINGS = (5.0, 10.0, 20.0, 40.0, 80.0)  # metres: radii at which a closed depression is looked for
ANGLES = 16
SPACING = 2.0                     # metres: at most this far between a ring's samples (an outlet gap)
WHOLE = 40.0                      # metres: a wider ring counts only where the tile holds it whole
WIDE_DEPTH = 3.0                  # metres: and only where it holds the end this deep
BOTTOM = 1.5                      # metres: the bottom of an end is the lowest within this reach
SINK_DEPTH = 0.3                  # metres: a closed depression shallower than this is the DEM's noise


def near_no_data(points, covered, west, north, reach):
    """Per point: whether a cell of the tile without data (COVERED False) lies within REACH metres."""
    rows, cols = covered.shape
    out = np.zeros(len(points), bool)
    if covered.all() or not len(points):
        return out
    c = np.floor(points[:, 0] - west).astype(np.int64)
    r = np.floor(north - points[:, 1]).astype(np.int64)
    span = int(np.ceil(reach)) + 1
    for dr in range(-span, span + 1):
        for dc in range(-span, span + 1):
            rr, cc = r + dr, c + dc
            inside = (rr >= 0) & (rr < rows) & (cc >= 0) & (cc < cols)
            hole = np.zeros(len(points), bool)
            hole[inside] = ~covered[rr[inside], cc[inside]]
            # Distance from the point to the cell's square.
            x0, y1 = west + cc, north - rr
            dx = np.maximum(np.maximum(x0 - points[:, 0], points[:, 0] - (x0 + 1.0)), 0.0)
            dy = np.maximum(np.maximum((y1 - 1.0) - points[:, 1], points[:, 1] - y1), 0.0)
            out |= hole & (np.hypot(dx, dy) <= reach)
    return out


def depression_depth(points, grid, west, north, sides=(True,) * 4):
    """Per point: the depth of the closed depression around it (0 where none; NaN where the DEM
    has no elevation at it). SIDES: which of the tile's north, south, west and east sides are the
    area's edge (the ground beyond them is unknown)."""
    if not len(points):
        return np.zeros(0)
    # Ends that meet at a node share its ground: each node once.
    points, _, again = unique_rows(np.round(points, 3))
    n = len(points)
    size_y, size_x = grid.shape
    limits = ((lambda e, s: s < 0.5), (lambda e, s: s > size_y - 0.5), (lambda e, s: e < 0.5),
              (lambda e, s: e > size_x - 0.5))

    def ring(radius, at, angle):
        """The ring's samples around the points AT: -inf where it is not closed (no data, the
        area's edge), +-inf beyond a side another tile continues."""
        ux, uy = radius * np.cos(angle), radius * np.sin(angle)
        x = (points[at, 0][:, None] + ux[None, :]).ravel()
        y = (points[at, 1][:, None] + uy[None, :]).ravel()
        z = sample(grid, np.column_stack([x, y]), west, north)
        e, s = x - west, north - y
        z[np.isnan(z)] = -np.inf
        # Unknown (not closed) beyond the area's edge; left out beyond a side another tile
        # continues, which wins where a sample lies beyond both.
        for is_edge in (True, False):
            for beyond, side in zip(limits, sides):
                if side == is_edge:
                    z[beyond(e, s)] = -np.inf if is_edge or radius > WHOLE else np.inf
        return z.reshape(len(at), len(angle))

    every = np.arange(n)
    near = ring(BOTTOM, every, np.linspace(0.0, 2 * np.pi, ANGLES, endpoint=False))
    bottom = np.fmin(sample(grid, points, west, north), np.fmin.reduce(np.where(np.isinf(near), np.nan, near), axis=1))
    with np.errstate(invalid="ignore"):
        depth = np.zeros(n)
        for radius in RINGS:
            floor = 0.0 if radius <= WHOLE else WIDE_DEPTH
            angle = np.linspace(0.0, 2 * np.pi, max(ANGLES, int(np.ceil(2 * np.pi * radius / SPACING))),
                                endpoint=False)
            # The lowest of some of a ring's samples bounds the ring's own: only the ends that a
            # few samples (ANGLES // 4, then ANGLES) leave closed deeper than seen so far take the
            # whole ring. On sloping ground one of the first four already lies below the bottom.
            maybe = every
            for samples in (ANGLES // 4, ANGLES, len(angle)):
                low = ring(radius, maybe, angle[np.arange(samples) * len(angle) // samples]).min(axis=1)
                keep = (low - bottom[maybe] > depth[maybe]) & (low - bottom[maybe] >= floor)
                maybe, low = maybe[keep], low[keep]
                if samples == len(angle):
                    break
            seen = np.where(np.isfinite(low), low - bottom[maybe], 0.0)
            # So wide, a shallow closed contour is the lie of flat ground, not a depression.
            depth[maybe] = np.fmax(depth[maybe], np.where(seen >= floor, seen, 0.0))
    return np.where(np.isfinite(bottom), np.maximum(depth, 0.0), np.nan)[again]
