"""The array code behind prepare's input files against plain references: the DEM text row by row
as Python formats it, and the ends near segments as an STRtree finds them."""

import numpy as np
import pytest
import shapely

from rillward_cli.arrays import boxes_at_points
from rillward_cli.tile.frame import CELLS, MODULE_NORTH, MODULE_WEST
from rillward_cli.tile.input_files import dem_rows

RNG = np.random.default_rng(28)


def elevation_text(mm):
    return f"{'-' if mm < 0 else ''}{abs(mm) // 1000}.{abs(mm) % 1000:03d}"


def grid(low, high, holes=0.0):
    z = low + RNG.random((CELLS, CELLS)) * (high - low)
    z[RNG.random(z.shape) < holes] = np.nan
    return z


@pytest.mark.parametrize("z", [
    grid(379.0, 429.0),                 # a tile's relief: one table of its millimetres
    grid(379.0, 429.0, holes=0.02),      # cells without data among them
    grid(0.0, 9000.0),                  # more millimetres apart than one table holds
    grid(-12.0, 40.0, holes=0.01),      # below the datum
    grid(100000.0, 123456.0),           # more whole digits than the ready texts
], ids=["relief", "holes", "wide", "negative", "six-digits"])
def test_dem_rows_are_the_values_as_python_writes_them(z):
    rows = dem_rows(z)
    finite = np.isfinite(z).ravel()
    mm = np.rint(np.where(finite, z.ravel(), 0.0) * 1000.0).astype(np.int64)
    whole_digits = len(str(int(np.abs(mm).max()) // 1000))
    width = max((1 if (mm < 0).any() else 0) + whole_digits + 4, 3 if not finite.all() else 0)
    picked = np.r_[0, CELLS * CELLS - 1, np.argmin(mm), np.argmax(mm), np.flatnonzero(~finite)[:50],
                   RNG.integers(0, CELLS * CELLS, 3000)]
    for k in picked.tolist():
        r, c = divmod(k, CELLS)
        value = elevation_text(int(mm[k])) if finite[k] else "nan"
        expected = f"{MODULE_WEST + 0.5 + c:.2f}\t{MODULE_NORTH - 0.5 - r:.2f}\t{value:>{width}}\n"
        assert rows[k].tobytes().decode() == expected


def segments(count, length, spread=1000.0):
    a = RNG.random((count, 2)) * spread
    angle = RNG.random(count) * 2 * np.pi
    b = a + length * RNG.random(count)[:, None] * np.column_stack([np.cos(angle), np.sin(angle)])
    return a, b


@pytest.mark.parametrize("a, b, reach", [
    (*segments(20000, 2.0), 1e-9),      # short segments, an end on them or not
    (*segments(20000, 2.0), 0.7),       # within --snap
    (*segments(3000, 400.0), 5.0),      # long segments crowd the cells: the STRtree's way
    (np.array([[0.0, 0.0], [10.0, 0.0]]), np.array([[1.0, 0.0], [10.0, 5.0]]), 1e-9),  # flat and upright boxes
], ids=["on", "near", "long", "degenerate boxes"])
def test_boxes_at_points_are_the_pairs_an_strtree_finds(a, b, reach):
    # Ends at segments' own vertices and points along them, and points anywhere.
    points = np.concatenate([a[::3], b[1::3], a[2::5] + 0.5 * (b[2::5] - a[2::5]), RNG.random((2000, 2)) * 1000,
                             [[0.5, 0.0], [10.0, 2.0], [10.0 + reach, 5.0 + reach]]])
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    point, box = boxes_at_points(points, reach, lo, hi)
    tree = shapely.STRtree(shapely.linestrings(np.stack([a, b], axis=1)))
    x, y = points[:, 0], points[:, 1]
    want_point, want_box = tree.query(shapely.box(x - reach, y - reach, x + reach, y + reach))
    order = np.lexsort((want_box, want_point))
    assert len(point) > 0
    np.testing.assert_array_equal(point, want_point[order])
    np.testing.assert_array_equal(box, want_box[order])
