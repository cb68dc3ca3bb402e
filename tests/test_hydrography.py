"""Real hydrography on a tile away from the module's own (north-west corner 600000, 5000000,
UTM zone 17N): the choice of tile, ends joined by --snap, junctions split, nodata ends, cuts at
the tile's edges, and report.gpkg read back through pyogrio against the run's own rule, and opened
by the system's GDAL and QGIS."""

import json
import math
import os

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("rasterio")
pyogrio = pytest.importorskip("pyogrio")
pytest.importorskip("matplotlib")

import gpkg_checks  # noqa: E402
from gis_data import read_layer, rillward, write_lines, write_raster  # noqa: E402

from rillward_cli.tile.frame import covering_square  # noqa: E402

W, N = 600000.0, 5000000.0
CRS = "EPSG:32617"


def P(east, south):
    return (W + east, N - south)


def southward(east, south):
    """A plane falling 0.02 m per metre to the south."""
    return 300.0 - 0.02 * south + 0.0 * east


def cell_z(south):
    """The DEM's value in the cell that holds a point SOUTH metres below the north edge."""
    return 300.0 - 0.02 * (math.floor(south) + 0.5)


# One of each kind of node, a line digitised against the flow (D), a flat line (H) and a main
# stem (M) that a tributary (T) joins on its interior.
KINDS_NETWORK = {
    "A": [P(100.25, 100.25), P(100.25, 300.25)],
    "C": [P(50.25, 200.25), P(100.25, 300.25)],
    "B": [P(100.25, 300.25), P(100.25, 500.25)],
    "D": [P(300.25, 500.25), P(300.25, 300.0), P(300.25, 100.25)],
    "E": [P(300.25, 500.25), P(300.25, 999.75)],
    "F": [P(500.25, 300.25), P(500.25, 500.25)],
    "G": [P(500.25, 300.25), P(450.25, 400.25)],
    "H": [P(700.25, 300.25), P(800.25, 300.25)],
    "M": [P(900.25, 100.25), P(900.25, 700.25)],
    "T": [P(850.25, 300.25), P(900.25, 400.25)],
}
NAMES = list(KINDS_NETWORK)
FID = {name: k + 1 for k, name in enumerate(NAMES)}  # GeoPackage ids count from 1
# A hole in the survey beside the confluence of A and C: the elevations interpolated at that
# node are not numbers (its own cell keeps its value), so the run writes two mismatch rows there.
HOLE = (299, 99)
EXPECTED_RUN_KINDS = {
    P(100.25, 100.25): "source", P(50.25, 200.25): "source", P(100.25, 300.25): "confluence",
    P(100.25, 500.25): "sink", P(300.25, 100.25): "source", P(300.25, 500.25): "through",
    P(300.25, 999.75): "outlet", P(500.25, 300.25): "divergence", P(500.25, 500.25): "sink",
    P(450.25, 400.25): "sink", P(700.25, 300.25): "undecided", P(800.25, 300.25): "undecided",
    P(900.25, 100.25): "source", P(900.25, 400.25): "confluence", P(900.25, 700.25): "sink",
    P(850.25, 300.25): "source",
}
# By the verdict: each part drains to its outlet (E's end on the south edge) or, inside the tile,
# to its lowest node; G drains through F's head although its profile rises (a conflict); the flat
# isolated H has no direction. Where water stays on the plane, which holds no closed depression,
# the node is its part's outlet, as its finding says.
EXPECTED_KINDS = dict(EXPECTED_RUN_KINDS)
EXPECTED_KINDS.update({P(500.25, 300.25): "through", P(450.25, 400.25): "source", P(700.25, 300.25): "isolated",
                       P(800.25, 300.25): "isolated", P(100.25, 500.25): "outlet", P(500.25, 500.25): "outlet",
                       P(900.25, 700.25): "outlet"})


