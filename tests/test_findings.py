"""The verdict and the findings: each line's direction from its network (outlets, loops, parts
that the DEM cannot orient), the findings of a tile's lines (climb over an embankment, dangle,
crossing, an end on nodata, a piece dropped at a tile edge), and an area of known flow checked
on a real LocalCluster and scored against its truth."""

import os

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("scipy")
pytest.importorskip("rasterio")
pytest.importorskip("pyogrio")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward, write_lines, write_raster  # noqa: E402

from rillward_cli.analysis.network_direction import BASES, orient  # noqa: E402
from rillward_cli.analysis.network_direction import VERDICT_NODE_KINDS as KINDS  # noqa: E402


def graph(lines, z, edge=(), profile=None, short=None, pit=None):
    """orient() on named nodes: LINES as (from, to) in digitised order, Z per node, EDGE the nodes
    on the area's edge; PROFILE per line (1 uphill, 0 downhill, -1 undecided), else from Z; SHORT
    the nodes whose end stops short of another line; PIT per node the depth of a closed depression
    around it."""
    names = sorted(z)
    at = {n: (float(k), 0.0) for k, n in enumerate(names)}
    end_xy = np.array([at[p] for line in lines for p in line])
    end_z = np.array([z[p] for line in lines for p in line], float)
    drop = np.array([z[a] - z[b] for a, b in lines], float)
    if profile is None:
        profile = [0 if d > 0.2 else 1 if d < -0.2 else -1 for d in drop]
    evidence = {"fit_drop": drop, "fit_se": np.full(len(lines), 0.05), "fit_first": np.array([z[a] for a, _ in lines], float),
                "profile": np.array(profile, np.int8)}
    if short is not None:
        evidence["end_near"] = np.array([0 if p in short else -1 for line in lines for p in line])
    if pit is not None:
        evidence["end_pit"] = np.array([pit.get(p, 0.0) for line in lines for p in line], float)
    v = orient(end_xy, np.array([p in edge for line in lines for p in line]), end_z, evidence,
               np.zeros(len(lines), bool), np.zeros(len(lines), bool))
    kinds = {names[int(x)]: KINDS[k] for (x, _), k in zip(v.node_xy, v.kind)}
    flows = [None if not d else (a, b) if f else (b, a) for (a, b), f, d in zip(lines, v.forward, v.decided)]
    return v, flows, kinds


def test_tree_drains_to_its_edge_outlet_whatever_the_profiles_say():
    # A tree whose outlet O is on the area's edge; the line C-B is digitised uphill, and B-O's
    # profile says nothing (flat): the network orients both.
    v, flows, kinds = graph([("A", "B"), ("B", "C"), ("O", "B")], {"A": 10, "B": 8, "C": 9, "O": 8}, edge={"O"})
    assert flows == [("A", "B"), ("C", "B"), ("B", "O")]
    assert [BASES[b] for b in v.basis] == ["network"] * 3 and not v.in_loop.any()
    assert kinds == {"A": "source", "C": "source", "B": "confluence", "O": "outlet"}
    assert not v.conflict.any()


def test_several_edge_terminals_the_lowest_leaves_and_a_close_call_is_weak():
    # A river enters at N and leaves at S; a second edge terminal E lies only 0.3 m above S.
    lines = [("N", "J"), ("J", "S"), ("E", "J")]
    v, flows, kinds = graph(lines, {"N": 20, "J": 12, "S": 10, "E": 10.3}, edge={"N", "S", "E"})
    assert flows == [("N", "J"), ("J", "S"), ("E", "J")] and kinds["S"] == "outlet"
    assert len(v.weak) == 1 and v.weak[0][2] == pytest.approx(0.3)
    v, _, _ = graph(lines, {"N": 20, "J": 12, "S": 10, "E": 15}, edge={"N", "S", "E"})
    assert v.weak == []


def test_braid_lines_follow_their_profiles_and_make_a_real_divergence():
    # B splits around an island into two channels that meet again at D, then on to the outlet.
    lines = [("A", "B"), ("B", "D"), ("B", "I"), ("I", "D"), ("D", "O")]
    v, flows, kinds = graph(lines, {"A": 12, "B": 10, "I": 9, "D": 8, "O": 6}, edge={"O"})
    assert flows == [("A", "B"), ("B", "D"), ("B", "I"), ("I", "D"), ("D", "O")]
    assert v.in_loop.tolist() == [False, True, True, True, False]
    assert [BASES[b] for b in v.basis][1:4] == ["profile"] * 3
    assert kinds["B"] == "divergence" and kinds["D"] == "confluence"


