"""Deliveries in 3D: the lines' own Z checked against the DEM, along the flow and at nodes
(z_offset, z_rise, z_node, small fixtures that show each fault), the corrected copy's Z (dem,
monotonic: falling downstream, one Z at every node, cut through a bump), its fields swapped and M
from the new start, the options refused before any tile runs; and on every terrain family the
monotonic copy passes the check's own Z checks and falls along every feature."""

import types

import numpy as np
import pytest

pytest.importorskip("pyogrio")
pytest.importorskip("scipy")
import pyogrio  # noqa: E402
import shapely  # noqa: E402

from gis_data import rillward, write_lines, write_raster  # noqa: E402

from rillward_cli.analysis import findings as fnd, z_checks  # noqa: E402
from rillward_cli.output import z_copy  # noqa: E402
from rillward_cli.samples import known_flow  # noqa: E402

WEST, NORTH = 500000.0, 5000000.0


def plane():
    """A DEM falling 0.01 m per metre eastwards, with no noise."""
    cols = np.arange(1000) + 0.5
    return np.tile(100.0 - 0.01 * cols, (1000, 1))


def line_table(xy, z, grid=None):
    """The Z fields of lines of vertices XY (one list per line) with their own Z."""
    grid = plane() if grid is None else grid
    first = np.cumsum([0] + [len(v) for v in xy[:-1]])
    xy = np.concatenate([np.asarray(v, float) for v in xy])
    z = np.concatenate([np.asarray(v, float) for v in z])
    return z_checks.line_z_table(xy, first, z, np.ones(len(z), bool), grid, WEST, NORTH, 0.3), xy, first


def found_of(table, xy, first, forward):
    """The Z findings of the table's lines with directions FORWARD, their ends joined where they meet."""
    lines = len(first)
    ends = np.stack([first, np.r_[first[1:], len(xy)] - 1], axis=1).ravel()
    node_xy, end_node = np.unique(np.round(xy[ends], 6), axis=0, return_inverse=True)
    verdict = types.SimpleNamespace(forward=np.asarray(forward), decided=np.ones(lines, bool),
                                    end_node=end_node.ravel(), kind=np.zeros(len(node_xy)), node_xy=node_xy)
    found = fnd.combine(z_checks.z_findings(verdict, table, np.arange(lines) + 1, np.zeros(lines, np.int64), fnd.rows))
    return z_checks.z_counts(found), found


def dem_z(xy):
    return 100.0 - 0.01 * (np.asarray(xy, float)[:, 0] - WEST)


# name, lines (vertices), their Z (None: the DEM's), directions, the findings of each Z kind
STRAIGHT = [(WEST + 100 + 10 * k, NORTH - 500) for k in range(6)]
CASES = [
    ("on the DEM, falling east", [STRAIGHT], [None], [True], {"z_offset": 0, "z_rise": 0, "z_node": 0}),
    ("a vertex 1 m above the ground", [STRAIGHT], [dem_z(STRAIGHT) + np.r_[0, 0, 1.0, 0, 0, 0]], [True],
     {"z_offset": 1, "z_rise": 0, "z_node": 0}),
    ("a vertex 1 m below the ground", [STRAIGHT], [dem_z(STRAIGHT) - np.r_[0, 0, 1.0, 0, 0, 0]], [True],
     {"z_offset": 1, "z_rise": 0, "z_node": 0}),
    # A cut through an embankment (a 2 m ridge under the third and fourth vertices): held at the
    # Z of the vertex before it, on the ground, until the ground falls below.
    ("held flat below the ground from a vertex on it", [STRAIGHT],
     [np.r_[dem_z(STRAIGHT)[:2], dem_z(STRAIGHT)[1:2], dem_z(STRAIGHT)[1:2], dem_z(STRAIGHT)[4:]]], [True],
     {"z_offset": 0, "z_rise": 0, "z_node": 0}),
    ("held flat over the ridge, a rise of 0.2 m in it", [STRAIGHT],
     [np.r_[dem_z(STRAIGHT)[:2], dem_z(STRAIGHT)[1:2], dem_z(STRAIGHT)[1:2] + 0.2, dem_z(STRAIGHT)[4:]]], [True],
     {"z_offset": 0, "z_rise": 1, "z_node": 0}),
    ("on the DEM, digitised west (the flow rises)", [STRAIGHT], [None], [False],
     {"z_offset": 0, "z_rise": 1, "z_node": 0}),
    ("ends that meet with 0.2 m between them", [STRAIGHT, [STRAIGHT[-1], (STRAIGHT[-1][0] + 10, NORTH - 490)]],
     [None, dem_z([STRAIGHT[-1], (STRAIGHT[-1][0] + 10, NORTH - 490)]) + np.r_[0.2, 0.2]], [True, True],
     {"z_offset": 0, "z_rise": 0, "z_node": 1}),
]


