"""Closed depressions fill and spill: one tile of a valley falling south with a pond on its floor
under the valley's network and a 12 m kettle on the east flank that only its own slope drains
into (it holds: a sink). A 6 m pond holds 50 mm of 0.34 km², more than the hull of the lines
around it (0.29 km²) but less than the ground that drains to it: it spills. A 10 m pond would
hold the runoff of all that ground, but the valley's channel leaves it over its rim: it spills."""

import os

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("scipy")
pytest.importorskip("skimage")

from rillward_cli.analysis.depressions import Depressions  # noqa: E402
from rillward_cli.analysis.spill_levels import hollow_depth, over_rim  # noqa: E402

WEST, NORTH = 600000.0, 5000000.0
POND = (400.0, 600.0, 6.0, 110.0)    # east, south, depth, radius (metres)
DEEP_POND = (400.0, 600.0, 10.0, 150.0)
KETTLE = (800.0, 250.0, 12.0, 90.0)


def valley(east, south, pond=POND):
    """The ground, metres from the tile's north-west corner."""
    z = 200.0 - 0.02 * south + 0.04 * np.abs(east - 400.0)
    for e, s, depth, radius in (pond, KETTLE):
        r2 = ((east - e) ** 2 + (south - s) ** 2) / radius ** 2
        z = z - depth * np.clip(1.0 - r2, 0.0, None) ** 2
    return z


def at(e, s):
    return np.array([[WEST + e, NORTH - s]])


def test_the_catchment_is_the_ground_that_drains_to_the_depression():
    # The tile with 150 m around it, at 1 m: the slopes up to the window's edge drain to the pond.
    cells = np.arange(-150, 1150) + 0.5
    window = valley(cells[None, :], cells[:, None])
    pits = Depressions(window, WEST, NORTH, pad=150)
    pond_holds, pond_catchment = pits.holding(at(*POND[:2]))
    kettle_holds, kettle_catchment = pits.holding(at(*KETTLE[:2]))
    # The valley above the pond, to the window's edges (its flanks drain to its floor diagonally,
    # D8): well over what 50 mm of runoff fills in the pond. It fills and spills.
    assert pond_catchment[0] >= 600_000, pond_catchment
    assert pond_holds[0] == 0.0
    # The kettle: its bowl and the flank above it, a few hectares, whose 50 mm fills a fraction.
    assert 30_000 < kettle_catchment[0] < 200_000, kettle_catchment
    assert kettle_holds[0] > 5 * kettle_catchment[0]
    # Below the pond the valley drains to the window's edge: no depression.
    assert np.isnan(pits.holding(at(400.0, 950.0))[0][0])
    # A line's crossing of a tile side, a few metres beside the valley's channel: the channel's water,
    # bound for the pond.
    area, chain, own = pits.drains(at(406.0, 0.0))
    beside = pits.drains(at(406.0, 0.0), reach=0.0)[0]
    assert area[0] > 10 * beside[0] and chain[0, 0] == own[0] == pits.drains(at(*POND[:2]))[2][0]


# Nodes on a line of lines, each case its filled levels (metres): the first two nodes lie in
# one depression (its spill level 10.0), the rest outside it; whether the depression spills.
OVER_RIM = [
    ([10.0, 10.0, 11.0, 12.0], False),   # every line out of it climbs: a kettle
    ([10.0, 10.0, 9.0, 8.0], True),      # a line leaves it downhill
    ([10.0, 10.0, 10.1, 9.0], True),     # over its rim within the DEM's noise, then down
    ([10.0, 10.0, 10.6, 9.0], False),    # over a rise beyond the noise: no way out for its water
    ([10.0, 10.0, 9.8, 9.9], False),     # out within the noise only
]


@pytest.mark.parametrize("levels, spills", OVER_RIM)
def test_a_depression_spills_where_the_network_leaves_it_over_its_rim(levels, spills):
    count = len(levels)
    end_node = np.repeat(np.arange(count), 2)[1:-1]  # lines 0-1, 1-2, 2-3
    depression = np.where(end_node < 2, 7, -1)
    evidence = {"end_depression": depression, "end_level": np.asarray(levels)[end_node]}
    result = over_rim(evidence, end_node, count)
    assert result.tolist() == [spills, spills] + [False] * (count - 2)