@pytest.mark.parametrize("z,expected,kind_of_low", [
    # Inside the area: the part drains to its lowest node, a closed depression fed by two lines.
    ({"A": 10, "P": 7, "C": 9}, [("A", "P"), ("C", "P")], "sink"),
    # Flat: no node lies WEAK_OUTLET below another, and the profiles cannot tell: no verdict.
    ({"A": 7.1, "P": 7, "C": 7.05}, [None, None], "isolated"),
])
def test_part_inside_the_area(z, expected, kind_of_low):
    v, flows, kinds = graph([("A", "P"), ("P", "C")], z)
    assert flows == expected and kinds["P"] == kind_of_low


@pytest.mark.parametrize("short,expected", [
    # Flat and isolated, one end short of another line: water leaves there, an undershoot.
    ({"A"}, [("P", "A"), ("C", "P")]),
    ({"C"}, [("A", "P"), ("P", "C")]),
    # Both ends short, or none: nothing tells.
    ({"A", "C"}, [None, None]),
    (set(), [None, None]),
])
def test_a_flat_part_stopping_short_of_another_line_drains_there(short, expected):
    _, flows, _ = graph([("A", "P"), ("P", "C")], {"A": 7.0, "P": 7.05, "C": 7.1}, short=short)
    assert flows == expected


def test_lines_meeting_in_a_closed_depression_stay_at_its_bottom():
    # Two lines run down into a depression and meet at its bottom P; a short flat line goes on to
    # Q on its flank, whose lines' fits put it a little lower: the water stays at P, a sink.
    lines = [("A", "P"), ("C", "P"), ("P", "Q")]
    z = {"A": 10, "C": 10, "P": 7.02, "Q": 7.0}
    v, flows, kinds = graph(lines, z, pit={"P": 2.0, "Q": 1.5})
    assert flows == [("A", "P"), ("C", "P"), ("Q", "P")] and kinds["P"] == "sink"
    # Without a closed depression the lowest node is the first guess, as before.
    _, flows, kinds = graph(lines, z)
    assert flows[2] == ("P", "Q") and kinds["Q"] == "sink"


@pytest.mark.parametrize("gap", [0.05, 0.3, 0.8])
def test_a_two_vertex_line_beside_nodata_keeps_its_profile(gap):
    # A 30 m line falling 3 m whose low end lies GAP metres from cells without data.
    from rillward_cli.analysis.profiles import line_evidence

    grid = np.tile(50.0 - 0.1 * (np.arange(60) + 0.5), (20, 1))
    grid[:, 40:] = np.nan
    xy = np.array([[40.0 - gap - 30.0, -10.0], [40.0 - gap, -10.0]])
    ev = line_evidence(xy, np.array([0]), grid, 0.0, 0.0)
    assert ev["profile"].tolist() == [0] and ev["fit_drop"][0] == pytest.approx(3.0, abs=0.05)
    # A vertex on a cell without data has no elevation.
    ev = line_evidence(xy + [gap + 0.5, 0.0], np.array([0]), grid, 0.0, 0.0)
    assert ev["profile"].tolist() == [-1]


def pond(x, y, gap=False):
    """Ground rising 0.01 m/m from a flat pond 70 m across, 5 m below its shore; GAP: a 4 m wide
    channel leaves it to the east, falling below it."""
    r = np.hypot(x - 150.0, y + 150.0)
    z = 100.0 + 0.01 * r + np.where(r > 70.0, 5.0, 0.0)
    return np.where(gap & (np.abs(y + 150.0) < 2.0) & (x > 150.0), 99.0, z)


@pytest.mark.parametrize("gap,at,expected", [
    ((False,), (150.5, -150.5), 5.0),   # the pond's flat bottom: only a wide ring reaches its shore
    ((False,), (156.5, -146.5), 5.0),   # a node on its flat water, off the middle, too
    ((True,), (150.5, -150.5), 0.0),    # a narrow channel lets its water out: no ring is closed
])
def test_a_closed_depression_is_seen_across_its_flat_bottom(gap, at, expected):
    from rillward_cli.analysis.end_ground import depression_depth

    e, s = np.meshgrid(np.arange(300) + 0.5, -(np.arange(300) + 0.5))
    grid = pond(e, s, *gap)
    depth = depression_depth(np.array([at]), grid, 0.0, 0.0)
    assert depth[0] == pytest.approx(expected, abs=0.8)