@pytest.mark.parametrize("name, lines, z, forward, wanted", CASES, ids=[c[0] for c in CASES])
def test_z_findings(name, lines, z, forward, wanted):
    z = [dem_z(v) if k is None else k for v, k in zip(lines, z)]
    grid = plane()
    if name.startswith("held flat"):
        grid[:, 118:133] += 2.0  # a ridge across the line between its second and fifth vertices
    table, xy, first = line_table(lines, z, grid)
    counts, found = found_of(table, xy, first, forward)
    assert counts == wanted, found["message"]


def test_z_findings_say_what_and_where():
    z = dem_z(STRAIGHT) + np.r_[0, 0, 1.0, 0, 0, 0]
    table, xy, first = line_table([STRAIGHT], [z])
    _, found = found_of(table, xy, first, [True])
    assert list(found["kind"]) == ["z_offset"]
    assert found["message"][0] == ("check the Z of feature 1 (part 0): 1 vertex beyond 0.30 m of the DEM, this one "
                                   "1.00 m above it")
    assert (found["x"][0], found["y"][0]) == STRAIGHT[2]


def test_tolerance_from_the_dem_noise():
    rng = np.random.default_rng(3)
    noisy = plane() + rng.normal(0, 0.2, (1000, 1000))
    assert 0.18 < z_checks.dem_noise(noisy) < 0.22
    assert z_checks.tile_tolerance(noisy) == pytest.approx(3 * z_checks.dem_noise(noisy))
    assert z_checks.tile_tolerance(plane()) == pytest.approx(0.3)  # never below 1 m LiDAR's own noise
    assert z_checks.tile_tolerance(noisy, 1.5) == 1.5


@pytest.mark.parametrize("raised, wanted", [(0.2, 1), (0.0, 0)])
def test_z_node_where_the_snap_moved_an_end_beside_its_line(tmp_path, raised, wanted):
    """Two lines into a confluence, one leaving it with its start RAISED: the first line in
    feature order ends 0.2 m beside the node, so --snap moves the other ends there, onto the
    leaving line's first segment rather than beyond its start; that start is still the line's
    own end and its Z counts at the node."""
    tif = write_raster(tmp_path / "dem.tif", WEST, NORTH, lambda e, s: 100.0 - 0.01 * e + 0.0 * s)
    px, py = WEST + 500.0, NORTH - 500.0
    a = [(px - 40, py + 30), (px - 20, py + 15), (px + 0.2, py + 0.05)]
    b = [(px - 40, py - 30), (px - 20, py - 15), (px, py)]
    d = [(px, py), (px + 40, py), (px + 80, py)]
    lines = [shapely.LineString([(x, y, 100.0 - 0.01 * (x - WEST)) for x, y in v]) for v in (a, b, d)]
    lines[2] = shapely.LineString([(x, y, z + (raised if k == 0 else 0.0))
                                   for k, (x, y, z) in enumerate(shapely.get_coordinates(lines[2], include_z=True))])
    path = write_lines(tmp_path / "lines.gpkg", lines)
    status, _, err = rillward("check", "--dem", tif, "--lines", path, "--out", tmp_path / "c", "--workers", "1",
                              "--snap", "0.5")
    assert status == 0, err
    assert z_kinds(tmp_path / "c" / "network.gpkg") == {"z_offset": 0, "z_rise": 0, "z_node": wanted}


def test_monotonic_cuts_through_and_meets_at_nodes():
    """Two lines into a confluence, one leaving: each falls, cut through a 2 m bump rather than
    filled behind it, and the three share one Z at the node; the leaving line starts at it."""
    a = np.array([[0, 0], [10, 0], [20, 0], [30, 0]], float)
    b = np.array([[30, 20], [30, 10], [30, 0]], float)
    c = np.array([[30, 0], [40, 0], [50, 0], [60, 0]], float)
    xy = np.concatenate([a, b, c])
    part = np.repeat([0, 1, 2], [4, 3, 4])
    dem = np.r_[10, 9, 11, 8, 9.5, 8.5, 8.2, 8.4, 7, 9, 6]  # a bump at the second vertex of each
    z = z_copy.monotonic(xy, dem, part)
    for k in range(3):
        assert (np.diff(z[part == k]) <= 0).all()
    assert np.allclose(z[part == 0], [10, 9, 9, 8])  # cut at 9 through the bump of 11
    assert z[3] == z[6] == z[7] == 8.0  # the node: the lowest arriving, where the leaving starts
    assert np.allclose(z[7:], [8, 7, 7, 6])
    # Ends within the snap are one node.
    moved = xy.copy()
    moved[6] += 0.1
    z = z_copy.monotonic(moved, dem, part, snap=0.5)
    assert z[3] == z[6] == z[7]


