"""Where a part of the network ends inside the data: a part with no way out is one `isolated`
finding at its mouth (no `outlet` there), a mouth beside a channel head no higher than it one
`improper_end` (no `outlet` or `isolated` at the mouth, no `head_near` at the head), and the
verdict drains the part there rather than out of the data's edge upstream; beside a
head higher than the mouth, the findings stay; a part that reaches the data's edge is not isolated. The same
answer from one tile's report as from an area check."""

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("rasterio")
pytest.importorskip("pyogrio")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward, write_lines, write_raster  # noqa: E402

W, N = 600000.0, 5000000.0
MOUND = (600.0, 505.0)  # a mound 1.5 m high where one channel head starts


def P(east, south):
    return (W + east, N - south)


def ground(east, south):
    """A plane falling 0.02 m per metre to the south, a mound of 1.5 m on it."""
    r = np.hypot(east - MOUND[0], south - MOUND[1])
    return 300.0 - 0.02 * south + 1.5 * np.clip(1.0 - r / 4.0, 0.0, None)


# Feature (ids from 1) -> its geometry.
LINES = [
    shapely.LineString([P(100, 100), P(100, 200)]),        # 1, 2, 3: a part inside the tile, nothing
    shapely.LineString([P(160, 120), P(100, 200)]),        # holding its water: isolated at 100, 300
    shapely.LineString([P(100, 200), P(100, 300)]),
    shapely.LineString([P(350, 100), P(400, 500)]),        # 4, 5: a confluence whose outflow line 6
    shapely.LineString([P(450, 100), P(400, 500)]),        # starts 2 m short of it, lower
    shapely.LineString([P(400, 502), P(400, 999.5)]),
    shapely.LineString([P(600, 300), P(600, 501)]),        # 7: a mouth 4 m from the start of 8, which
    shapely.LineString([P(600, 505), P(620, 999.5)]),      # lies on the mound, higher: 7's dangle stays
    shapely.LineString([P(850, 0.5), P(850, 400)]),        # 9: from the north edge: a way out, no isolated
    shapely.LineString([P(700, 0.5), P(750, 600)]),        # 10, 11: a confluence whose outflow line 12
    shapely.LineString([P(800, 300), P(750, 600)]),        # starts 3 m short of it, lower; 10 comes from
    shapely.LineString([P(750, 603), P(750, 999.5)]),      # the north edge, where the part could leave
]
ISOLATED = {(3, P(100, 300))}  # named by the line arriving at its mouth
IMPROPER = {(6, P(400, 500), 2.0), (12, P(750, 600), 3.0)}


@pytest.fixture(scope="module")
def ends(tmp_path_factory):
    d = tmp_path_factory.mktemp("ends")
    raster = write_raster(d / "dem.tif", W, N, ground)
    lines = write_lines(d / "l.gpkg", LINES)
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", d / "t", "--snap", "0.5")
    assert status == 0, err
    assert rillward("run", "--dem", d / "t" / "DEMxyz.txt", "--sdps", d / "t" / "RawSDPs.txt", "--out",
                    d / "r")[0] == 0
    status, _, report_err = rillward("report", d / "r")
    assert status == 0, report_err
    status, _, check_err = rillward("check", "--dem", raster, "--lines", lines, "--out", d / "c", "--snap", "0.5",
                                    "--workers", "2")
    assert status == 0, check_err
    return {"report": (read_layer(d / "r" / "report.gpkg", "findings"), report_err),
            "check": (read_layer(d / "c" / "network.gpkg", "findings"), check_err)}


def rows(found, kinds):
    fields, points, _ = found
    xy = shapely.get_coordinates(points)
    k = np.flatnonzero(np.isin(fields["kind"], kinds))
    return sorted((str(fields["kind"][i]), int(fields["source_fid"][i]), round(float(xy[i, 0]), 2),
                   round(float(xy[i, 1]), 2), round(float(fields["value"][i]), 2), str(fields["message"][i]))
                  for i in k)


