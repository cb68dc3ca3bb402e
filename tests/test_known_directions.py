"""What the user knows, held fixed: the direction field's values (a table of spellings), a known
direction and a given outlet or sink in the verdict of small graphs (a known line turns its
part, a contradicted one is a known_conflict and keeps its direction), line ends taken as given
places within their reach, and checks on a real LocalCluster over a 1 km tile: the field, the
outlets and sinks (points, polygons, another CRS) in the features, findings and corrected copy,
bad files refused before any tile runs."""

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("scipy")
pytest.importorskip("pyogrio")
pytest.importorskip("rasterio")

from rillward_cli.analysis.flow_analysis import blank_table, part_analysis  # noqa: E402
from rillward_cli.errors import UsageError  # noqa: E402
from rillward_cli.tile.given_places import NONE, OUTLET, REACH, SINK, end_places  # noqa: E402
from rillward_cli.tile.known_directions import direction_codes, parse_direction_values  # noqa: E402


@pytest.mark.parametrize("values, names, codes, unreadable", [
    (["with", " With ", "AGAINST", "against  ", "unknown", "Unknown", "", "  ", None],
     None, [0, 0, 1, 1, -1, -1, -1, -1, -1], [0, 0, 0, 0, 0, 0, 0, 0, 0]),
    (["sideways", "w", "withflow", float("nan")], None, [-1, -1, -1, -1], [1, 1, 1, 0]),
    ([1, 2, 3, 2.0, "1", " 3 ", 0, 4], "1,2,3", [0, 1, -1, 1, 0, -1, -1, -1], [0, 0, 0, 0, 0, 0, 1, 1]),
    (["W", "a", "u", "with", None], " w , A,U", [0, 1, -1, -1, -1], [0, 0, 0, 1, 0]),
])
def test_direction_values_in_any_spelling(values, names, codes, unreadable):
    got, bad = direction_codes(np.array(values, dtype=object), parse_direction_values(names))
    assert got.tolist() == codes and bad.astype(int).tolist() == unreadable


@pytest.mark.parametrize("text", ["1,2", "1,2,3,4", "a,a,b", "a,,b"])
def test_direction_values_refused_unless_three_different(text):
    with pytest.raises(UsageError, match="give three different values for with, against and unknown"):
        parse_direction_values(text)


def decided(lines, z, edge=(), profile=None, known=None, given=None, holds=None, pit=None, fill=None, narrow=(),
            messages=False):
    """part_analysis() over named nodes: LINES (from, to) in digitised order, Z per node, EDGE the
    nodes on the area's edge, PROFILE per line (else from Z), KNOWN per line (-1, 0 with, 1
    against), GIVEN {node: OUTLET or SINK}, HOLDS and PIT {node: what its depression holds, its
    depth}, FILL per line its filled profile (-2: through no depression), NARROW the lines that
    climb over an embankment. Returns the flows (from, to)
    and the findings {kind: [fid, ...]} (with MESSAGES, {kind: [message, ...]})."""
    names = sorted(z)
    at = {n: (100.0 * k, 50.0 * (k % 2)) for k, n in enumerate(names)}
    n = len(lines)
    ends = [p for line in lines for p in line]
    xy = np.array([at[p] for p in ends], float)
    t = blank_table(xy, np.arange(0, 2 * n, 2), np.zeros((n, 2), bool), np.full((n, 2, 2), np.nan))
    drop = np.array([z[a] - z[b] for a, b in lines], float)
    t.update({"z_first": np.array([z[a] for a, _ in lines], float), "z_last": np.array([z[b] for _, b in lines], float),
              "length": np.full(n, 100.0), "fit_drop": drop, "fit_se": np.full(n, 0.05),
              "fit_first": np.array([z[a] for a, _ in lines], float), "mid_xy": (xy[0::2] + xy[1::2]) / 2,
              "profile": np.array([0 if d > 0.2 else 1 if d < -0.2 else -1 for d in drop] if profile is None else
                                  profile, np.int8),
              "end_edge": np.array([p in edge for p in ends]), "end_z": np.array([z[p] for p in ends], float),
              "end_pit": np.array([(pit or {}).get(p, 0.0) for p in ends]),
              "end_holds": np.array([(holds or {}).get(p, np.nan) for p in ends]),
              "fill_profile": np.array(fill if fill is not None else [-2] * n, np.int8)})
    if known is not None:
        t["known"] = np.array(known, np.int8)
    if narrow:
        t.update({"climb_line": np.array(narrow, np.int64), "climb_narrow": np.ones(len(narrow), bool),
                  "climb_forward": np.ones(len(narrow), bool), "climb_rise": np.full(len(narrow), 2.0),
                  "climb_xy": t["mid_xy"][list(narrow)], "climb_pit": np.zeros(len(narrow))})
    if given is not None:
        t["end_given"] = np.array([given.get(p, NONE) for p in ends], np.int8)
    fid = np.arange(1, n + 1)
    verdict, fv, tables, _ = part_analysis(t, fid, np.zeros(n, np.int64), np.arange(n), n, None, 0.5)
    found = {}
    for table in tables:
        for kind, f, m in zip(table["kind"].tolist(), table["source_fid"].tolist(), table["message"].tolist()):
            found.setdefault(kind, []).append(m if messages else int(f))
    flows = [None if not d else (a, b) if f else (b, a) for (a, b), f, d in zip(lines, verdict.forward, verdict.decided)]
    return flows, found