@pytest.fixture(scope="module")
def kinds_run(tmp_path_factory):
    d = tmp_path_factory.mktemp("kinds")
    raster = write_raster(d / "dem.tif", W, N, southward, nodata_cells=[HOLE])
    lines = write_lines(d / "drains.gpkg", [shapely.LineString(KINDS_NETWORK[n]) for n in NAMES],
                        fields={"name": np.array(NAMES, dtype=object), "code": np.arange(10, 20, dtype=np.int32)})
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", d / "tile")
    assert status == 0, err
    prepare_err = err
    status, _, err = rillward("run", "--dem", d / "tile" / "DEMxyz.txt", "--sdps", d / "tile" / "RawSDPs.txt",
                              "--out", d / "result")
    assert status == 0, err
    status, _, err = rillward("report", d / "result", "--geojson", d / "result" / "lines.geojson")
    assert status == 0, err
    return d, prepare_err, err


def test_tile_record_and_split(kinds_run):
    d, prepare_err, _ = kinds_run
    assert "split lines at 1 junctions" in prepare_err
    tile = json.loads((d / "tile" / "tile.json").read_text())
    assert tile["tile"] == [W, N] and tile["shift"] == [W - 308000.0, N - 4409000.0]
    assert "UTM zone 17N" in tile["crs"]
    # The run's own frame: coordinates shifted onto the module's tile.
    first = (d / "tile" / "RawSDPs.txt").read_text().splitlines()[1].split("\t")
    assert (float(first[0]), float(first[1])) == (308100.25, 4408899.75)


def test_polylines_layer(kinds_run):
    d, _, _ = kinds_run
    fields, geoms, crs = read_layer(d / "result" / "report.gpkg", "polylines")
    assert crs == CRS
    pieces = [n for n in NAMES for _ in range(2 if n == "M" else 1)]
    assert list(fields["source_fid"]) == [FID[n] for n in pieces]
    parts = dict(zip(zip(fields["source_fid"], fields["part"]), geoms))
    assert set(parts) == {(FID[n], 0) for n in NAMES} | {(FID["M"], 1)}
    # M is split where T ends on it; the new vertex is T's end exactly.
    assert shapely.get_coordinates(parts[(FID["M"], 0)]).tolist() == [list(P(900.25, 100.25)), list(P(900.25, 400.25))]
    assert shapely.get_coordinates(parts[(FID["M"], 1)])[0].tolist() == list(P(900.25, 400.25))
    for k, (fid, part) in enumerate(zip(fields["source_fid"], fields["part"])):
        xy = shapely.get_coordinates(geoms[k])
        name = NAMES[fid - 1]
        source = np.array(KINDS_NETWORK[name])
        # The run's rule: last minus first in the cells of the ends, 5 % of the threshold.
        s0, s1 = N - source[0, 1], N - source[-1, 1]
        if name == "M":
            s0, s1 = (100.25, 400.25) if part == 0 else (400.25, 700.25)
        difference = cell_z(s1) - cell_z(s0)
        assert fields["difference"][k] == pytest.approx(abs(difference), abs=1e-6)
        if name == "H":
            assert fields["flat"][k] == 1 and math.isnan(fields["run_against_flow"][k])
            assert math.isnan(fields["against_flow"][k]) and math.isnan(fields["profile_against"][k])
            assert xy.tolist() == source.tolist()  # a line without direction stays as digitised
            continue
        assert fields["flat"][k] == 0
        assert fields["run_against_flow"][k] == (1 if difference > 0 else 0) == (1 if name == "D" else 0)
        assert fields["against_flow"][k] == (1 if name in "DG" else 0)
        # A, C and B end beside the hole: that end takes the three cells with data around it.
        assert fields["profile_against"][k] == fields["run_against_flow"][k]
        assert fields["decided_by"][k] == "network"
        # In flow direction: the first vertex lies at the high end, but for G, which the network
        # drains uphill; drop and climb are measured that way.
        if name == "G":
            assert N - xy[0, 1] > N - xy[-1, 1]
            assert fields["drop"][k] == pytest.approx(-2.0, abs=0.01) and fields["climb"][k] == pytest.approx(2.0, abs=0.01)
        else:
            assert N - xy[0, 1] < N - xy[-1, 1]
            near_hole = name in "ACB"
            assert fields["drop"][k] == pytest.approx(0.02 * abs(s1 - s0), abs=0.02 if near_hole else 0.01)
            assert fields["climb"][k] == pytest.approx(0.0, abs=0.02 if near_hole else 1e-6)
    assert fields["mismatch"].tolist() == [1 if n in "ACB" else 0 for n in pieces]
    assert fields["along_line_length"][NAMES.index("D")] == pytest.approx(400.0)


