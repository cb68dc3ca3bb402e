"""rillward check over a generated 2 x 2 km area (four DEM tiles as GeoTIFFs, a traced network
with moved ends and T-junctions) and one more tile whose lines exceed a run's capacity: on a
real LocalCluster, on a scheduler and workers started here and reached through --scheduler, and
again to reuse the finished tiles. network.gpkg is read back through pyogrio, and opened by the
system's GDAL and QGIS."""

import json
import os
import re
import subprocess
import sys
import time

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("rasterio")
pyogrio = pytest.importorskip("pyogrio")
pytest.importorskip("distributed")
pytest.importorskip("matplotlib")

import matplotlib.image  # noqa: E402, F811

import gpkg_checks  # noqa: E402
from gis_data import read_layer, rillward  # noqa: E402

from rillward_cli.area.workers import cluster  # noqa: E402
from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
TILES = ["513_4652", "514_4652", "513_4651", "514_4651"]
# A zigzag of 250,000 vertices on the tile east of the area: more than one run takes.
HUGE = shapely.LineString(np.column_stack([WEST + 2100.5 + 0.003 * np.arange(250_000),
                                           NORTH - 500.5 + 0.001 * (np.arange(250_000) % 2)]))

# A tributary wholly in the eastern tile whose end lies 0.3 m from a line of the western one: the
# western tile's task must read it to split its line there.
EDGE_LINE = shapely.LineString([(WEST + 999.9, NORTH - 300.0), (WEST + 999.9, NORTH - 400.0)])
EDGE_TRIBUTARY = shapely.LineString([(WEST + 1040.0, NORTH - 350.0), (WEST + 1000.2, NORTH - 350.0)])


@pytest.fixture(scope="module")
def area(tmp_path_factory):
    d = tmp_path_factory.mktemp("area")
    rasters, lines = area_data.write_area(str(d / "data"), WEST, NORTH, 2, 2,
                                           extra=[HUGE, EDGE_LINE, EDGE_TRIBUTARY])
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", d / "local", "--snap", "0.5",
                              "--workers", "2")
    return d, rasters, lines, status, err