# A chain on flat ground between two ends at the data's edge, A a little lower: water leaves at A.
FLAT = dict(lines=[("A", "B"), ("B", "C"), ("C", "D")], z={"A": 10.0, "B": 10.05, "C": 10.05, "D": 10.1},
            edge={"A", "D"})
# A tee on flat ground: A at the edge, C and D ending inland.
TEE = dict(lines=[("A", "B"), ("B", "C"), ("B", "D")], z={"A": 10.0, "B": 10.05, "C": 10.05, "D": 10.1}, edge={"A"})
# A flat branch G-C off J, which falls 3 m to the edge at O: C ends in a closed depression.
BRANCH = dict(lines=[("G", "J"), ("G", "C"), ("J", "O")], z={"G": 13.0, "C": 13.05, "J": 13.0, "O": 10.0},
              edge={"O"}, pit={"C": 0.5})
# The same branch, J falling to O in two lines of 0.3 m each.
CHAIN = dict(lines=[("G", "J"), ("G", "C"), ("J", "K"), ("K", "O")],
             z={"G": 13.0, "C": 13.05, "J": 13.0, "K": 12.7, "O": 12.4}, edge={"O"}, pit={"C": 0.5})
# A falls to the edge at O through J; G's profile falls toward J too.
SLOPE = dict(lines=[("G", "J"), ("H", "J"), ("J", "O")], z={"G": 14.0, "H": 13.0, "J": 10.0, "O": 5.0}, edge={"O"})