def test_features_layer(kinds_run):
    d, _, _ = kinds_run
    fields, geoms, crs = read_layer(d / "result" / "report.gpkg", "features")
    assert crs == CRS and list(fields["name"]) == NAMES and list(fields["code"]) == list(range(10, 20))
    row = {n: k for k, n in enumerate(fields["name"])}
    assert fields["pieces"][row["M"]] == 2 and fields["mixed"][row["M"]] == 0 and fields["against_flow"][row["M"]] == 0
    assert fields["against_flow"][row["D"]] == 1
    assert shapely.get_coordinates(geoms[row["D"]]).tolist() == [list(p) for p in KINDS_NETWORK["D"][::-1]]
    assert math.isnan(fields["against_flow"][row["H"]]) and "no direction" in fields["message"][row["H"]]
    assert shapely.get_coordinates(geoms[row["A"]]).tolist() == [list(p) for p in KINDS_NETWORK["A"]]


def test_nodes_and_mismatches(kinds_run):
    d, _, report_err = kinds_run
    fields, geoms, crs = read_layer(d / "result" / "report.gpkg", "nodes")
    assert crs == CRS
    kinds = {tuple(shapely.get_coordinates(g)[0]): k for g, k in zip(geoms, fields["kind"])}
    assert kinds == EXPECTED_KINDS
    run_kinds = {tuple(shapely.get_coordinates(g)[0]): k for g, k in zip(geoms, fields["run_kind"])}
    assert run_kinds == EXPECTED_RUN_KINDS
    at = {tuple(shapely.get_coordinates(g)[0]): k for k, g in enumerate(geoms)}
    confluence = at[P(100.25, 300.25)]
    assert (fields["inflow"][confluence], fields["outflow"][confluence], fields["mismatch_rows"][confluence]) == (2, 1, 2)
    assert fields["flat"][at[P(700.25, 300.25)]] == 1
    assert sum(fields["mismatch_rows"]) == 2
    m, points, _ = read_layer(d / "result" / "report.gpkg", "mismatches")
    assert sorted(zip(m["downstream_fid"], m["upstream_fid"])) == [(FID["A"], FID["B"]), (FID["C"], FID["B"])]
    assert all(shapely.get_coordinates(p)[0].tolist() == list(P(100.25, 300.25)) for p in points)
    assert all(math.isnan(z) for z in m["z_downstream"])
    # The console summary: features to flip, findings by kind, and the run's own rule beside them.
    # G's profile rises against the network that reverses it: one flip, to check first.
    assert "checked 11 polylines (10 features) against the DEM: 2 features to flip (1 of them to check first), " \
        "0 in conflict with its profile, 7 in flow direction, 1 without a verdict" in report_err
    assert "findings: 2 flip, 1 outlet, 3 isolated" in report_err
    assert "1 against the flow, 1 flat; its 2 mismatch rows compare elevations at nodes only" in report_err
    f, points, _ = read_layer(d / "result" / "report.gpkg", "findings")
    assert sorted(f["kind"]) == ["flip", "flip", "isolated", "isolated", "isolated", "outlet"] and \
        list(f["severity"]) == [1, 2, 2, 2, 2, 2]
    assert f["kind"][0] == "flip" and f["source_fid"][0] == FID["D"] and f["message"][0].startswith("reverse feature")
    # In working order: within severity 2 the rarest kind first: the outlet, G's flip, the isolated.
    assert f["kind"][1:].tolist() == ["outlet", "flip", "isolated", "isolated", "isolated"]
    assert f["source_fid"][2] == FID["G"] and "rises 2.00 m" in f["message"][2]
    assert f["message"][2].startswith(f"reverse feature {FID['G']}, but check")
    # Water stays at the ends of B, F and M, but the plane holds no closed depression there: F's
    # and M's parts have no way out at all (isolated), nor has the flat H; B's touches the hole in
    # the survey, where the DEM's coverage ends.
    assert {tuple(shapely.get_coordinates(p)[0]) for p, k in zip(points, f["kind"]) if k == "outlet"} == \
        {P(100.25, 500.25)}
    assert {tuple(shapely.get_coordinates(p)[0]) for p, k in zip(points, f["kind"]) if k == "isolated"} == \
        {P(500.25, 500.25), P(900.25, 700.25), P(700.25, 300.25)}
    # The GeoJSON, only when asked for, holds the polylines layer.
    gj, gjgeoms, _ = read_layer(d / "result" / "lines.geojson", "polylines")
    assert len(gjgeoms) == 11 and list(gj["source_fid"])[:3] == [1, 2, 3]