def test_local_cluster(area):
    d, _, _, status, err = area
    # The capacity tile is refused, the others go on; the exit status names it.
    assert status == 1, err
    assert "error: 1 tiles are not done: 515_4652" in err and "Traceback" not in err
    assert re.search(r"rillward check: \d/5 tiles, about \d+ s left", err)
    # The layers phase's figures, the wait for the overview last.
    assert re.search(r"waiting for the tiles' parts \S+ s, then the assembly \S+ s, waiting for the overview \S+ s\)", err)
    fields, boxes, crs = read_layer(d / "local" / "network.gpkg", "tiles")
    assert crs == "EPSG:32617"
    status_of = dict(zip(fields["tile"], fields["status"]))
    assert status_of == {**{t: "done" for t in TILES}, "515_4652": "refused"}
    refused = list(fields["tile"]).index("515_4652")
    assert "250000 vertices" in fields["message"][refused] and "at most 249998" in fields["message"][refused]
    assert shapely.bounds(boxes[list(fields["tile"]).index("513_4652")]).tolist() == [513000, 4651000, 514000, 4652000]
    for name in TILES:  # a tile folder keeps results and records only, the inputs went with the run
        kept = {p.name: p.stat().st_size for p in (d / "local" / "tiles" / name).iterdir()}
        assert set(kept) == {"result.json", "result.npz", "console.txt", "layers.gpkg", "layers.json",
                             "thumbnail.png"}, kept
        assert sum(kept.values()) <= 1_000_000
        # The tile's own picture for the overview: its lines on a clear ground, against-flow ones red.
        thumb = matplotlib.image.imread(d / "local" / "tiles" / name / "thumbnail.png")
        assert thumb.shape == (400, 400, 4)  # the overview's 1,200 pixels over the area's 3 km
        drawn = thumb[:, :, 3] > 0
        assert 0.01 < drawn.mean() < 0.5 and (~drawn).any()
        red = drawn & (thumb[:, :, 0] > 0.8) & (thumb[:, :, 2] < 0.3)
        assert red.any()
        assert json.loads((d / "local" / "tiles" / name / "result.json").read_text())["status"] == "done"
    assert (d / "local" / "overview.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Counts are integers; the refused tile has none.
    info = pyogrio.read_info(d / "local" / "network.gpkg", layer="tiles")
    dtypes = dict(zip(info["fields"], info["dtypes"]))
    assert [dtypes[k] for k in ("polylines", "vertices", "mismatch_rows")] == ["int32"] * 3
    assert np.isnan(fields["mismatch_rows"][refused]) or fields["mismatch_rows"][refused] is None


@pytest.mark.parametrize("check", list(gpkg_checks.CHECKS))
def test_network_opens_styled(area, check):
    layers = ["tiles", "polylines", "features", "nodes", "findings", "mismatches", "embankments"]
    gpkg_checks.CHECKS[check](area[0] / "local" / "network.gpkg", layers)


def test_features_across_tile_edges(area):
    d = area[0]
    lines, _, _ = read_layer(d / "local" / "network.gpkg", "polylines")
    features, fgeoms, _ = read_layer(d / "local" / "network.gpkg", "features")
    tiles_of = {}
    for fid, tile in zip(lines["source_fid"], lines["tile"]):
        tiles_of.setdefault(int(fid), set()).add(tile)
    crossing = [fid for fid, tiles in tiles_of.items() if len(tiles) == 2]
    assert len(crossing) > 20
    fid = crossing[0]
    row = list(features["source_fid"]).index(fid)
    assert list(features["source_fid"]).count(fid) == 1
    parts = sorted(p for f, p in zip(lines["source_fid"], lines["part"]) if f == fid)
    assert parts == list(range(len(parts))) and features["pieces"][row] == len(parts)
    # Where a feature is cut at a tile edge its pieces meet as one node of the area.
    nodes, points, _ = read_layer(d / "local" / "network.gpkg", "nodes")
    kinds = list(nodes["kind"])
    xy = shapely.get_coordinates(points)
    on_edges = (np.abs(xy[:, 0] - 514000.0) < 1e-6) | (np.abs(xy[:, 1] - 4651000.0) < 1e-6)
    assert on_edges.sum() > 20
    # The area's generated lines stay inside it: its outlets are where water stays without a
    # closed depression (an outlet finding, or an isolated part's where nothing else leads out of
    # it) or leaves at an undershoot (a dangle), none at a cut.
    found, found_points, _ = read_layer(d / "local" / "network.gpkg", "findings")
    said = {tuple(p) for p in np.round(shapely.get_coordinates(found_points[np.isin(found["kind"],
                                                                                  ["outlet", "isolated", "dangle"])]),
                                       6).tolist()}
    # An outlet node within 30 m of the area's edge may leave the data there: no finding.
    outlet = np.array(kinds) == "outlet"
    near_edge = np.minimum.reduce([xy[:, 0] - WEST, WEST + 2000.0 - xy[:, 0], xy[:, 1] - (NORTH - 2000.0),
                                   NORTH - xy[:, 1]]) <= 30.0
    outlets = {tuple(p) for p in np.round(xy[outlet], 6).tolist()}
    unsaid = {tuple(p) for p in np.round(xy[outlet & near_edge], 6).tolist()} - said
    assert outlets - said == unsaid and said <= outlets and unsaid
    edge_kinds = {k for k, e in zip(kinds, on_edges) if e}
    assert edge_kinds <= {"through", "sink", "divergence", "undecided", "source", "confluence"}
    assert sum(1 for k, e in zip(kinds, on_edges) if e and k == "through") > 0.5 * on_edges.sum()
    # Sinks and divergences at a cut say that the pieces disagree.
    for k, e, m in zip(kinds, on_edges, nodes["message"]):
        if e and k in ("sink", "divergence"):
            assert "disagree" in m


def test_rerun_reuses_tiles(area):
    d, rasters, lines, _, _ = area
    before = read_layer(d / "local" / "network.gpkg", "polylines")[0]
    kept = ["tiles/*/*", "network.gpkg", "overview.png", "check.json"]
    stamps = {p: p.stat().st_mtime_ns for k in kept for p in (d / "local").glob(k)}
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", d / "local", "--snap", "0.5",
                              "--workers", "2")
    assert status == 1 and "(4 reused from an earlier check)" in err
    # Nothing changed: the last check's summary again, with no cluster, and every file as it was.
    assert "nothing changed since the last complete check" in err and "error: 1 tiles are not done: 515_4652" in err
    assert "tiles may hold lines" not in err
    after = read_layer(d / "local" / "network.gpkg", "polylines")[0]
    assert {p: p.stat().st_mtime_ns for k in kept for p in (d / "local").glob(k)} == stamps  # folders untouched
    assert all(np.array_equal(before[k], after[k], equal_nan=True) for k in ("source_fid", "part", "against_flow",
                                                                              "difference"))