# Four nodes on three lines (0-1, 1-2, 2-3): node 0 on a hollow's floor 7.9 m under its spill
# level (the rings around it closed by none), node 1 its bottom (the rings hold it 6.9 m deep),
# nodes 2 and 3 outside it; each case whether the bottom spills (raised to the rim), the lines
# that climb over a narrow obstacle, each node's part, and node 0's depth.
HOLLOW = [
    (True, [], [0, 0, 0, 0], 7.9),   # a broad rim: the water stands at the rim over the whole hollow
    (True, [1], [0, 0, 0, 0], 0.0),  # its line leaves over a road: a pond by a culvert, no hollow to fill
    (True, [2], [0, 0, 0, 0], 7.9),  # a road farther down the network: the hollow's own rim is broad
    (False, [], [0, 0, 0, 0], 0.0),  # a broad pit the rings see nowhere (a sink's floor): left as it is
    (True, [], [1, 0, 0, 0], 0.0),   # node 0 on another part that stops short in the hollow: its own mouth
]


@pytest.mark.parametrize("raised, narrow, part, depth", HOLLOW)
def test_a_hollow_stands_at_one_level_unless_its_line_leaves_over_a_narrow_obstacle(raised, narrow, part, depth):
    end_node = np.array([0, 1, 1, 2, 2, 3])
    evidence = {"end_depression": np.array([7, 7, 7, -1, -1, -1]),
                "end_level": np.array([267.46, 267.46, 267.46, 262.0, 262.0, 258.0]),
                "end_z": np.array([259.56, 260.56, 260.56, 262.0, 262.0, 258.0]),
                "climb_line": np.array(narrow, np.int64), "climb_narrow": np.ones(len(narrow), bool)}
    pit = np.array([0.0, 6.9, 0.0, 0.0])
    got = hollow_depth(evidence, end_node, 4, np.array(part), pit, np.array([False, raised, False, False]))
    assert np.allclose(got, [depth, 6.9, 0.0, 0.0])


def test_the_pond_the_network_leaves_over_its_rim_spills_and_the_kettle_holds(tmp_path):
    pytest.importorskip("rasterio")
    pytest.importorskip("pyogrio")
    import shapely
    from gis_data import read_layer, rillward, write_lines, write_raster

    cells = np.arange(-150, 1150) + 0.5
    pits = Depressions(valley(cells[None, :], cells[:, None], DEEP_POND), WEST, NORTH, pad=150)
    holds, catchment = pits.holding(at(*DEEP_POND[:2]))
    assert holds[0] > catchment[0] > 0  # by its volume it would hold
    dem = write_raster(tmp_path / "dem.tif", WEST, NORTH, lambda e, s: valley(e, s, DEEP_POND), margin=160.0,
                       crs="EPSG:32617")
    # Each line as drawn: (east, south) of its vertices, and whether it is drawn against the flow.
    drawn = [
        ([(400, 20), (402, 110), (400, 200)], False),        # the valley's stem, north to south
        ([(400, 200), (398, 300), (400, 400)], True),
        ([(100, 250), (250, 330), (400, 400)], False),       # a tributary from the west flank
        ([(400, 400), (401, 500), (400, 600)], False),       # into the pond
        ([(700, 450), (550, 520), (400, 600)], False),       # a tributary from the east flank
        ([(400, 600), (401, 700), (400, 800)], True),        # out of the pond over its rim, 1 m below it
        ([(400, 800), (399, 890), (400, 980)], True),
        ([(950, 150), (880, 200), (800, 250)], True),        # into the kettle from its own slope
        ([(900, 350), (850, 300), (800, 250)], False),
    ]
    lines = []
    for vertices, backwards in drawn:
        xy = np.array([(WEST + e, NORTH - s) for e, s in vertices], dtype=float)
        lines.append(shapely.LineString(xy[::-1] if backwards else xy))
    path = write_lines(tmp_path / "drains.gpkg", lines)
    status, _, err = rillward("check", "--dem", dem, "--lines", path, "--out", tmp_path / "c", "--workers", "1")
    assert status == 0, err
    network = os.path.join(tmp_path, "c", "network.gpkg")
    features, _, _ = read_layer(network, "features")
    against = dict(zip(features["source_fid"].astype(int), features["against_flow"].astype(int)))
    assert against == {k + 1: int(backwards) for k, (_, backwards) in enumerate(drawn)}, against
    found, points, _ = read_layer(network, "findings")
    kind = found["kind"].astype(str)
    sinks = shapely.get_coordinates(points[kind == "sink"])
    assert np.allclose(sinks, at(*KETTLE[:2]), atol=1.0), (sinks, found["message"][kind == "sink"])