@pytest.mark.parametrize("check", list(gpkg_checks.CHECKS))
def test_report_opens_styled(kinds_run, check):
    layers = ["polylines", "features", "nodes", "findings", "mismatches", "embankments"]
    gpkg_checks.CHECKS[check](kinds_run[0] / "result" / "report.gpkg", layers)


# Ends that miss a junction, a line that snapping closes, and ends in one cell beyond --snap.
SNAP_NETWORK = [
    [P(200.25, 600.25), P(200.25, 700.25)],
    [P(200.25, 700.25), P(200.25, 800.25)],
    [P(150.25, 650.25), P(200.35, 700.30)],   # misses the junction by 0.112 m, in its cell
    [P(600.25, 600.25), P(600.25, 600.35)],   # 0.1 m long: its two ends join
]


@pytest.fixture(scope="module")
def snap_data(tmp_path_factory):
    d = tmp_path_factory.mktemp("snap")
    raster = write_raster(d / "dem.tif", W, N, southward)
    return d, raster, write_lines(d / "lines.gpkg", [shapely.LineString(p) for p in SNAP_NETWORK])


@pytest.mark.parametrize("options,status,gist", [
    # Ends apart in one cell cost only those ends: joined for the run, the closed line left out.
    ([], 0, ["warning: 2 line ends lie apart from another in one cell of 1 m, which the run cannot hold apart",
             "feature 3 at (600200.250, 4999299.750), 0.112 m from feature 1",
             "feature 4 at (600600.250, 4999399.700), 0.100 m from its other end",
             "joined 1 of them for the run", "left out 1 piece whose two ends lie in one such cell",
             "give --snap METRES"]),
    (["--snap", "0.05"], 0, ["2 line ends lie apart", "farther apart than --snap 0.05 (up to 0.112 m): mend them"]),
    (["--snap", "0.2"], 0, ["moved 2 line ends (the largest move 0.112 m); dropped 1 lines whose two ends joined",
                            "warning: --snap 0.2 dropped 1 of the 4 lines (25.0 %)"]),
    (["--snap", "5000", "--snap-max", "5000"], 1, ["--snap 5000 joins the two ends of every line"]),
    (["--snap", "6"], 2, ["6 m is more than --snap-max 5 m", "give --snap-max 6"]),  # a slip of unit, as usage
])
def test_snap(snap_data, tmp_path, options, status, gist):
    d, raster, lines = snap_data
    got, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t", *options)
    assert got == status, err
    for text in gist:
        assert text in err
    if status:
        assert not (tmp_path / "t").exists() and os.listdir(tmp_path) == []
        return
    sdps = (tmp_path / "t" / "RawSDPs.txt").read_text().splitlines()[1:]
    assert len(sdps) == 6  # the closed line is gone; the moved end sits on the junction
    assert [float(v) for v in sdps[-1].split("\t")[:2]] == [308200.25, 4408299.75]


# A tributary's end 0.55 m from its confluence, in the confluence's cell, beyond --snap 0.5.
CONFLUENCE = [
    [P(400.5, 300.5), P(500.15, 500.2)],
    [P(600.5, 300.5), P(500.70, 500.2)],
    [P(500.15, 500.2), P(500.5, 999.5)],
]