def test_a_touched_raster_runs_its_tile_again(area):
    """A raster whose modification time changed: the tiles that read it run again (its own, and
    those whose margin it covers, where their closed depressions are filled: here all four), and
    the layers are those of the first check."""
    d, rasters, lines, _, _ = area
    before = {layer: read_layer(d / "local" / "network.gpkg", layer) for layer in ("polylines", "nodes", "findings")}
    stamps = {p: p.stat().st_mtime_ns for p in (d / "local" / "tiles").glob("*/*")}
    relief = {p.name: p.stat().st_mtime_ns for p in (d / "local" / "tiles" / "relief").glob("*.npz")}
    touched = [r for r in rasters if r.endswith("dem_513_4652.tif")][0]
    st = os.stat(touched)
    os.utime(touched, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", d / "local", "--snap", "0.5",
                              "--workers", "2")
    assert status == 1 and "reused from an earlier check" not in err and "nothing changed" not in err, err
    now = {p: p.stat().st_mtime_ns for p in (d / "local" / "tiles").glob("*/*")}
    changed = {p.parent.name for p in stamps if now.get(p) != stamps[p]}
    assert changed == {"513_4652", "514_4652", "513_4651", "514_4651", "relief"}
    # The overview's hillshade is read again too where it lies: one of its rasters changed.
    assert relief and all(now[d / "local" / "tiles" / "relief" / n] != t for n, t in relief.items())
    for layer, (fields, geoms, _) in before.items():
        again, geoms_again, _ = read_layer(d / "local" / "network.gpkg", layer)
        for key in fields:
            if key not in ("seconds", "message"):
                assert np.array_equal(fields[key], again[key], equal_nan=fields[key].dtype.kind == "f"), (layer, key)
        assert shapely.equals_exact(geoms, geoms_again, 0.0).all(), layer
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", d / "local", "--snap", "0.5",
                              "--workers", "2")
    assert status == 1 and "nothing changed since the last complete check" in err, err