@pytest.mark.parametrize("way", ["report", "check"])
def test_each_end_one_finding_at_its_mouth(ends, way):
    found, err = ends[way]
    fields, points, _ = found
    xy = [tuple(p) for p in np.round(shapely.get_coordinates(points), 2).tolist()]
    kind = fields["kind"].tolist()
    at = {(str(k), int(f), p) for k, f, p in zip(kind, fields["source_fid"], xy)}
    assert {(f, p) for k, f, p in at if k == "isolated"} == ISOLATED
    found = [(int(f), p, round(float(v), 2), m) for k, f, p, v, m in
             zip(kind, fields["source_fid"], xy, fields["value"], fields["message"]) if k == "improper_end"]
    assert {i[:3] for i in found} == IMPROPER
    (imp,) = [i for i in found if i[0] == 6]
    assert imp[3] == ("join feature 6 to this node (2.0 m): water arrives here from feature 4 and nothing leaves, "
                      "and feature 6 starts 2.0 m away, no higher, with no line upstream of it (a broken connection, "
                      "within 5 m): move its start here")
    (iso,) = [m for k, f, m in zip(kind, fields["source_fid"], fields["message"]) if k == "isolated" and f == 3]
    assert iso == ("check this isolated part of the network (3 lines, 300 m): it reaches neither the data's edge nor "
                   "a closed depression, a coastline or a lake, so water has nowhere to leave it (taken to leave "
                   "here): a missing or wrongly joined line, or an outlet the data does not show")
    # One place, one finding: no outlet at an isolated part's mouth or an improper end's, no note at
    # the head that continues it; beside the head on the mound the mouth keeps its dangle and the
    # head its note.
    assert "outlet" not in kind
    assert [(f, p) for k, f, p in zip(kind, fields["source_fid"], xy) if k == "head_near"] == [(8, P(600, 505))]
    assert [(f, p) for k, f, p in zip(kind, fields["source_fid"], xy) if k == "dangle"] == [(7, P(600, 501))]
    assert not {p for k, p in zip(kind, xy) if k != "improper_end"} & {P(400, 500), P(400, 502)}
    assert "2 improper_end" in err and "1 isolated" in err


@pytest.mark.parametrize("way", ["report", "check"])
def test_a_broken_connection_is_a_way_out(ends, way):
    """Line 10 reaches the north edge: without the head beside the confluence the part would
    leave there, 10 flipped uphill. The mouth beside the lower head is its way out: 10 and 11
    keep their downhill direction, and the confluence is the improper end."""
    fields, points, _ = ends[way][0]
    kind, fid = fields["kind"].tolist(), fields["source_fid"].tolist()
    assert not [k for k, f in zip(kind, fid) if f in (10, 11, 12) and k != "improper_end"]
    assert [f for k, f in zip(kind, fid) if k == "improper_end" and f == 12] == [12]


def test_the_same_answer_from_a_tile_and_an_area(ends):
    kinds = ["isolated", "improper_end", "outlet", "head_near", "dangle"]
    assert rows(ends["report"][0], kinds) == rows(ends["check"][0], kinds)


def test_planted_ends_found_on_a_known_area(tmp_path):
    """On a generated valley area, the confluences' outflow lines cut short at their start are
    improper ends, the small parts far from any line isolated; the clean area has no improper end."""
    import pyogrio

    from rillward_cli.samples import area_data, known_flow, network_faults

    west, north = 513000.0, 4652000.0
    rasters, lines, known = known_flow.write_known_area(str(tmp_path / "data"), km_east=2, km_south=1)
    _, _, wkb, (nets,) = pyogrio.raw.read(lines)
    coords = [shapely.get_coordinates(g) for g in shapely.from_wkb(wkb)]
    inside = shapely.box(west + 30, north - 1000 + 30, west + 2000 - 30, north - 30)
    held = shapely.points(np.r_[known["bowls"], known["hollows"]].reshape(-1, 2))
    avoid = shapely.union_all([shapely.buffer(shapely.LineString(known["road"]), 40.0)] +
                              list(shapely.buffer(held, known_flow.BOWL_RADIUS + 20.0)))
    geoms, truth = network_faults.plant_ends(coords, known["uphill"], inside, avoid, share=0.01)
    planted = network_faults.write(str(tmp_path / "data" / "ends.gpkg"), geoms, nets, area_data.CRS)
    none = {k: (v[0][:0], v[1][:0]) for k, v in truth.items()}
    for name, path, faults in (("clean", lines, none), ("planted", planted, truth)):
        status, _, err = rillward("check", "--dem", *rasters, "--lines", path, "--out", tmp_path / name, "--snap",
                                  "0.5", "--network-field", "network", "--workers", "2")
        assert status == 0, err
        fields, points, _ = read_layer(tmp_path / name / "network.gpkg", "findings")
        result = network_faults.found((fields, points), faults, len(coords), network_faults.END_KINDS)
        for kind, r in result.items():
            assert r["found"] >= 0.9 * r["planted"], (name, kind, r)
        assert result["improper_end"]["other"] == 0, result
        assert name == "clean" or min(r["planted"] for r in result.values()) >= 15, result