@pytest.mark.parametrize("case, extra, flows, kinds", [
    # Nothing known: the lowest end at the edge, in doubt (D lies only 0.1 m higher).
    (FLAT, {}, [("B", "A"), ("C", "B"), ("D", "C")], {"outlet": [-1]}),
    # One line known to flow as digitised turns the whole part toward D.
    (FLAT, {"known": [-1, -1, 0]}, [("A", "B"), ("B", "C"), ("C", "D")], {}),
    (FLAT, {"known": [1, -1, -1]}, [("B", "A"), ("C", "B"), ("D", "C")], {}),
    # An outlet given at D, or a sink given at C (which ends the part there), hold.
    (FLAT, {"given": {"D": OUTLET}}, [("A", "B"), ("B", "C"), ("C", "D")], {}),
    (FLAT, {"given": {"C": SINK}}, [("A", "B"), ("B", "C"), ("D", "C")], {}),
    # A known direction the ground contradicts (G's profile and the network both toward J): kept,
    # one known_conflict (which says why water stays at G); the rest of the part drains as before.
    (SLOPE, {"known": [1, -1, -1]}, [("J", "G"), ("H", "J"), ("J", "O")], {"known_conflict": [1]}),
    # G through a closed depression whose filled profile cannot tell: the depression explains its
    # 4 m rise, but held, G would turn J-O, whose profile falls 5 m to the edge: the network
    # contradicts it. Where J-O lies flat, G's known direction holds and votes (the part leaves at
    # G: the network cannot tell where, an outlet to check); not a 0.4 m rise (which no filled
    # profile could tell), nor one the filled profile still shows.
    (SLOPE, {"known": [1, -1, -1], "fill": [-1, -2, -2]}, [("J", "G"), ("H", "J"), ("J", "O")],
     {"known_conflict": [1]}),
    (dict(SLOPE, z={"G": 14.0, "H": 13.0, "J": 10.0, "O": 9.95}), {"known": [1, -1, -1], "fill": [-1, -2, -2]},
     [("J", "G"), ("H", "J"), ("O", "J")], {"outlet": [1]}),
    (dict(SLOPE, z={"G": 10.4, "H": 13.0, "J": 10.0, "O": 5.0}), {"known": [1, -1, -1], "fill": [-1, -2, -2]},
     [("J", "G"), ("H", "J"), ("J", "O")], {"known_conflict": [1]}),
    (SLOPE, {"known": [1, -1, -1], "fill": [0, -2, -2]}, [("J", "G"), ("H", "J"), ("J", "O")],
     {"known_conflict": [1]}),
    # Known and right: nothing to say.
    (SLOPE, {"known": [0, 0, 0]}, [("G", "J"), ("H", "J"), ("J", "O")], {}),
    # On flat ground (every profile within noise) a known line that sends the part's water up a
    # branch ending inland, no closed depression there: nowhere to leave, its network contradicts
    # it (and it does not turn the part). With a closed depression at that end, it holds and votes.
    (TEE, {"known": [-1, 0, -1]}, [("B", "A"), ("B", "C"), ("D", "B")], {"known_conflict": [2]}),
    (TEE, {"known": [-1, 0, -1], "pit": {"C": 0.5}}, [("A", "B"), ("B", "C"), ("D", "B")], {"sink": [2]}),
    # A known line whose part would have to leave uphill over J-O, which falls 3 m to the edge:
    # kept, not voting (the part still leaves at O); not where J-O climbs over an embankment (a
    # culvert: no evidence of direction), nor where J-O falls less than 0.5 m, but then another
    # known line on the way that says the ground's way holds (the two cannot both hold).
    (BRANCH, {"known": [-1, 0, -1]}, [("G", "J"), ("G", "C"), ("J", "O")], {"known_conflict": [2]}),
    (BRANCH, {"known": [-1, 0, -1], "narrow": [2]}, [("J", "G"), ("G", "C"), ("O", "J")], {"sink": [2]}),
    (dict(BRANCH, z={**BRANCH["z"], "O": 12.7}), {"known": [-1, 0, -1]}, [("J", "G"), ("G", "C"), ("O", "J")],
     {"sink": [2]}),
    (dict(BRANCH, z={**BRANCH["z"], "O": 12.7}), {"known": [0, 0, -1]}, [("G", "J"), ("G", "C"), ("J", "O")],
     {"known_conflict": [2]}),
    # Where no line on the way falls 0.5 m, two that each tell their direction for sure (0.3 m,
    # six standard errors) hold against it; one alone may be the DEM's noise.
    (CHAIN, {"known": [-1, 0, -1, -1]}, [("G", "J"), ("G", "C"), ("J", "K"), ("K", "O")], {"known_conflict": [2]}),
    (dict(CHAIN, z={**CHAIN["z"], "K": 12.95, "O": 12.65}), {"known": [-1, 0, -1, -1]},
     [("J", "G"), ("G", "C"), ("K", "J"), ("O", "K")], {"sink": [2]}),
])
def test_what_the_user_knows_holds(case, extra, flows, kinds):
    got, found = decided(**case, **extra)
    assert got == flows
    assert {k: v for k, v in found.items() if k in ("known_conflict", "outlet", "sink", "conflict")} == kinds


@pytest.mark.parametrize("case, extra, says", [
    (TEE, {"known": [-1, 0, -1]},
     "check feature 2 (part 0): the direction field says it is digitised with the flow, but the ground says the other "
     "way: the field's way its water has nowhere to leave (upstream of it no end at the data's edge, no closed "
     "depression, no outlet or sink given); kept as the field says"),
    (BRANCH, {"known": [-1, 0, -1]},
     "check feature 2 (part 0): the direction field says it is digitised with the flow, but the ground says the other "
     "way: the field's way it would turn feature 3 (part 0), whose profile falls 3.00 m (+/- 0.05 m) the other way; "
     "kept as the field says"),
    (dict(BRANCH, z={**BRANCH["z"], "O": 12.7}), {"known": [0, 0, -1]},
     "check feature 2 (part 0): the direction field says it is digitised with the flow, but the ground says the other "
     "way: the field's way it would turn feature 1 (part 0), its direction field says otherwise; kept as the field "
     "says"),
    (CHAIN, {"known": [-1, 0, -1, -1]},
     "check feature 2 (part 0): the direction field says it is digitised with the flow, but the ground says the other "
     "way: the field's way it would turn 2 lines whose profiles fall the other way for sure, the first feature 3 "
     "(part 0), whose profile falls 0.30 m (+/- 0.05 m); kept as the field says"),
])
def test_a_known_conflict_by_the_network_says_why(case, extra, says):
    assert decided(**case, **extra, messages=True)[1]["known_conflict"] == [says]