def every_ring_depth(points, grid, west, north, sides):
    """The closed depression's depth as its definition reads: every sample of every ring around
    every point (on the millimetre), none passed over."""
    from rillward_cli.analysis import end_ground as eg
    from rillward_cli.analysis.profiles import sample

    rows, cols = grid.shape
    points = np.round(points, 3)

    def ring(radius, count):
        angle = np.linspace(0.0, 2 * np.pi, count, endpoint=False)
        x = points[:, :1] + radius * np.cos(angle)
        y = points[:, 1:] + radius * np.sin(angle)
        z = sample(grid, np.column_stack([x.ravel(), y.ravel()]), west, north).reshape(x.shape)
        e, s = x - west, north - y
        beyond = [s < 0.5, s > rows - 0.5, e < 0.5, e > cols - 0.5]
        edge = np.any([b for b, side in zip(beyond, sides) if side] or [np.zeros_like(z, bool)], axis=0)
        other = np.any([b for b, side in zip(beyond, sides) if not side] or [np.zeros_like(z, bool)], axis=0)
        z = np.where(np.isnan(z) | edge, -np.inf, z)
        return np.where(other, np.inf if radius <= eg.WHOLE else -np.inf, z)

    near = ring(eg.BOTTOM, eg.ANGLES)
    bottom = np.fmin(sample(grid, points, west, north), np.fmin.reduce(np.where(np.isinf(near), np.nan, near), axis=1))
    depth = np.zeros(len(points))
    for radius in eg.RINGS:
        floor = 0.0 if radius <= eg.WHOLE else eg.WIDE_DEPTH
        with np.errstate(invalid="ignore"):
            seen = ring(radius, max(eg.ANGLES, int(np.ceil(2 * np.pi * radius / eg.SPACING)))).min(axis=1) - bottom
            depth = np.fmax(depth, np.where(np.isfinite(seen) & (seen >= floor), seen, 0.0))
    return np.where(np.isfinite(bottom), np.maximum(depth, 0.0), np.nan)


@pytest.mark.parametrize("sides", [(True,) * 4, (False, True, False, True), (False,) * 4])
def test_closed_depressions_are_those_of_every_ring(sides):
    """The depths that skip the whole ring where a few of its samples leave it open are, to the bit,
    those of every ring's every sample: on rough ground with pits, holes without data and tile sides
    another tile continues."""
    from rillward_cli.analysis.end_ground import depression_depth

    rng = np.random.default_rng(7)
    e, s = np.meshgrid(np.arange(300) + 0.5, -(np.arange(300) + 0.5))
    grid = pond(e, s, False) + rng.normal(0.0, 0.4, e.shape)
    for cx, cy in rng.uniform(10, 290, (12, 2)):  # pits of every size, some by the sides
        grid -= 3.0 * np.exp(-((e - cx) ** 2 + (s + cy) ** 2) / rng.uniform(20, 800))
    grid[rng.random(grid.shape) < 0.01] = np.nan
    grid[200:230, 40:90] = np.nan
    points = np.vstack([rng.uniform(0, 300, (400, 2)) * [1, -1], [[150.5, -150.5], [156.5, -146.5]]])
    depth = depression_depth(points, grid, 0.0, 0.0, sides)
    assert (depth > 0).sum() > 20
    assert depth.tobytes() == every_ring_depth(points, grid, 0.0, 0.0, sides).tobytes()


def test_network_against_a_strong_profile_is_a_conflict():
    # The network drains G through J to the edge, but G's own profile rises 3 m that way.
    v, flows, _ = graph([("G", "J"), ("J", "O")], {"G": 7, "J": 10, "O": 5}, edge={"O"})
    assert flows == [("G", "J"), ("J", "O")] and v.conflict.tolist() == [True, False]