def test_ends_apart_in_one_cell_cost_only_those_ends(tmp_path):
    raster = write_raster(tmp_path / "dem.tif", W, N, southward)
    lines = write_lines(tmp_path / "l.gpkg", [shapely.LineString(p) for p in CONFLUENCE])
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t", "--snap", "0.5")
    assert status == 0, err
    assert "feature 2 at (600500.150, 4999499.800), 0.550 m from feature 1" in err
    assert rillward("run", "--dem", tmp_path / "t" / "DEMxyz.txt", "--sdps", tmp_path / "t" / "RawSDPs.txt",
                    "--out", tmp_path / "r")[0] == 0
    status, out, err = rillward("report", tmp_path / "r")
    assert status == 0 and "1 join" in err, err
    found, points, _ = read_layer(tmp_path / "r" / "report.gpkg", "findings")
    assert found["kind"].tolist() == ["join"] and found["source_fid"].tolist() == [2]
    assert found["value"][0] == pytest.approx(0.55) and found["severity"].tolist() == [2]
    assert found["message"][0] == ("join the end of feature 2 to feature 1 here: they lie 0.55 m apart in one 1 m cell "
                                   "(--snap 0.5), which the run cannot hold apart: joined here for this check")
    assert (points[0].x, points[0].y) == P(500.15, 500.2)
    features, _, _ = read_layer(tmp_path / "r" / "report.gpkg", "features")
    assert features["against_flow"].tolist() == [0, 0, 0]


def test_nodata_end_warned_and_filled(tmp_path):
    raster = write_raster(tmp_path / "dem.tif", W, N, southward, nodata_cells=[(700, 200)])
    lines = write_lines(tmp_path / "l.gpkg", [shapely.LineString(p) for p in SNAP_NETWORK[:2]])
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t")
    assert status == 0 and "2 line ends lie on cells without data" in err and "--fill-nodata" in err
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t", "--fill-nodata")
    assert status == 0 and "--fill-nodata: filled 1 cells without data" in err and "cells without data:" not in err
    dem = (tmp_path / "t" / "DEMxyz.txt").read_text().splitlines()
    assert float(dem[1 + 700 * 1000 + 200].split()[2]) == pytest.approx(cell_z(700.0), abs=0.05)


@pytest.mark.parametrize("box,square", [
    ((600000.5, 4999000.5, 600999.5, 4999999.5), (600000.0, 5000000.0)),
    ((600000.0, 4999000.0, 601000.0, 5000000.0), (600000.0, 5000000.0)),   # edges included
    ((601000.0, 4999100.0, 601000.0, 4999900.0), (600000.0, 5000000.0)),   # on an edge: the western
    ((600100.0, 5000000.0, 600900.0, 5000000.0), (600000.0, 5001000.0)),   # on an edge: the northern
    ((600500.0, 4999500.0, 601500.0, 4999600.0), None),
    ((-1500.5, -999.0, -1000.0, -0.5), (-2000.0, 0.0)),
])
def test_covering_square(box, square):
    assert covering_square(*box) == square


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """Lines over two tiles, and a raster in feet."""
    d = tmp_path_factory.mktemp("wide")
    east = lambda e, s: 300.0 - 0.01 * e + 0.0 * s  # noqa: E731
    raster = write_raster(d / "dem.tif", W, N, east, margin=30.0)
    # Two lines cross the east edge inside one 1 m cell; one more lies on the next tile.
    lines = write_lines(d / "l.gpkg", [shapely.LineString([P(990.25, 500.2), P(1010.25, 500.2)]),
                                       shapely.LineString([P(990.25, 502.9), P(1010.25, 498.1)]),
                                       shapely.LineString([P(500.25, 500.25), P(600.25, 500.25)]),
                                       shapely.LineString([P(1005.25, 200.25), P(1015.25, 200.25)])])
    feet = write_raster(d / "feet.tif", W, N, east, crs="EPSG:2227")
    return d, raster, lines, feet


def test_tile_choice_and_refusals(wide, tmp_path):
    d, raster, lines, feet = wide
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t")
    assert status == 1 and "span 2 squares of the 1 km grid" in err
    assert "--tile EASTING,NORTHING with --clip" in err and "rillward check" in err
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t", "--tile",
                              "600000,5000000")
    assert status == 1 and "vertices lie outside the tile (easting 600000 to 601000" in err and "--clip" in err
    status, _, err = rillward("prepare", "--dem", feet, "--lines", lines, "--out", tmp_path / "t", "--tile",
                              "600000,5000000", "--clip")
    assert status == 1 and "unit is the US survey foot, not the metre" in err
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t", "--tile", "6e5")
    assert status == 2 and "EASTING,NORTHING" in err  # wrong usage
    assert not (tmp_path / "t").exists()