def test_a_given_sink_holds_where_the_depression_would_spill():
    """A closed depression at B that holds less than its part drains fills and spills: water goes
    on to the edge at O. Given as a sink, it holds: the part ends at B, without a finding."""
    case = dict(lines=[("A", "B"), ("B", "O")], z={"A": 12.0, "B": 9.0, "O": 8.0}, edge={"O"}, pit={"B": 1.5},
                holds={"B": 0.0})
    assert decided(**case)[0] == [("A", "B"), ("B", "O")]
    flows, found = decided(**case, given={"B": SINK})
    assert flows == [("A", "B"), ("O", "B")] and "sink" not in found and "outlet" not in found


@pytest.mark.parametrize("given, kinds", [
    ({}, {"isolated": [2]}),
    # Water leaves, or stays, where the user says: the part has its way out.
    ({"C": OUTLET}, {}), ({"C": SINK}, {}),
])
def test_a_given_place_is_an_isolated_parts_way_out(given, kinds):
    """A part that reaches neither the data's edge nor a closed depression is isolated, unless
    the user gives its mouth as an outlet or a sink."""
    case = dict(lines=[("A", "B"), ("B", "C")], z={"A": 12.0, "B": 11.0, "C": 10.0})
    flows, found = decided(**case, given=given)
    assert flows == [("A", "B"), ("B", "C")]
    assert {k: v for k, v in found.items() if k in ("isolated", "outlet", "sink")} == kinds


def test_nothing_given_nothing_changes():
    """Without the new fields, and with fields that say nothing, the verdict is the same."""
    for case in (FLAT, SLOPE):
        plain = decided(**case)
        n = len(case["lines"])
        assert decided(**case, known=[-1] * n, given={}) == plain


@pytest.mark.parametrize("place, flag", [
    (shapely.Point(0.0, REACH - 0.1), OUTLET),   # a point within reach of the end
    (shapely.Point(0.0, REACH + 0.1), NONE),
    (shapely.box(-50, -50, 50, 50), SINK),       # a polygon holding the end
    (shapely.box(2, 2, 50, 50), SINK),           # or within reach of it
    (shapely.box(REACH + 1, 0, 50, 50), NONE),
])
def test_a_line_end_is_a_given_place_within_reach(place, flag):
    ends = np.array([[0.0, 0.0], [500.0, 500.0]])
    outlets = np.array([place]) if flag == OUTLET or place.geom_type == "Point" else None
    sinks = np.array([place]) if outlets is None else None
    assert end_places(ends, outlets, sinks).tolist() == [flag, NONE]


# A 1 km tile: flat in the west (where a part's outlet cannot be told), falling east beyond 500 m.
W, N = 600000.0, 5000000.0


def P(east, south):
    return (W + east, N - south)


def ground(east, south):
    return 100.0 - 0.02 * np.maximum(east - 500.0, 0.0) + 0.0 * south


