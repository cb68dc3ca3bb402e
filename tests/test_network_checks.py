"""The network checks a delivery is accepted by: a tile holding one fault of each kind, prepared,
run and reported, and checked as an area, finds each once at its place and nothing else of
those kinds; a circle of directions is a loop and a braid is not; on a generated area the faults
planted are found and the clean area is left alone."""

import os

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("rasterio")
pytest.importorskip("pyogrio")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward, write_lines, write_raster  # noqa: E402

from rillward_cli.analysis import network_checks  # noqa: E402

W, N = 600000.0, 5000000.0
CHECKS = ("multipart", "short_link", "close_vertices", "self_overlap", "overshoot", "loop")


def P(east, south):
    return (W + east, N - south)


def southward(east, south):
    return 300.0 - 0.02 * south + 0.0 * east


# Feature (ids from 1) -> its geometry, and the finding it makes: (kind, place, value), or None.
FAULTS = [
    (shapely.MultiLineString([[P(100, 100), P(100, 200)], [P(100, 200), P(100, 300)]]),
     ("multipart", P(100, 200), 2)),
    (shapely.LineString([P(200, 100), P(200, 200), P(200, 199.5), P(200, 300)]),   # a spike back and on
     ("self_overlap", P(200, 200), 1)),
    (shapely.LineString([P(300, 100), P(300, 200), P(320, 180), P(280, 180)]),     # a loop of itself
     ("self_overlap", P(300, 180), 1)),
    (shapely.LineString([P(400.25, 500.25), P(400.25, 500.85)]), ("short_link", P(400.25, 500.55), 0.6)),
    (shapely.LineString([P(500, 100), P(500, 150), P(500, 150.3), P(500, 300)]),
     ("close_vertices", P(500, 150.15), 0.3)),
    (shapely.LineString([P(600, 100), P(600, 400)]), None),                        # a stem
    (shapely.LineString([P(550, 250), P(602, 250)]), ("overshoot", P(600, 250), 2.0)),  # 2 m past the stem
    (shapely.LineString([P(700, 100), P(700, 400)]), None),                        # a clean line
]


def network_rows(path):
    fields, points, _ = read_layer(path, "findings")
    k = np.isin(fields["kind"], CHECKS)
    xy = shapely.get_coordinates(points[k])
    return sorted((str(kind), int(f), round(float(x), 2), round(float(y), 2), round(float(v), 2))
                  for kind, f, (x, y), v in zip(fields["kind"][k], fields["source_fid"][k], xy, fields["value"][k])), \
        fields


EXPECTED = sorted((kind, fid, round(x, 2), round(y, 2), round(value, 2))
                  for fid, (_, found) in enumerate(FAULTS, 1) if found for kind, (x, y), value in [found])


@pytest.fixture(scope="module")
def faults(tmp_path_factory):
    d = tmp_path_factory.mktemp("faults")
    raster = write_raster(d / "dem.tif", W, N, southward)
    return d, raster, write_lines(d / "l.gpkg", [g for g, _ in FAULTS])


def test_each_fault_once_at_its_place_in_a_tile(faults, tmp_path):
    d, raster, lines = faults
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t", "--snap", "0.5",
                              "--min-vertex-gap", "0.5")
    assert status == 0, err
    assert rillward("run", "--dem", tmp_path / "t" / "DEMxyz.txt", "--sdps", tmp_path / "t" / "RawSDPs.txt",
                    "--out", tmp_path / "r")[0] == 0
    status, _, err = rillward("report", tmp_path / "r")
    assert status == 0, err
    rows, fields = network_rows(tmp_path / "r" / "report.gpkg")
    assert rows == EXPECTED
    for kind in ("1 multipart", "2 self_overlap", "1 short_link", "1 close_vertices", "1 overshoot"):
        assert kind in err
    # One fault, one finding: the overshoot's crossing and loose end, the short line's slip in its cell.
    assert not {"crossing", "dangle", "head_near", "join"} & set(fields["kind"]), fields["kind"]
    message = dict(zip(fields["kind"], fields["message"]))
    assert message["overshoot"] == ("join feature 7 to feature 6 where it crosses it here: it runs 2.0 m past it "
                                    "(an overshoot, within --overshoot 5 m): cut it there and join it")
    assert message["multipart"].startswith("check feature 1: it is one feature of 2 parts (a multi-part line)")