def test_cuts_at_the_edge_never_stop_the_run(wide, tmp_path):
    d, raster, lines, _ = wide
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t", "--tile",
                              "600000,5000000", "--clip")
    assert status == 0, err
    assert "cut 3 line pieces at the tile's edges (1 of them lay wholly outside)" in err
    assert "moved 1 cut ends inward" in err
    status, out, err = rillward("run", "--dem", tmp_path / "t" / "DEMxyz.txt", "--sdps", tmp_path / "t" / "RawSDPs.txt",
                                "--out", tmp_path / "r")
    assert status == 0, out + err
    status, _, err = rillward("report", tmp_path / "r")
    assert status == 0, err
    fields, geoms, _ = read_layer(tmp_path / "r" / "report.gpkg", "nodes")
    kinds = {tuple(np.round(shapely.get_coordinates(g)[0], 2)): k for g, k in zip(geoms, fields["kind"])}
    # Both cut lines flow east out of the tile: their cut ends are outlets, wherever they sit; the
    # third line's low end, where no closed depression holds the water, is its own part's outlet.
    assert sorted(kinds.values()) == ["outlet", "outlet", "outlet", "source", "source", "source"]
    assert kinds[(W + 1000.0, N - 500.2)] == "outlet"  # the first cut end of the cell stays on the edge


def test_report_corrected_copy(kinds_run, tmp_path):
    """report --corrected: the run's own source layer as it came, D reversed (its flip), H
    without a verdict; the findings' review carried over when the report is written again."""
    import sqlite3

    d, _, _ = kinds_run
    report = d / "result" / "report.gpkg"
    found, _, _ = read_layer(report, "findings")
    assert set(found["status"]) == {"open"}
    con = sqlite3.connect(report)
    for f in ("ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"):
        con.create_function(f, 1, lambda g: 0)
    con.execute("UPDATE findings SET status = 'false alarm', note = 'a weir' WHERE kind = 'flip'")
    con.commit()
    con.close()
    out = tmp_path / "fixed.geojson"
    status, _, err = rillward("report", d / "result", "--corrected", out)
    assert status == 0, err
    assert f"the corrected copy {out}:" in err
    again, _, _ = read_layer(report, "findings")
    assert (again["status"] == np.where(again["kind"] == "flip", "false alarm", "open")).all()
    assert set(again["note"][again["kind"] == "flip"]) == {"a weir"}
    meta, fids, wkb, data = pyogrio.raw.read(str(out), return_fids=True)
    fields = dict(zip(meta["fields"], data))
    _, src_fids, src_wkb, _ = pyogrio.raw.read(str(d / "drains.gpkg"), return_fids=True)
    assert fids.tolist() == src_fids.tolist() and list(fields)[:2] == ["name", "code"]
    row = {n: k for k, n in enumerate(fields["name"])}
    # A flip marked a false alarm is kept as digitised.
    # H has no direction, and its isolated part a finding to check.
    assert fields["rw_status"][row["D"]] == "kept" and fields["rw_status"][row["H"]] == "check"
    assert shapely.equals_exact(shapely.from_wkb(wkb), shapely.from_wkb(src_wkb), 0).all()
    # With the flip open again, D is reversed.
    con = sqlite3.connect(report)
    for f in ("ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"):
        con.create_function(f, 1, lambda g: 0)
    con.execute("UPDATE findings SET status = 'open'")
    con.commit()
    con.close()
    status, _, err = rillward("report", d / "result", "--corrected", out)
    assert status == 0, err
    meta, fids, wkb, data = pyogrio.raw.read(str(out), return_fids=True)
    fields = dict(zip(meta["fields"], data))
    assert fields["rw_status"][row["D"]] == "reversed" and "flip" in fields["rw_findings"][row["D"]]
    assert shapely.get_coordinates(shapely.from_wkb(wkb[row["D"]])).tolist() == \
        [list(p) for p in KINDS_NETWORK["D"][::-1]]