def start_dask(tmp_path):
    info = tmp_path / "scheduler.json"
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    scheduler = subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--dashboard-address",
                                  "127.0.0.1:0", "--no-dashboard", "--scheduler-file", str(info)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if info.exists() and info.read_text().strip():
            break
        time.sleep(0.1)
    address = json.loads(info.read_text())["address"]
    workers = [subprocess.Popen([dask, "worker", address, "--nthreads", "1", "--host", "127.0.0.1",
                                 "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for _ in range(2)]
    return address, [scheduler] + workers


def test_scheduler_gives_the_same_layers(area, tmp_path):
    d, rasters, lines, _, _ = area
    address, processes = start_dask(tmp_path)
    try:
        status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "remote",
                                  "--snap", "0.5", "--scheduler", address)
    finally:
        for p in processes:
            p.terminate()
        for p in processes:
            p.wait(timeout=30)
    assert status == 1 and "515_4652" in err, err
    for layer in ("tiles", "polylines", "features", "nodes", "mismatches"):
        here, geoms_here, _ = read_layer(d / "local" / "network.gpkg", layer)
        there, geoms_there, _ = read_layer(tmp_path / "remote" / "network.gpkg", layer)
        assert set(here) == set(there)
        for key in here:
            if key in ("seconds", "message"):
                continue
            assert np.array_equal(np.asarray(here[key]), np.asarray(there[key]),
                                  equal_nan=here[key].dtype.kind == "f"), (layer, key)
        assert shapely.equals_exact(geoms_here, geoms_there, 0.0).all()


def listening(pids):
    """Addresses on which the processes listen for connections."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        owners = {int(p) for p in re.findall(r"pid=(\d+)", line)}
        if owners & pids:
            found.append(line.split()[3])
    return found


def descendants(pid):
    children = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid == pid:
                children |= {int(entry)} | descendants(int(entry))
    return children


@pytest.mark.skipif(subprocess.run(["sh", "-c", "command -v ss"], capture_output=True).returncode != 0,
                    reason="needs ss (iproute2)")
def test_local_cluster_listens_on_loopback_only():
    client, local = cluster.start(workers=2)
    try:
        client.submit(sum, [1, 2]).result()
        addresses = listening({os.getpid()} | descendants(os.getpid()))
    finally:
        cluster.stop(client, local)
    assert len(addresses) >= 3
    assert all(a.startswith("127.0.0.1:") for a in addresses), addresses
    assert not any(a.endswith(":8787") for a in addresses), addresses


def test_outlets_only_where_the_check_has_no_tile():
    """Two tiles side by side: a line that ends in the western tile's outermost cells on its west
    side leaves the area (outlet); one that ends in its outermost cells on the east side, where the
    check has a tile, goes nowhere (sink)."""
    import types

    from rillward_cli.analysis.run_rule import RUN_NODE_KINDS as KINDS
    from rillward_cli.analysis.run_rule import Directions
    from rillward_cli.area.verdict.step import EAST_BIT, WEST_BIT, area_nodes

    west = types.SimpleNamespace(west=513000.0, north=4652000.0)
    east = types.SimpleNamespace(west=514000.0, north=4652000.0)
    # Both lines fall to their last vertex, which lies in the western tile's outermost cells.
    ends = np.array([[[513100.5, 4651500.5], [513000.5, 4651500.5]], [[513900.5, 4651400.5], [513999.5, 4651400.5]]])
    g = {"ends": ends, "at_cut": np.zeros((2, 2), bool), "edge": np.array([[0, WEST_BIT], [0, EAST_BIT]], np.uint8),
         "tile": np.array([0, 0]), "dirs": Directions(np.zeros(2, bool), np.ones(2, bool), np.zeros(2, bool)),
         "source_fid": np.array([1, 2]), "m_down": np.zeros(0, np.int64), "aliases": np.zeros((0, 4))}
    nodes = area_nodes(g, [west, east])
    kinds = {tuple(p): k for p, k in zip(nodes["xy"].tolist(), nodes["kind"].tolist())}
    assert KINDS[kinds[(513000.5, 4651500.5)]] == "outlet"
    assert KINDS[kinds[(513999.5, 4651400.5)]] == "sink"


def test_tiles_prepare_the_network_of_the_whole_area(area):
    """Each tile's task prepares its network from the features within its margin; the pieces, cut
    ends, crossings and parts are those of the network prepared over the whole area at once and
    then cut into tiles."""
    import area_oracle

    from rillward_cli.area.planning import plan as area_plan
    from rillward_cli.area.verdict import step as area_layers
    from rillward_cli.area.tasks import tiles as area_tiles
    from rillward_cli.tile.line_features import network_numbers, read_features
    from rillward_cli.tile.network_prep import from_geometries
    from rillward_cli.tile.preparation import join_network

    _, rasters, lines_path, _, _ = area
    features = read_features(lines_path)
    networks = network_numbers(features, None)
    whole, _ = from_geometries(features.geometries, np.arange(len(features.fids)))
    whole, _ = join_network(whole, 0.5, True, say=lambda text: None, warn=lambda text: None, fids=features.fids)
    reference = [t for t in area_oracle.cut_into_tiles(whole, features.fids, 0.5, lines_path) if t.lines is not None]
    fids, bounds = area_plan.read_line_bounds(lines_path, "drains")
    planned = {t.name: t for t in area_plan.plan_tiles(fids, bounds, area_plan.read_rasters(rasters), 0.5)}
    graph = {"feature": [], "key": []}
    for t in reference:
        p = planned[t.name]
        geoms, _, _ = area_tiles.read_tile_features(lines_path, "drains", p.fids, p.rows, None)
        lines, arrays, along = area_tiles.prepare_tile(geoms, p.rows, p.fids, p.rows, p.west, p.north, 0.5, True,
                                                       lines_path)
        want = area_oracle.task_arrays(t, features.fids, networks)
        for key in ("xy", "mxy", "first", "feature", "source_fid", "network", "cut"):
            assert np.array_equal(arrays[key], want[key]), (t.name, key)
        assert np.array_equal(arrays["cross"], want["cross"], equal_nan=True), t.name
        graph["feature"].append(arrays["feature"])
        graph["key"].append(along)
    split = [t for t in reference if t.name == "513_4652"][0].lines
    assert np.any(np.all(split.xy == [WEST + 999.9, NORTH - 350.0], axis=1))  # the junction at the edge
    parts = area_layers.area_parts({k: np.concatenate(v) for k, v in graph.items()})
    assert np.array_equal(parts, np.concatenate([t.part for t in reference]))


def test_kept_inputs_make_a_run_for_report(area, tmp_path):
    d, rasters, lines, _, _ = area
    status, _, err = rillward("check", "--dem", rasters[0], "--lines", lines, "--out", tmp_path / "kept", "--snap",
                              "0.5", "--workers", "1", "--keep-inputs")
    assert "513_4652: done" in err or "1 done" in err, err
    folder = tmp_path / "kept" / "tiles" / "513_4652"
    assert (folder / "DEMxyz.txt").stat().st_size > 20_000_000
    status, _, err = rillward("report", folder)
    assert status == 0, err
    here = read_layer(folder / "report.gpkg", "polylines")[0]
    there = read_layer(d / "local" / "network.gpkg", "polylines")[0]
    mine = there["tile"] == "513_4652"
    for key in ("source_fid", "run_against_flow", "difference"):  # the run's own rule, tile by tile
        assert np.array_equal(here[key], there[key][mine], equal_nan=True), key


def bowl_across_the_east_side(e, s):
    """Ground falling south, a closed bowl 3 m deep across the tile's east side (its centre 10 m
    beyond it)."""
    r2 = (e - 1010.0) ** 2 + (s - 500.0) ** 2
    return 300.0 - 0.01 * s - np.where(r2 < 3600.0, 3.0 * (1.0 - r2 / 3600.0), 0.0)


@pytest.mark.parametrize("beyond_kept, kind", [(True, "rim_climb"), (False, "climb")])
def test_report_of_kept_inputs_fills_with_the_margin(tmp_path, beyond_kept, kind):
    """A line running south through the west half of a bowl cut by the tile's east side: the check
    fills the bowl with the raster beyond that side, so the line's climb out of it is a rim_climb;
    the report of the tile's kept inputs reads the same margin from the same rasters, and where
    the raster beyond is gone it fills the tile alone (the climb a climb) and says so."""
    from gis_data import write_lines, write_raster

    west_tif = write_raster(tmp_path / "w.tif", WEST, NORTH, bowl_across_the_east_side)
    east_tif = write_raster(tmp_path / "e.tif", WEST + 1000, NORTH, lambda e, s: bowl_across_the_east_side(e + 1000, s))
    lines = write_lines(tmp_path / "l.gpkg", [shapely.LineString([(WEST + e, NORTH - s) for s in range(300, 701, 5)])
                                              for e in (980, 200)])  # the second one gives the run its threshold
    status, _, err = rillward("check", "--dem", west_tif, east_tif, "--lines", lines, "--out", tmp_path / "c",
                              "--workers", "1", "--keep-inputs")
    assert status == 0, err
    checked = read_layer(tmp_path / "c" / "network.gpkg", "findings")[0]["kind"]
    assert "rim_climb" in list(checked) and "climb" not in list(checked)
    if not beyond_kept:
        os.rename(east_tif, tmp_path / "moved.tif")
    folder = tmp_path / "c" / "tiles" / "513_4652"
    status, _, err = rillward("report", folder)
    assert status == 0, err
    kinds = list(read_layer(folder / "report.gpkg", "findings")[0]["kind"])
    assert kind in kinds and ({"climb", "rim_climb"} - {kind}).isdisjoint(kinds), kinds
    alone = (f"rillward report: the closed depressions are filled on the tile alone, without the 150 m of DEM around "
             f"it that a check reads: its source raster {east_tif} is not there; near the tile's sides its sinks and "
             f"climbs may differ from a check's")
    assert (alone in err.splitlines()) == (not beyond_kept), err


def test_lines_along_tile_edges_belong_to_one_tile(tmp_path):
    """A line along the edge between two tiles goes to the western one only (no false braid);
    a line along the area's outer edge stays in the area's tile, none is made beyond it."""
    from gis_data import write_lines, write_raster

    def east_falling(e, s):
        return 300.0 - 0.01 * e + 0.0 * s

    west_tif = write_raster(tmp_path / "w.tif", WEST, NORTH, east_falling)
    east_tif = write_raster(tmp_path / "e.tif", WEST + 1000, NORTH,
                            lambda e, s: east_falling(e + 1000.0, s))
    x = WEST + 1000.0  # the edge between the two tiles
    lines = write_lines(tmp_path / "l.gpkg", [
        shapely.LineString([(WEST + 500, NORTH - 500), (WEST + 1500, NORTH - 500)]),   # across the edge
        shapely.LineString([(WEST + 700, NORTH - 300), (x, NORTH - 300)]),             # joins the edge line
        shapely.LineString([(x, NORTH - 300), (x, NORTH - 100)]),                      # along the edge
        shapely.LineString([(x, NORTH - 100), (WEST + 1300, NORTH - 100)]),            # leaves it eastward
        shapely.LineString([(WEST, NORTH - 800), (WEST, NORTH - 700)]),                # along the area's edge
        shapely.LineString([(WEST, NORTH - 700), (WEST + 300, NORTH - 700)]),
    ])
    status, _, err = rillward("check", "--dem", west_tif, east_tif, "--lines", lines, "--out", tmp_path / "c",
                              "--workers", "2")
    assert status == 0, err
    tiles, _, _ = read_layer(tmp_path / "c" / "network.gpkg", "tiles")
    assert sorted(tiles["tile"]) == ["513_4652", "514_4652"]
    p, geoms, _ = read_layer(tmp_path / "c" / "network.gpkg", "polylines")
    along = [t for t, f in zip(p["tile"], p["source_fid"]) if f == 3]
    assert along == ["513_4652"]
    assert [t for t, f in zip(p["tile"], p["source_fid"]) if f == 5] == ["513_4652"]
    found, _, _ = read_layer(tmp_path / "c" / "network.gpkg", "findings")
    assert "divergence" not in list(found["kind"]) and "dropped" not in list(found["kind"])
    nodes, points, _ = read_layer(tmp_path / "c" / "network.gpkg", "nodes")
    kinds = {tuple(shapely.get_coordinates(g)[0]): k for g, k in zip(points, nodes["kind"])}
    assert kinds[(x, NORTH - 300)] == kinds[(x, NORTH - 100)] == "through"


def test_check_where_no_tile_runs(tmp_path):
    """Every tile refused (here: -9999 cells in a raster that marks no nodata): one summary, exit 1,
    and network.gpkg with the tiles and their reasons."""
    import rasterio
    from gis_data import write_lines
    from rasterio.transform import from_origin

    z = np.full((1000, 1000), 300.0, np.float32)
    z[:10, :10] = -9999.0
    with rasterio.open(tmp_path / "dem.tif", "w", driver="GTiff", width=1000, height=1000, count=1,
                       dtype="float32", crs="EPSG:32617", transform=from_origin(WEST, NORTH, 1.0, 1.0)) as dst:
        dst.write(z, 1)
    lines = write_lines(tmp_path / "l.gpkg", [shapely.LineString([(WEST + 100, NORTH - 100), (WEST + 200, NORTH - 150)])])
    status, _, err = rillward("check", "--dem", tmp_path / "dem.tif", "--lines", lines, "--out", tmp_path / "c",
                              "--workers", "1")
    assert status == 1 and "unexpected error" not in err and "1 tiles are not done: 513_4652" in err, err
    tiles, _, _ = read_layer(tmp_path / "c" / "network.gpkg", "tiles")
    assert list(tiles["status"]) == ["refused"] and "-9999" in tiles["message"][0]


def test_one_feature_moved_runs_only_its_tiles(tmp_path):
    """One feature moved inside a tile: the tiles whose features it is not among are reused without
    reading their rasters (one is overwritten under its old size and time, and stays unread), and
    the layers are those of a check from scratch."""
    rasters, lines = area_data.write_area(str(tmp_path / "data"), WEST, NORTH, 2, 1)
    args = ["--dem", *rasters, "--lines", lines, "--snap", "0.5", "--workers", "2"]
    status, _, err = rillward("check", *args, "--out", tmp_path / "o")
    assert status == 0, err
    fids, bounds = pyogrio.read_bounds(lines)
    inside = (bounds[0] > WEST + 1050) & (bounds[2] < WEST + 1950) & (bounds[1] > NORTH - 950) & \
        (bounds[3] < NORTH - 50)
    area_data.move_feature(lines, int(fids[np.flatnonzero(inside)[0]]), 0.4)
    west_tile = tmp_path / "o" / "tiles" / "513_4652"
    stamp = (west_tile / "result.json").stat().st_mtime_ns
    relief = {p: p.stat().st_mtime_ns for p in (tmp_path / "o" / "tiles" / "relief").glob("*.npz")}
    # The western tile's raster, overwritten with other bytes but its old size and time: were the
    # tile's inputs read, its window would differ.
    dem = [r for r in rasters if r.endswith("dem_513_4652.tif")][0]
    st = os.stat(dem)
    saved = open(dem, "rb").read()
    with open(dem, "r+b") as f:
        f.seek(st.st_size // 2)
        f.write(b"\x7f" * 4096)
    os.utime(dem, ns=(st.st_atime_ns, st.st_mtime_ns))
    status, _, err = rillward("check", *args, "--out", tmp_path / "o")
    assert status == 0, err
    assert "(1 reused from an earlier check)" in err and "nothing changed" not in err, err
    assert (west_tile / "result.json").stat().st_mtime_ns == stamp
    # Nor is the overview's hillshade: its rasters and the tiles' squares are as they were.
    assert relief and {p: p.stat().st_mtime_ns for p in relief} == relief
    with open(dem, "wb") as f:
        f.write(saved)
    os.utime(dem, ns=(st.st_atime_ns, st.st_mtime_ns))
    status, _, err = rillward("check", *args, "--out", tmp_path / "fresh")
    assert status == 0, err
    for layer in ("polylines", "features", "nodes", "findings"):
        (a, ga, _), (b, gb, _) = (read_layer(tmp_path / d / "network.gpkg", layer) for d in ("o", "fresh"))
        assert set(a) == set(b)
        for key in a:
            if key not in ("seconds",):
                assert np.array_equal(a[key], b[key], equal_nan=a[key].dtype.kind == "f"), (layer, key)
        assert shapely.equals_exact(ga, gb, 0.0).all(), layer