@pytest.mark.parametrize("bumps,expected", [
    # Two embankments 2.5 m high crossed 200 m apart: two climbs, each at its top.
    ([(100.0, 2.5), (300.0, 2.5)], [(100.0, 2.5), (300.0, 2.5)]),
    # A bump below CLIMB is the ground's; one above it, beside a small one, is one climb.
    ([(100.0, 0.8), (300.0, 1.6)], [(300.0, 1.6)]),
    ([], []),
])
def test_every_rise_going_downstream_is_its_own_climb(bumps, expected):
    from rillward_cli.analysis.rises import runs_of_rises

    s = np.arange(0.0, 500.0, 2.0)
    z = 50.0 - 0.001 * s + sum(h * (np.abs(s - at) < 6) for at, h in bumps)
    line, top, rise = runs_of_rises(np.r_[z, z[::-1] * 0 + 40.0], np.r_[np.zeros(len(s), int), np.ones(len(s), int)],
                                    np.r_[s, s])
    assert (line == 0).all()
    got = sorted(zip(s[top].tolist(), rise.tolist()))
    assert len(got) == len(expected)
    for (at, h), (want_at, want_h) in zip(got, expected):
        assert abs(at - want_at) <= 6 and h == pytest.approx(want_h, abs=0.02)


def embankment_ground(west, north):
    """A plane falling 0.01 m per metre south, a road embankment 2.5 m high (8 m across its top,
    sides of 1 in 2) slanting across it, and a row of closed depressions 4 m deep whose rims line
    up south of the road."""
    def ground(x, y):
        z = 100.0 - 0.01 * (4652000.0 - y)
        road = np.abs((y - (4651600.0 + 0.2 * (x - 513000.0)))) / np.hypot(1.0, 0.2)
        z = z + np.clip(2.5 - np.maximum(road - 4.0, 0.0) / 2.0, 0.0, None)
        for cx in np.arange(513100.0, 515000.0, 150.0):
            r2 = ((x - cx) ** 2 + (y - 4651200.0) ** 2) / 60.0 ** 2
            z = z - 4.0 * np.clip(1 - r2, 0, None)
        return z
    x, y = np.meshgrid(west + 0.5 + np.arange(1000), north - 0.5 - np.arange(1000))
    return ground(x, y)


def climbs_table(xy):
    return {"climb_narrow": np.ones(len(xy), bool), "climb_xy": np.asarray(xy, float),
            "climb_line": np.arange(len(xy))}


def test_an_embankment_is_a_ridge_of_the_dem_crossed_by_the_lines_that_climb_it():
    """Climbs on a road's ridge make one band, on one tile or joined from two at their shared edge;
    climbs that line up along depressions' rims, with no ridge there, make none."""
    from rillward_cli.analysis.embankments import LINES, join_bands, tile_bands

    x = np.arange(513050.0, 515000.0, 150.0)
    road = np.column_stack([x, 4651600.0 + 0.2 * (x - 513000.0)])
    rims = np.column_stack([x + 50.0, np.full(len(x), 4651140.0)])  # each 60 m south of its bowl's middle
    fid = np.arange(2 * len(x))
    tiles = []
    for west in (513000.0, 514000.0):
        mine = (np.r_[road[:, 0], rims[:, 0]] >= west) & (np.r_[road[:, 0], rims[:, 0]] < west + 1000.0)
        tiles.append(tile_bands(climbs_table(np.r_[road, rims][mine]), embankment_ground(west, 4652000.0), west,
                                4652000.0, fid[mine]))
    found = join_bands(tiles)
    assert len(found["length"]) == 1, found
    xy, fids = found["members"][0]
    assert sorted(fids.tolist()) == list(range(len(x)))
    assert found["length"][0] == pytest.approx(2000.0 * np.hypot(1.0, 0.2), rel=0.05)
    # Alone, the western tile's band holds its own crossings only.
    west_only = join_bands(tiles[:1])
    assert len(west_only["length"]) == int((road[:, 0] < 514000.0).sum() >= LINES)


W, N = 600000.0, 5000000.0


def P(east, south):
    return (W + east, N - south)


def ground(east, south):
    """A plane falling 0.02 m per metre to the south, with a road embankment 3 m high across it
    between 600 and 606 m south."""
    road = np.where((south >= 600) & (south <= 606), 3.0, 0.0)
    return 300.0 - 0.02 * south + 0.0 * east + road


def dense(a, b, step=2.0):
    n = int(np.hypot(b[0] - a[0], b[1] - a[1]) / step) + 1
    return shapely.LineString(np.column_stack([np.linspace(a[0], b[0], n), np.linspace(a[1], b[1], n)]))