def dense(*points, step=2.0):
    out = [points[0]]
    for a, b in zip(points[:-1], points[1:]):
        k = max(int(np.hypot(b[0] - a[0], b[1] - a[1]) // step), 1)
        out += [(a[0] + (b[0] - a[0]) * i / k, a[1] + (b[1] - a[1]) * i / k) for i in range(1, k + 1)]
    return shapely.LineString(out)


# fid: geometry, the direction field's value. The flat part (1, 2) has no direction of its own;
# 3 and 4 fall east as digitised, 3 said (wrongly) to be digitised against the flow.
KNOWN_TILE = {
    1: (dense(P(100, 500), P(250, 500)), "With"),
    2: (dense(P(250, 500), P(400, 500)), None),
    3: (dense(P(600, 500), P(750, 500)), "against"),
    4: (dense(P(750, 500), P(900, 500)), "unknown"),
    5: (dense(P(100, 800), P(250, 800), P(400, 800)), "?"),  # flat: no direction unless given a place
}


@pytest.fixture(scope="module")
def known_tile(tmp_path_factory):
    from gis_data import rillward, write_lines, write_raster

    d = tmp_path_factory.mktemp("known")
    raster = write_raster(d / "dem.tif", W, N, ground)
    lines = write_lines(d / "lines.gpkg", [g for g, _ in KNOWN_TILE.values()],
                        fields={"flowdir": np.array([v for _, v in KNOWN_TILE.values()], dtype=object)})
    # The outlet in another CRS (geographic), 2 m from the east end of 5; the sink a polygon.
    outlet = shapely.Point(P(402, 800))
    from rasterio.warp import transform

    lon, lat = transform("EPSG:32617", "EPSG:4326", [outlet.x], [outlet.y])
    outlets = write_lines(d / "outlets.gpkg", [shapely.Point(lon[0], lat[0])], crs="EPSG:4326", layer="outlets")
    sinks = write_lines(d / "sinks.gpkg", [shapely.box(*P(90, 810), *P(110, 790))], layer="sinks")
    runs = {}
    for name, extra in (("plain", ()),
                        ("field", ("--direction-field", "flowdir", "--corrected", d / "corrected.gpkg")),
                        ("blocks", ("--direction-field", "flowdir", "--outlets", outlets, "--layout", "blocks")),
                        ("outlet", ("--outlets", outlets)), ("sink", ("--sinks", sinks))):
        status, _, err = rillward("check", "--dem", raster, "--lines", lines, "--out", d / name, "--workers", "2",
                                  *extra)
        assert status == 0, err
        runs[name] = err
    return d, raster, lines, runs


def features_of(path):
    from gis_data import read_layer

    fields, _, _ = read_layer(path, "features")
    return dict(zip(fields["source_fid"].tolist(), fields["against_flow"].tolist()))


def test_a_check_holds_the_direction_field(known_tile):
    from gis_data import read_layer

    d, _, _, runs = known_tile
    assert ("warning: 1 feature has a flowdir value that is none of with, against, unknown, taken as unknown: ? (1) "
            "(give --direction-values W,A,U to name the values)") in runs["field"]
    assert "directions by flowdir: with 1, against 1, unknown 3" in runs["field"]
    plain, field = features_of(d / "plain" / "network.gpkg"), features_of(d / "field" / "network.gpkg")
    # The flat part has no direction of its own; the known line gives it one.
    assert np.isnan(plain[1]) and np.isnan(plain[2]) and plain[3] == 0 and plain[4] == 0
    assert field[1] == 0 and field[2] == 0 and field[4] == 0
    assert field[3] == 1  # as the field says, against the ground: a finding, not an override
    found, _, _ = read_layer(d / "field" / "network.gpkg", "findings")
    kinds = found["kind"].astype(str)
    assert found["source_fid"][kinds == "known_conflict"].tolist() == [3]
    message = found["message"][kinds == "known_conflict"][0]
    assert message.startswith("check feature 3 (part 0): the direction field says it is digitised against the flow, "
                              "but the ground says the other way: its profile rises 3.00 m")
    assert found["severity"][kinds == "known_conflict"].tolist() == [2]
    # Its flip says the field reverses it; no climb on it, no sink where its water stays (its
    # other end leaves two lines: a divergence, as the field has it).
    assert sorted(kinds[found["source_fid"] == 3].tolist()) == ["divergence", "flip", "known_conflict"]
    assert found["message"][(kinds == "flip") & (found["source_fid"] == 3)].tolist() == [
        "reverse feature 3: the direction field says it is digitised against the flow (the ground says otherwise: "
        "see its known_conflict)"]
    assert "1 known_conflict" in runs["field"] and "known_conflict" not in runs["plain"]
    # The QA report counts it as a check of its own.
    from rillward_cli.output.qa_report import report_figures

    checks = {c["kind"]: c for c in report_figures(str(d / "field"))["checks"]}
    assert checks["known_conflict"]["count"] == 1 and checks["known_conflict"]["severity"] == 2
    # The blocks layout carries the same, with the outlet given too.
    blocks, _, _ = read_layer(d / "blocks" / "network" / "features.vrt", "features")
    assert dict(zip(blocks["source_fid"].tolist(), blocks["against_flow"].tolist())) == {**field, 5: 0}
    found_blocks, _, _ = read_layer(d / "blocks" / "network" / "findings.vrt", "findings")
    assert found_blocks["source_fid"][found_blocks["kind"].astype(str) == "known_conflict"].tolist() == [3]
    # The corrected copy keeps the known direction: 3 reversed, as the field says.
    fields, geoms, _ = read_layer(d / "corrected.gpkg", "drains")
    starts = shapely.get_coordinates(shapely.get_point(geoms, 0))
    assert fields["rw_status"].tolist()[2] == "reversed" and "known_conflict" in fields["rw_findings"][2]
    assert starts[2].tolist() == list(P(750, 500)) and starts[0].tolist() == list(P(100, 500))


def test_a_check_takes_given_outlets_and_sinks(known_tile):
    from gis_data import read_layer

    d, _, _, runs = known_tile
    plain = features_of(d / "plain" / "network.gpkg")
    assert np.isnan(plain[5])
    # The outlet (given in EPSG:4326, transformed) at the east end of 5: as digitised. The sink
    # polygon over its west end: against it.
    assert features_of(d / "outlet" / "network.gpkg")[5] == 0
    assert features_of(d / "sink" / "network.gpkg")[5] == 1
    for name in ("outlet", "sink"):
        found, _, _ = read_layer(d / name / "network.gpkg", "findings")
        on_five = found["kind"][found["source_fid"] == 5].astype(str).tolist()
        assert not {"outlet", "sink"} & set(on_five), (name, on_five)
    assert "--outlets: 1 place where water leaves, taken at the line ends within 5 m of it" in runs["outlet"]
    assert "--sinks: 1 closed basin, taken at the line ends within 5 m of it" in runs["sink"]


@pytest.mark.parametrize("options, status, said", [
    (("--direction-field", "dir"), 1, "--direction-field dir: LINES has no field dir (its fields: flowdir)"),
    (("--direction-values", "1,2,3"), 2, "--direction-values goes with --direction-field NAME"),
    (("--direction-field", "flowdir", "--direction-values", "1,2"), 2, "--direction-values 1,2: give three"),
    (("--outlets", "MISSING"), 1, "--outlets MISSING does not exist: give a layer of points"),
    (("--outlets", "JUNK"), 1, "cannot read --outlets JUNK"),
    (("--outlets", "LINES"), 1, "--outlets LINES holds linestring: give points"),
    (("--sinks", "LINES"), 1, "--sinks LINES holds linestring: give points or polygons"),
    (("--sinks", "LOCAL"), 1, "which cannot be transformed into the lines' CRS"),
])
def test_given_options_are_refused_before_any_tile_runs(known_tile, tmp_path, options, status, said):
    from gis_data import rillward, write_lines

    d, raster, lines, _ = known_tile
    junk = tmp_path / "junk.gpkg"
    junk.write_bytes(b"not a geopackage")
    local = write_lines(tmp_path / "local.gpkg", [shapely.Point(1.0, 2.0)], layer="sinks",
                        crs='LOCAL_CS["site",UNIT["metre",1]]')
    names = {"LINES": str(lines), "MISSING": str(tmp_path / "none.gpkg"), "JUNK": str(junk), "LOCAL": str(local)}
    given = [names.get(o, o) for o in options]
    for k, v in names.items():
        said = said.replace(k, v)
    got, _, err = rillward("check", "--dem", raster, "--lines", lines, "--out", tmp_path / "out", *given)
    assert got == status and said in err, err
    assert not (tmp_path / "out" / "tiles").exists()


def test_one_tile_by_hand_holds_what_the_user_knows(known_tile, tmp_path):
    """prepare, run, report: the report takes the same options, the field from the run's features."""
    from gis_data import read_layer, rillward

    d, raster, lines, _ = known_tile
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "tile")
    assert status == 0, err
    status, _, err = rillward("run", "--dem", tmp_path / "tile" / "DEMxyz.txt", "--sdps",
                              tmp_path / "tile" / "RawSDPs.txt", "--out", tmp_path / "run")
    assert status == 0, err
    status, _, err = rillward("report", tmp_path / "run", "--direction-field", "dir")
    assert status == 1 and "--direction-field dir: the run's features have no field dir (their fields: " in err, err
    assert not (tmp_path / "run" / "report.gpkg").exists()
    status, _, err = rillward("report", tmp_path / "run", "--direction-field", "flowdir", "--outlets",
                              d / "outlets.gpkg")
    assert status == 0, err
    assert "directions by flowdir: with 1, against 1, unknown 3" in err
    against = features_of(tmp_path / "run" / "report.gpkg")
    assert (against[1], against[2], against[3], against[4], against[5]) == (0, 0, 1, 0, 0)
    found, _, _ = read_layer(tmp_path / "run" / "report.gpkg", "findings")
    assert found["source_fid"][found["kind"].astype(str) == "known_conflict"].tolist() == [3]