def end_rows(kind, east, fid, level):
    from rillward_cli.analysis import findings as fnd

    return fnd.rows(kind, np.array([[W + east, N]]), [fid], [0], [0.0], [f"{kind} of {fid}"], level=[level])


@pytest.mark.parametrize("rows_given, made, kept", [
    # An undershoot's end 2 m from a mouth, no higher: one broken connection at the mouth.
    ([("outlet", 0.0, 4, 100.0), ("dangle", 2.0, 6, 100.1)], [(6, 0.0, 2.0, "stops")], []),
    ([("isolated", 0.0, 4, 100.0), ("dangle", 2.0, 6, 100.0)], [(6, 0.0, 2.0, "stops")], []),
    # Higher than the mouth by more than the DEM's noise, or beyond reach: the findings stay.
    ([("outlet", 0.0, 4, 100.0), ("dangle", 2.0, 6, 100.5)], [], ["dangle", "outlet"]),
    ([("outlet", 0.0, 4, 100.0), ("dangle", 6.0, 6, 100.0)], [], ["dangle", "outlet"]),
    # Two undershoots facing each other are two lines that stop short, not a mouth.
    ([("dangle", 0.0, 4, 100.0), ("dangle", 2.0, 6, 100.0)], [], ["dangle", "dangle"]),
    # A channel head continues the mouth before an undershoot's end nearer it.
    ([("outlet", 0.0, 4, 100.0), ("dangle", -2.5, 6, 100.0), ("head_near", 3.0, 8, 100.0)],
     [(8, 0.0, 3.0, "starts")], ["dangle"]),
])
def test_an_undershoot_facing_a_mouth_is_one_improper_end(rows_given, made, kept):
    from rillward_cli.analysis import network_ends

    tables = [end_rows(*r) for r in rows_given]
    out = network_ends.improper_ends(tables)
    kinds = [str(k) for t in out for k in t["kind"]]
    assert sorted(k for k in kinds if k != "improper_end") == kept
    got = [(int(t["source_fid"][i]), round(float(t["x"][i]) - W, 2), round(float(t["value"][i]), 2), str(t["message"][i]))
           for t in out for i in range(len(t["kind"])) if t["kind"][i] == "improper_end"]
    assert [g[:3] for g in got] == [m[:3] for m in made]
    assert all(f"feature {m[0]} {m[3]} " in g[3] for g, m in zip(got, made))
    if made and made[0][3] == "stops":
        assert got[0][3] == ("join feature 6 to this node (2.0 m): water arrives here from feature 4 and nothing "
                             "leaves, and feature 6 stops 2.0 m away, no higher, where water stops too (a broken "
                             "connection, within 5 m): join its end here and check which way it runs")


def test_beside_an_overshoot_an_undershoot_facing_a_mouth_stays():
    from rillward_cli.analysis import network_ends

    tables = [end_rows("outlet", 0.0, 4, 100.0), end_rows("dangle", 2.0, 6, 100.0), end_rows("overshoot", 3.0, 9, 100.0)]
    kinds = sorted(str(k) for t in network_ends.improper_ends(tables) for k in t["kind"])
    assert kinds == ["dangle", "outlet", "overshoot"]