LINES = {
    "stem": dense(P(500.25, 100.25), P(500.25, 900.25)),             # crosses the road: a climb
    "short": shapely.LineString([P(300.25, 200.25), P(497.25, 300.25)]),  # stops 3 m short of the stem
    "across": shapely.LineString([P(450.25, 400.25), P(550.25, 450.25)]),  # crosses the stem, no junction
    "hole": shapely.LineString([P(700.25, 100.25), P(700.25, 200.25)]),   # its low end on nodata
    "edge": shapely.LineString([P(990.25, 500.2), P(1010.25, 500.2)]),    # leaves east
    "stub": shapely.LineString([P(999.5, 500.7), P(1011.25, 500.7)]),     # 0.5 m inside: no cell of its own
    "head": shapely.LineString([P(502.25, 700.25), P(560.25, 760.25)]),   # a channel head 2 m from the stem
}


@pytest.fixture(scope="module")
def tile_findings(tmp_path_factory):
    d = tmp_path_factory.mktemp("findings")
    raster = write_raster(d / "dem.tif", W, N, ground, margin=30.0, nodata_cells=[(200, 700)])
    lines = write_lines(d / "l.gpkg", list(LINES.values()), fields={"name": np.array(list(LINES), dtype=object)})
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", d / "t", "--tile",
                              "600000,5000000", "--clip")
    assert status == 0, err
    status, out, err = rillward("run", "--dem", d / "t" / "DEMxyz.txt", "--sdps", d / "t" / "RawSDPs.txt", "--out",
                                d / "r")
    # The end on nodata makes the run's threshold NaN: the run says so, the report still reads it.
    assert status == 1 and "threshold is not a number" in err, out + err
    status, _, err = rillward("report", d / "r")
    assert status == 0, err
    fields, points, _ = read_layer(d / "r" / "report.gpkg", "findings")
    found = {}
    for k, p in enumerate(points):
        found.setdefault(fields["kind"][k], []).append((shapely.get_coordinates(p)[0], fields["value"][k],
                                                        fields["source_fid"][k], fields["message"][k]))
    return d, found, err


FID = {name: k + 1 for k, name in enumerate(LINES)}


def test_tile_findings_say_what_and_where(tile_findings):
    d, found, err = tile_findings
    (xy, value, fid, message), = found["climb"]
    assert fid == FID["stem"] and value == pytest.approx(3.0, abs=0.2) and 598 <= N - xy[1] <= 607
    (xy, value, fid, message), = found["dangle"]
    assert fid == FID["short"] and value == pytest.approx(3.0, abs=1e-6) and tuple(xy) == P(497.25, 300.25)
    # The downstream end of SHORT stops short of the stem: an undershoot, to join; nothing else there.
    assert message.startswith("join feature 2 to feature 1 (3.0 m)")
    (xy, value, fid, message), = found["head_near"]
    assert fid == FID["head"] and value == pytest.approx(2.0, abs=1e-6) and message.startswith("note: ")
    # Lines that end inside the data, where nothing holds the water and nothing else leads out of
    # their parts: isolated parts at their mouths, no outlet there too, not sinks.
    isolated = {fid: tuple(xy) for xy, value, fid, message in found["isolated"]}
    assert isolated == {FID["stem"]: P(500.25, 900.25), FID["across"]: P(550.25, 450.25),
                        FID["head"]: P(560.25, 760.25)}
    assert all(message.startswith("check this isolated part of the network (1 line, ") and
               "water has nowhere to leave it" in message for *_, message in found["isolated"])
    assert "outlet" not in found
    (xy, value, fid, message), = found["crossing"]
    assert {fid} <= {FID["stem"], FID["across"]} and xy == pytest.approx(P(500.25, 425.25))
    (xy, value, fid, message), = found["nodata"]
    assert fid == FID["hole"] and tuple(xy) == P(700.25, 200.25)
    (xy, value, fid, message), = found["dropped"]
    assert fid == FID["stub"] and value == pytest.approx(0.5) and "left out of the run" in message
    assert "divergence" not in found and "flip" not in found and "sink" not in found
    for kind in ("climb", "dangle", "crossing", "dropped", "nodata"):
        assert f"1 {kind}" in err


