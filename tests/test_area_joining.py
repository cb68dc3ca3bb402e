"""The joining of the tiles' groups as their results come: a tile's own graph labelled as scipy
labels it, and a set closes exactly when no tile it may reach still runs."""

import types

import numpy as np
import pytest

from rillward_cli.area.joining.joining import Joins, local_components
from rillward_cli.area.verdict.part_labels import components


@pytest.mark.parametrize("edges, count", [
    ([], 4),
    ([(0, 1)], 2),
    ([(5, 4), (4, 3), (3, 2), (2, 1), (1, 0)], 7),  # a chain against the numbering
    ([(0, 3), (3, 0), (1, 1), (2, 4)], 6),  # both ways, a loop on one vertex
])
def test_a_tiles_graph_is_labelled_as_by_scipy(edges, count):
    a = np.array([e[0] for e in edges], np.int64)
    b = np.array([e[1] for e in edges], np.int64)
    np.testing.assert_array_equal(local_components(a, b, count), components(a, b, count))


def test_random_graphs_are_labelled_as_by_scipy():
    rng = np.random.default_rng(5)
    for count in (1, 10, 300):
        for density in (0.3, 1.0, 2.0):
            a, b = rng.integers(0, count, (2, int(count * density)))
            np.testing.assert_array_equal(local_components(a, b, count), components(a, b, count))


def row_of_tiles(n):
    """N tiles west to east, each reading the same feature row 0 and a row of its own."""
    return [types.SimpleNamespace(name=f"{k}_0", west=1000.0 * k, north=1000.0, rows=np.array([0, k + 1]))
            for k in range(n)]


def test_a_set_closes_once_every_tile_it_may_reach_is_done():
    joins = Joins(row_of_tiles(4))
    # Tile 1: group 0 ends at its east edge (by tile 2), group 1 inside, no port, no shared row.
    touched = joins.tile_done(1)
    touched |= joins.add_tile(1, 2, np.array([0]), np.array([[2000.0, 500.0]]), np.zeros((0, 4)),
                              np.array([[2, 0], [2, 1]]))
    assert joins.close(touched) is None  # tiles 0 and 2 still run
    assert joins.close(joins.tile_done(0)) is None
    # Tile 2's group meets tile 1's at the edge: that set waits for tile 3 as well; tile 1's
    # inner group only for the tiles around tile 1.
    touched = joins.tile_done(2)
    touched |= joins.add_tile(2, 1, np.array([0]), np.array([[2000.0, 500.0]]), np.zeros((0, 4)),
                              np.zeros((0, 2), np.int64))
    closed = joins.close(touched)
    assert {k: g.tolist() for k, g in closed[0].items()} == {1: [1]} and closed[1] == [0, 1, 2]
    closed = joins.close(joins.tile_done(3))
    assert {k: g.tolist() for k, g in closed[0].items()} == {1: [0], 2: [0]}
    assert closed[1] == [0, 1, 2, 3]


def test_a_feature_several_tiles_read_waits_for_all_of_them():
    joins = Joins(row_of_tiles(5))
    for k in (1, 2, 3):
        joins.tile_done(k)
    # Tile 2's only group holds a piece of row 0, which every tile reads.
    touched = joins.add_tile(2, 1, np.zeros(0, np.int64), np.zeros((0, 2)), np.zeros((0, 4)), np.array([[0, 0]]))
    assert joins.close(touched) is None
    assert joins.close(joins.tile_done(0)) is None
    closed = joins.close(joins.tile_done(4))
    assert {k: g.tolist() for k, g in closed[0].items()} == {2: [0]}
    assert closed[1] == [0, 1, 2, 3, 4]