def test_the_same_faults_in_an_area_check(faults, tmp_path):
    d, raster, lines = faults
    status, _, err = rillward("check", "--dem", raster, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--min-vertex-gap", "0.5", "--workers", "1")
    assert status == 0, err
    rows, _ = network_rows(tmp_path / "c" / "network.gpkg")
    assert rows == EXPECTED


@pytest.mark.parametrize("options,kinds", [
    ([], {"multipart", "self_overlap", "short_link", "overshoot"}),           # vertices not checked unless asked
    (["--min-link", "0.5", "--overshoot", "1.5"], {"multipart", "self_overlap"}),
])
def test_tolerances(faults, tmp_path, options, kinds):
    d, raster, lines = faults
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t", "--snap", "0.5",
                              *options)
    assert status == 0, err
    assert rillward("run", "--dem", tmp_path / "t" / "DEMxyz.txt", "--sdps", tmp_path / "t" / "RawSDPs.txt",
                    "--out", tmp_path / "r")[0] == 0
    assert rillward("report", tmp_path / "r")[0] == 0
    rows, _ = network_rows(tmp_path / "r" / "report.gpkg")
    assert {r[0] for r in rows} == kinds


class Verdict:
    def __init__(self, end_node, forward):
        self.end_node, self.forward = np.asarray(end_node), np.asarray(forward)
        self.decided = np.ones(len(self.forward), bool)
        self.kind = np.zeros(int(self.end_node.max()) + 1)


@pytest.mark.parametrize("end_node,forward,loops", [
    ([0, 1, 1, 2, 2, 0], [True, True, True], [(0, 3)]),                       # 0 -> 1 -> 2 -> 0: a circle
    ([0, 1, 0, 1, 1, 2], [True, True, True], []),                             # a braid 0 => 1, then on to 2
    ([0, 1, 1, 0, 1, 2, 2, 3, 3, 2], [True] * 5, [(0, 2), (3, 2)]),           # two circles, a line between
    ([0, 1, 1, 2, 2, 0], [True, False, True], []),                            # one line turned: no circle
])
def test_a_circle_of_directions_is_a_loop_and_a_braid_is_not(end_node, forward, loops):
    mid = np.arange(len(forward) * 2, dtype=float).reshape(-1, 2)
    (found,) = network_checks.loops(Verdict(end_node, forward), mid, np.arange(1, len(forward) + 1),
                                    np.zeros(len(forward)))
    assert sorted(zip((found["source_fid"] - 1).tolist(), found["value"].astype(int).tolist())) == loops


def test_planted_faults_found_and_a_clean_area_left_alone(tmp_path):
    import pyogrio

    from rillward_cli.samples import area_data, known_flow, network_faults

    rasters, lines, _ = known_flow.write_known_area(str(tmp_path / "data"), km_east=2, km_south=1)
    _, _, wkb, (nets,) = pyogrio.raw.read(lines)
    coords = [shapely.get_coordinates(g) for g in shapely.from_wkb(wkb)]
    geoms, truth = network_faults.plant(coords)
    planted = network_faults.write(str(tmp_path / "data" / "faults.gpkg"), geoms, nets, area_data.CRS)
    none = {k: (v[0][:0], v[1][:0]) for k, v in truth.items()}
    for name, path, known in (("clean", lines, none), ("planted", planted, truth)):
        status, _, err = rillward("check", "--dem", *rasters, "--lines", path, "--out", tmp_path / name, "--snap",
                                  "0.5", "--network-field", "network", "--min-vertex-gap", "0.5", "--workers", "2")
        assert status == 0, err
        fields, points, _ = read_layer(tmp_path / name / "network.gpkg", "findings")
        result = network_faults.found((fields, points), known, len(coords))
        for kind, r in result.items():
            assert r["found"] >= 0.9 * r["planted"], (name, kind, r)
            assert r["other"] <= 0.001 * len(coords), (name, kind, r)
        assert name == "clean" or min(r["planted"] for r in result.values()) >= 15, result