@pytest.mark.parametrize("link,near", [
    # A 1 m link off the junction X: its free end lies near the lines it joins by its length alone.
    ([(100.0, 0.0), (100.6, 0.8)], False),
    # A side channel leaving at X and stopping 2 m short of the line it rejoins: an undershoot.
    ([(100.0, 0.0), (130.0, 20.0), (160.0, 2.0)], True),
    # A line joining nothing, 3 m off the trunk.
    ([(40.0, 30.0), (60.0, 3.0)], True),
])
def test_an_end_near_a_line_it_already_joins(link, near):
    from rillward_cli.analysis.flow_analysis import geometry_checks

    lines = [[(0.0, 0.0), (100.0, 0.0)], [(100.0, 0.0), (200.0, 0.0)], link]  # the trunk, split at X
    xy = np.array([p for line in lines for p in line])
    first = np.cumsum([0] + [len(line) for line in lines[:-1]])
    checks = geometry_checks(xy, first, np.zeros((3, 2), bool), np.full((3, 2, 2), np.nan))
    assert (checks["end_near"][5] >= 0) == near, checks


def test_findings_are_in_working_order(tile_findings):
    """By severity, within it by kind (the rarest first), the rank numbering the rows."""
    d = tile_findings[0]
    fields, _, _ = read_layer(d / "r" / "report.gpkg", "findings")
    severity = list(fields["severity"])
    assert severity == sorted(severity)
    assert fields["rank"].tolist() == list(range(1, len(severity) + 1))
    for s in set(severity):
        kinds = [k for k, v in zip(fields["kind"], severity) if v == s]
        runs = [k for n, k in enumerate(kinds) if n == 0 or kinds[n - 1] != k]
        assert len(runs) == len(set(runs)), runs  # each kind together
        assert [kinds.count(k) for k in runs] == sorted(kinds.count(k) for k in runs)


def test_known_flow_area(tmp_path):
    """An area whose flow is known, with the DEM's noise, closed depressions, braids, an embankment,
    undershoots and half its lines digitised uphill: the verdict gives the true direction, and
    every finding beyond flip is something planted."""
    from rillward_cli.samples import known_flow

    rasters, lines, truth = known_flow.write_known_area(str(tmp_path / "data"), km_east=2, km_south=2, braids=4)
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    assert "warning: the DEM" not in err  # the valleys' bare earth
    result = known_flow.evaluate(os.path.join(tmp_path, "c", "network.gpkg"), truth)
    verdict = result["verdict"]
    assert verdict["right"] >= 0.995 * result["features"], result
    assert result["run"]["right"] < verdict["right"]
    assert result["divergences_off_braids"] == 0 and result["findings"].get("divergence", 0) >= 1
    assert result["sinks"][0] == result["sinks"][1] and result["road_crossings"][0] == result["road_crossings"][1]
    assert result["unexplained"] == {}, result
    assert result["false_sinks"] == 0, result
    # Planted undershoots: found as dangles to join, and no dangle beyond them.
    found, planted = result["undershoots"]
    assert planted >= 10 and found >= 0.9 * planted, result
    assert result["other_dangles"] <= 0.01 * result["features"], result
    assert result["undershoots_right"] >= 0.9 * planted, result
    # The nodes' kinds agree with the findings: a sink node only where a sink finding is.
    nodes, node_points, _ = read_layer(tmp_path / "c" / "network.gpkg", "nodes")
    findings, finding_points, _ = read_layer(tmp_path / "c" / "network.gpkg", "findings")
    sink_nodes = {tuple(np.round(shapely.get_coordinates(p)[0], 3)) for p, k in zip(node_points, nodes["kind"])
                  if k == "sink"}
    sink_findings = {tuple(np.round(shapely.get_coordinates(p)[0], 3)) for p, k in zip(finding_points, findings["kind"])
                     if k == "sink"}
    assert sink_nodes == sink_findings and len(sink_nodes) == result["findings"]["sink"], result
    # The road's crossings: one embankment, its climbs grouped under it.
    assert result["road_embankments"] == 1 and result["road_grouped"] >= 0.9 * result["road_crossings"][1], result
    # The band in a layer of its own, along the road.
    fields, geoms, _ = read_layer(tmp_path / "c" / "network.gpkg", "embankments")
    (band,) = geoms
    assert fields["crossings"][0] >= result["road_grouped"]
    ends = shapely.points(shapely.get_coordinates(band))
    assert (shapely.distance(ends, shapely.LineString(truth["road"])) < 8).all() and band.length > 1500