def test_monotonic_holds_a_lake_path_flat_at_its_outlet():
    """A stream into a lake, two artificial paths across it (a tributary joining the second on a
    vertex of it), a stream out: the paths and the nodes on them take one Z, the outlet's ground
    where the stream leaves (not the lake's own noisy surface), and every line still falls."""
    inflow = np.array([[0, 0], [10, 0], [20, 0]], float)
    path_a = np.array([[20, 0], [30, 0], [40, 0]], float)
    path_b = np.array([[40, 0], [50, 0], [60, 0]], float)
    side = np.array([[50, 20], [50, 10], [50, 0]], float)
    outflow = np.array([[60, 0], [70, 0], [80, 0]], float)
    xy = np.concatenate([inflow, path_a, path_b, side, outflow])
    part = np.repeat(np.arange(5), 3)
    dem = np.r_[12, 11, 10.4, 10.3, 9.1, 10.2, 10.2, 9.4, 10.0, 11, 10.6, 10.5, 10.0, 9.5, 9.0]
    flat = np.isin(part, [1, 2])
    z = z_copy.monotonic(xy, dem, part, flat=flat)
    for k in range(5):
        assert (np.diff(z[part == k]) <= 0).all()
    assert np.all(z[flat] == 10.0)  # the outlet's ground, not the lake's 9.1 or 9.4
    assert z[2] == z[8] == z[12] == z[3] == 10.0  # the inflow, the tributary and the outflow meet it there
    assert np.allclose(z[part == 4], [10.0, 9.5, 9.0])


def test_copy_geometries_z_and_m():
    """A reversed line keeps its vertices' Z, its M recomputed from the new start; --z dem gives
    each vertex the DEM's Z (2D lines get Z); a multi-line keeps its parts."""
    wkb = shapely.to_wkb(shapely.from_wkt(["LINESTRING ZM (0 0 5 0, 10 0 4 10, 20 0 3 25)",
                                           "LINESTRING (0 5, 10 5)",
                                           "MULTILINESTRING ((0 9, 5 9), (5 9, 9 9))"]),
                         output_dimension=4, flavor="iso")
    out = shapely.from_wkb(z_copy.copy_geometries(wkb, np.array([True, False, False]), "keep"))
    c = shapely.get_coordinates(out[0], include_z=True, include_m=True)
    assert np.array_equal(c, [[20, 0, 3, 0], [10, 0, 4, 15], [0, 0, 5, 25]])
    assert shapely.to_wkt(out[1]) == "LINESTRING (0 5, 10 5)"
    samples = {"zd_fid": np.array([7, 7, 7, 8, 8, 9, 9, 9, 9]), "zd_vertex": np.array([0, 1, 2, 0, 1, 0, 1, 2, 3]),
               "zd_dem": np.array([1.0, 2, 3, 4, 5, 6, 7, 8, 9])}
    out = shapely.from_wkb(z_copy.copy_geometries(wkb, np.zeros(3, bool), "dem", samples, np.array([7, 8, 9])))
    assert shapely.has_z(out).all() and shapely.has_m(out).tolist() == [True, False, False]
    assert shapely.get_coordinates(out[1], include_z=True)[:, 2].tolist() == [4, 5]
    assert shapely.get_type_id(out[2]) == shapely.GeometryType.MULTILINESTRING
    assert shapely.get_coordinates(out[2], include_z=True)[:, 2].tolist() == [6, 7, 8, 9]


REFUSED = [
    (["--z", "dem"], "--z goes with --corrected FILE"),
    (["--swap-fields", "a:b"], "--swap-fields goes with --corrected FILE"),
    (["--culverts"], "--culverts goes with --corrected FILE"),
    (["--corrected", "{d}/fixed.gpkg", "--swap-fields", "up"], "up: give two field names as FROM:TO"),
    (["--corrected", "{d}/fixed.gpkg", "--swap-fields", "up:nothere"], "has no field nothere"),
    (["--corrected", "{d}/fixed.gpkg", "--swap-fields", "up:name"], "the fields hold values of different types"),
    (["--z-tolerance", "0"], "--z-tolerance 0: give a distance in metres greater than 0"),
]


