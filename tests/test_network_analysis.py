"""Endpoint statistics, orientation and nodes, and validation, through whole runs."""

import pytest

from conftest import NAN_CELLS, PLY_HEADER, VTX_HEADER, DRAIN_HEADER, cell_centre, sdp_lines

STATS = " For {} gPolylines Mean = {} Min = {} Max = {} and gThresholdDiff = {} \n"
THRESHOLD = " \n Endpoint elevation differences successfully analyzed and a Threshold value of {} was developed. \n"
NO_MATCH = ("\n Something went wrong in NOD assigment at Polyline ID  {} and PLYEntityPtr ID {}.  "
            "No match in x and y. \n STOP. \n")


def summary_of(run):
    return run.console.split(" \n Endpoint")[0].split("polylines. \n")[1]


def test_statistics_of_three_polylines(tile):
    # Cell values rise by 1/8 a column: 8, 16 and 32 columns give differences 1, 2 and 4.
    lines = [[cell_centre(10, 10), cell_centre(10, 18)],
             [cell_centre(20, 10), cell_centre(20, 26)],
             [cell_centre(30, 42), cell_centre(30, 10)]]
    run = tile.run(sdp_lines(lines))
    assert run.status == 0
    assert summary_of(run) == STATS.format(3, "2.333333", "1.000000", "4.000000", "1.527525")
    assert THRESHOLD.format("1.527525") in run.console
    assert tile.read("queue") == ("1.000000\t 8.000000 \t 0.125000 \n"
                                  "2.000000\t 16.000000 \t 0.125000 \n"
                                  "4.000000\t 32.000000 \t 0.125000 \n")


def test_row_of_a_three_four_five_polyline_and_a_closed_one(tile):
    a = cell_centre(100, 100)
    lines = [[a, cell_centre(104, 103)], [cell_centre(300, 300), cell_centre(301, 300), cell_centre(300, 300)]]
    run = tile.run(sdp_lines(lines))
    assert run.status == 0
    assert tile.read("queue") == "500.375000\t 5.000000 \t 100.075000 \n0.000000\t 0.000000 \t -nan \n"


def test_one_polyline_has_no_threshold(tile):
    run = tile.run(sdp_lines([[cell_centre(10, 10), cell_centre(10, 18)]]))
    assert summary_of(run) == STATS.format(1, "1.000000", "1.000000", "1.000000", "-nan")
    assert THRESHOLD.format("-nan") in run.console
    assert run.status == 0


def test_mismatch_rows_at_nan_nodes(nan_tile):
    """Interpolation next to a "nan" cell is NaN, so every pair at such a node fails."""
    (ra, ca), (rb, cb) = NAN_CELLS
    ax, ay = 308000.0 + ca - 0.25, 4409000.0 - ra + 0.25   # base cell (ra-1, ca-1): NaN at its south-east
    bx, by = 308000.0 + cb - 0.25, 4409000.0 - rb + 0.25
    lines = [
        [(ax, ay), (ax + 10, ay)],        # 0: root at A
        [(ax, ay), (ax + 20, ay - 5)],    # 1: root at A
        [(ax - 10, ay), (ax, ay)],        # 2: terminal at A
        [(ax - 20, ay), (ax, ay)],        # 3: terminal at A
        [(ax - 30, ay), (ax, ay)],        # 4: terminal at A
        [(bx, by), (bx + 5, by), (bx, by)],  # 5: closed at B
        [(ax + 40, ay), (ax + 50, ay)],   # 6: away from both
    ]
    run = nan_tile.run(sdp_lines(lines))
    assert run.status == 0
    assert "\n Congratulations! Overall monotonicity" in run.console
    assert " \n 6 treated polylines with monotonicity errors. \n" in run.console
    rows = nan_tile.read("queue").splitlines(keepends=True)[len(lines):]
    at_a = f"x = {ax:.6f} y = {ay:.6f} and z = nan"
    at_b = f"x = {bx:.6f} y = {by:.6f} and z = nan"
    pairs = [(0, 2), (0, 3), (0, 4), (1, 2), (1, 3), (1, 4)]
    expected = [f"Mismatch {n} for downstream ID = {r} at {at_a} and upstream ID = {t} at {at_a} \n"
                for n, (r, t) in enumerate(pairs, start=1)]
    expected.append(f"Mismatch 7 for downstream ID = 5 at {at_b} and upstream ID = 5 at {at_b} \n")
    assert rows == expected


def test_well_formed_network_writes_no_rows(tile):
    a, b, c = cell_centre(10, 10), cell_centre(10, 30), cell_centre(10, 50)
    run = tile.run(sdp_lines([[a, b], [c, b], [b, cell_centre(40, 30)]]))
    assert run.status == 0
    assert " \n 0 treated polylines with monotonicity errors. \n" in run.console
    assert len(tile.read("queue").splitlines()) == 3


@pytest.mark.parametrize("lines,ids", [
    # A second position in a cell that holds an endpoint of polyline 0.
    ([[(308010.25, 4408990.25), (308030.5, 4408990.5)], [(308050.5, 4408950.5), (308010.75, 4408990.75)]], (1, 0)),
    # Its own terminal in the cell of its own root, at another position.
    ([[(308060.5, 4408950.5), (308070.5, 4408950.5)], [(308010.25, 4408990.25), (308010.75, 4408990.75)]], (1, 1)),
])
def test_no_match_stops_the_run(tile, lines, ids):
    run = tile.run(sdp_lines(lines))
    assert run.status == 1
    assert run.console.endswith(THRESHOLD.split("{}")[1] + NO_MATCH.format(*ids))
    assert len(tile.read("queue").splitlines()) == 2  # the statistics rows only
    assert (tile.read("ply"), tile.read("vtx"), tile.read("drain")) == (PLY_HEADER, VTX_HEADER, DRAIN_HEADER)


def test_endpoints_on_east_and_south_edges_take_the_last_cells(tile):
    lines = [[(308990.5, 4408010.5), (309000.0, 4408000.0)], [(309000.0, 4408000.0), (308999.5, 4408000.5)]]
    run = tile.run(sdp_lines(lines))
    assert run.status == 1  # both ends of polyline 1 lie in cell (999, 999)
    assert run.console.endswith(NO_MATCH.format(1, 1))
    run = tile.run(sdp_lines(lines[:1] + [[(309000.0, 4408000.0), (308980.5, 4408020.5)]]))
    assert run.status == 0


def closed_polylines(count):
    return [[cell_centre(*divmod(2 * k, 1000))] * 2 for k in range(count)]


def test_flat_list_limit(tile):
    assert tile.run(sdp_lines(closed_polylines(20000))).status == 0
    run = tile.run(sdp_lines(closed_polylines(20001)))
    assert run.status == 1
    assert run.console.endswith("was developed. \nLimit of 20000 Polylines below Threshold reached. \n STOP \n")