def test_known_flow_moved_off_the_grid_and_clipped(tmp_path):
    """The same kind of area moved by whole metres off the 1 km grid and clipped to a wavy
    boundary through its tiles (the DEM without data beyond, the lines stopping on it): its ends
    at the data's edge are where water leaves, so the verdict stays right and no sink is false."""
    from rillward_cli.samples import known_flow

    rasters, lines, truth = known_flow.write_known_area(str(tmp_path / "data"), west=513337.0, north=4651749.0,
                                                        km_east=2, km_south=2, braids=4, clip=True)
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    result = known_flow.evaluate(os.path.join(tmp_path, "c", "network.gpkg"), truth)
    assert result["verdict"]["right"] >= 0.995 * result["features"], result
    assert result["false_sinks"] == 0 and result["road_crossings"][0] >= 0.9 * result["road_crossings"][1], result
    found, planted = result["undershoots"]
    assert found >= 0.9 * planted and result["other_dangles"] <= 0.01 * result["features"], result
    tiles, _, _ = read_layer(tmp_path / "c" / "network.gpkg", "tiles")
    assert set(tiles["status"]) == {"done"}, tiles  # no tile lost to a slip of the clipping


def boundary(east):
    """Where a delivery's data ends, south of the tile's middle: a wavy line through the tile."""
    return 790.0 + 30.0 * np.sin(east / 50.0)


def delivered(east, south):
    """The plane falling south, without data beyond the delivery's boundary."""
    return np.where(south > boundary(east), -9999.0, ground(east, south) - np.where((south >= 600) & (south <= 606),
                                                                                      3.0, 0.0))


@pytest.mark.parametrize("fill", [[], ["--fill-nodata"]])
def test_an_end_at_the_data_edge_is_where_water_leaves(tmp_path, fill):
    # A tree whose stem stops 1 m short of where the data ends inside the tile: water leaves there,
    # as at the area's edge, filled or not; no sink or outlet in doubt, and the stem, digitised
    # uphill, is reversed.
    end = P(500.25, boundary(500.25) - 1.0)
    lines = [shapely.LineString([end, P(500.25, 300.25)]), shapely.LineString([P(400.25, 200.25), P(500.25, 300.25)]),
             shapely.LineString([P(600.25, 250.25), P(500.25, 300.25)])]
    raster = write_raster(tmp_path / "dem.tif", W, N, delivered, margin=0.0)
    status, _, err = rillward("check", "--dem", raster, "--lines", write_lines(tmp_path / "l.gpkg", lines), "--out",
                              tmp_path / "c", "--workers", "1", *fill)
    assert status == 0, err
    fields, points, _ = read_layer(tmp_path / "c" / "network.gpkg", "findings")
    assert sorted(fields["kind"]) == ["flip"] and fields["severity"][0] == 1 and fields["source_fid"][0] == 1
    features, _, _ = read_layer(tmp_path / "c" / "network.gpkg", "features")
    assert list(features["against_flow"]) == [1, 0, 0]
    assert ("warning: --fill-nodata filled" in err) == bool(fill)
    # One tile prepared, run and reported: the prepared set keeps the data's own edge.
    lines_path = tmp_path / "l.gpkg"
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines_path, "--out", tmp_path / "t", *fill)
    assert status == 0, err
    status, _, err = rillward("run", "--dem", tmp_path / "t" / "DEMxyz.txt", "--sdps", tmp_path / "t" / "RawSDPs.txt",
                              "--out", tmp_path / "r")
    assert status == 0, err
    status, _, err = rillward("report", tmp_path / "r")
    assert status == 0, err
    fields, _, _ = read_layer(tmp_path / "r" / "report.gpkg", "findings")
    assert sorted(fields["kind"]) == ["flip"] and fields["source_fid"][0] == 1


def test_the_same_data_moved_on_the_grid_gets_the_same_verdict(tmp_path):
    """Moved by whole metres, every tile edge and data edge falls elsewhere: the verdict of at
    least 99.9 % of the features stays as it was."""
    from rillward_cli.samples import known_flow

    verdicts = []
    for name, west, north in (("here", 513000.0, 4652000.0), ("moved", 513337.0, 4651749.0)):
        rasters, lines, _ = known_flow.write_known_area(str(tmp_path / name), west=west, north=north, km_east=2,
                                                        km_south=2, braids=4)
        status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / f"{name}-c",
                                  "--snap", "0.5", "--workers", "2")
        assert status == 0, err
        fields, _, _ = read_layer(tmp_path / f"{name}-c" / "network.gpkg", "features")
        order = np.argsort(fields["source_fid"])
        verdicts.append(np.nan_to_num(np.asarray(fields["against_flow"], float)[order], nan=-1.0))
    assert len(verdicts[0]) == len(verdicts[1])
    assert (verdicts[0] == verdicts[1]).mean() >= 0.999