@pytest.mark.parametrize("more, said", REFUSED)
def test_z_options_refused_before_any_tile(tmp_path, more, said):
    rasters, lines = small_delivery(tmp_path)
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--workers", "1",
                              *[m.format(d=tmp_path) for m in more])
    assert status != 0 and said in err, err
    assert not (tmp_path / "c" / "tiles").exists() or not any((tmp_path / "c" / "tiles").glob("*/result.json"))


def small_delivery(d):
    """A 1 x 1 km generated area whose lines carry fields up (a number), down and name."""
    from rillward_cli.samples import area_data

    rasters, lines = area_data.write_area(str(d / "data"), WEST, NORTH, 1, 1)
    meta, fids, wkb, data = pyogrio.raw.read(lines, return_fids=True)
    n = len(wkb)
    path = str(d / "data" / "delivery.gpkg")
    pyogrio.raw.write(path, wkb, [np.arange(n, dtype=float), np.arange(n, dtype=float) + 0.5,
                                  np.array([f"l{k}" for k in range(n)], dtype=object)], ["up", "down", "name"],
                      driver="GPKG", geometry_type="LineString", crs=meta["crs"])
    return rasters, path


def falls(geoms):
    c, owner = shapely.get_coordinates(geoms, include_z=True, return_index=True)
    rise = (np.diff(c[:, 2]) > 1e-9) & (owner[1:] == owner[:-1])
    return ~(np.bincount(owner[1:][rise], minlength=len(geoms)) > 0)


def z_kinds(network):
    _, _, _, data = pyogrio.raw.read(network, layer="findings", columns=["kind"], read_geometry=False)
    kinds = np.asarray(data[0]).astype(str)
    return {k: int((kinds == k).sum()) for k in ("z_offset", "z_rise", "z_node")}


@pytest.mark.parametrize("terrain", known_flow.TERRAINS)
def test_monotonic_copy_passes_the_checks_own_z_checks(tmp_path, terrain):
    """The copy with --z monotonic falls along every feature, checked again it has no Z finding;
    --z dem gives the DEM's Z, the monotonic one never above it and, half the vertices or more,
    within the DEM's noise of it."""
    rasters, lines, _ = known_flow.write_known_area(str(tmp_path / "data"), km_east=2, km_south=1, braids=2,
                                                    terrain=terrain)
    common = ["--dem", *rasters, "--snap", "0.5", "--network-field", "network", "--workers", "2"]
    mono = tmp_path / "mono.gpkg"
    status, _, err = rillward("check", *common, "--lines", lines, "--out", tmp_path / "c", "--corrected", mono,
                              "--z", "monotonic")
    assert status == 0, err
    _, _, wkb, _ = pyogrio.raw.read(mono)
    geoms = shapely.from_wkb(wkb)
    assert shapely.has_z(geoms).all() and falls(geoms).all()
    status, _, err = rillward("check", *common, "--lines", mono, "--out", tmp_path / "again")
    assert status == 0, err
    assert z_kinds(tmp_path / "again" / "network.gpkg") == {"z_offset": 0, "z_rise": 0, "z_node": 0}
    assert "z_offset" not in err.splitlines()[-3]  # the summary's findings name no Z kind
    dem = tmp_path / "dem.gpkg"
    status, _, err = rillward("check", *common, "--lines", lines, "--out", tmp_path / "c", "--corrected", dem,
                              "--z", "dem")
    assert status == 0, err
    z_dem = shapely.get_coordinates(shapely.from_wkb(pyogrio.raw.read(dem)[2]), include_z=True)[:, 2]
    z_mono = shapely.get_coordinates(geoms, include_z=True)[:, 2]
    assert np.isfinite(z_dem).all() and (z_mono <= z_dem + 1e-9).all()
    assert np.median(z_dem - z_mono) <= known_flow.NOISE


def test_swapped_fields_where_reversed(tmp_path):
    """--swap-fields up:down swaps the two where the copy reverses a feature, and only there."""
    rasters, lines = small_delivery(tmp_path)
    out = tmp_path / "fixed.gpkg"
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--workers", "1",
                              "--snap", "0.5", "--corrected", out, "--swap-fields", "up:down", "--z", "dem")
    assert status == 0, err
    meta, _, _, data = pyogrio.raw.read(out, read_geometry=False)
    got = dict(zip(meta["fields"], data))
    turned = got["rw_status"] == "reversed"
    assert turned.any() and (~turned).any()
    n = np.arange(len(turned), dtype=float)
    assert np.array_equal(got["up"][turned], n[turned] + 0.5) and np.array_equal(got["down"][turned], n[turned])
    assert np.array_equal(got["up"][~turned], n[~turned]) and np.array_equal(got["down"][~turned], n[~turned] + 0.5)
    assert list(got["name"]) == [f"l{k}" for k in range(len(turned))]