def block(ox):
    """A delivery 1700 x 600 m whose west edge lies OX metres east of the tiles' grid line W: its
    DEM (a plane falling east and south, without data beyond the block) as surface functions of
    each of two tiles, and its lines: a main stem running east to 1 m short of the data's east
    edge, joined from the north at 400, 900 (the junction J) and 1400 m along (a run needs two
    lines in each tile); per line whether it is digitised against the flow."""
    def tile_surface(tile_west):
        def surface(east, south):
            x = east + tile_west - ox
            inside = (x >= 0) & (x <= 1700) & (south >= 200) & (south <= 800)
            return np.where(inside, 100.0 - 0.01 * x - 0.02 * south, -9999.0)
        return surface

    def at(x, south=500.0):
        return P(ox + x, south)
    lines = [(dense(at(400), at(50)), 1), (dense(at(900), at(400)), 1), (dense(at(900), at(1400)), 0),
             (dense(at(1699), at(1400)), 1), (dense(at(900), at(900, 250)), 1),
             (dense(at(400, 250), at(400)), 0), (dense(at(1400, 250), at(1400)), 0)]
    return tile_surface, [g for g, _ in lines], [a for _, a in lines]


@pytest.mark.parametrize("ox", [
    50.0,    # the junction 50 m from the tile edge: the verdict to compare with
    100.6,   # 0.6 m east of the edge: the line west of it crosses the edge 0.6 m before its end
    99.7,    # 0.3 m west of it: the line east of it crosses 0.3 m after its start
])
def test_a_junction_beside_a_tile_edge_is_decided_as_if_there_were_none(tmp_path, ox):
    tile_surface, lines, against = block(ox)
    rasters = [write_raster(tmp_path / f"dem{k}.tif", W + 1000.0 * k, N, tile_surface(1000.0 * k), margin=0.0)
               for k in range(2)]
    status, _, err = rillward("check", "--dem", *rasters, "--lines", write_lines(tmp_path / "l.gpkg", lines),
                              "--out", tmp_path / "c", "--workers", "1")
    assert status == 0, err
    features, _, _ = read_layer(tmp_path / "c" / "network.gpkg", "features")
    order = np.argsort(features["source_fid"])
    assert list(features["against_flow"][order]) == against and not features["mixed"].any(), features
    # The same findings, but for a note where a piece of a few decimetres is too short for the run.
    fields, _, _ = read_layer(tmp_path / "c" / "network.gpkg", "findings")
    kinds = list(fields["kind"])
    assert kinds.count("flip") == 4 and set(kinds) <= {"flip", "dropped"}, fields
    assert all(m.startswith("note: ") for k, m in zip(kinds, fields["message"]) if k == "dropped")


@pytest.mark.parametrize("terrain", ["valleys", "depressions", "plain"])
def test_what_a_reviewer_is_shown_by_default_on_every_terrain(tmp_path, terrain):
    """Moved off the grid and clipped, on each terrain family: the climbs shown by default are
    those over the road, its crossings make one embankment and no other ridge makes one; the
    conflicts are few on features whose verdict is right."""
    from rillward_cli.samples import known_flow

    rasters, lines, truth = known_flow.write_known_area(str(tmp_path / "data"), west=513337.0, north=4651749.0,
                                                        km_east=2, km_south=2, braids=4, clip=True, terrain=terrain)
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    result = known_flow.evaluate(os.path.join(tmp_path, "c", "network.gpkg"), truth)
    features = result["features"]
    assert result["climbs_shown_off_road"] <= 0.005 * features, result
    assert result["road_groups"] == 1 and result["false_embankments"] == 0, result
    # Measured here with the depressions filled with a margin around each tile: 0.03 % (valleys),
    # 0.09 % (depressions; 1.03 % when each tile was filled alone), 0.15 % (plain).
    assert result["conflicts_on_right"] <= 0.003 * features, result
