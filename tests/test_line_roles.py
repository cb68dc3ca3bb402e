"""Feature types and waterbodies: what each line's role changes in the verdict and the findings
(a table of roles over small graphs), the type values mapped to roles, and a check on a real
LocalCluster with --type-field, --type-map and --waterbodies: the role in the features and
findings layers and the corrected copy, the options refused before any tile runs."""

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("scipy")
pytest.importorskip("pyogrio")
pytest.importorskip("rasterio")

from rillward_cli.analysis.flow_analysis import blank_table, part_analysis  # noqa: E402
from rillward_cli.analysis.network_direction import BASES  # noqa: E402
from rillward_cli.tile.feature_roles import ROLES, parse_type_map, value_roles  # noqa: E402


def analysed(lines, z, edge=(), profile=None, climbs=(), role=None, lake=()):
    """part_analysis() over named nodes: LINES (from, to) in digitised order, Z per node, EDGE the
    nodes on the area's edge, PROFILE per line (1 uphill, 0 downhill, -1 cannot tell; else from
    Z), CLIMBS (line, rise) over a narrow obstacle going in digitised order, ROLE per line (names),
    LAKE the nodes in a waterbody. Returns the verdict, the flows, the findings and the features'
    messages."""
    names = sorted(z)
    at = {n: (100.0 * k, 50.0 * (k % 2)) for k, n in enumerate(names)}
    n = len(lines)
    xy = np.array([at[p] for line in lines for p in line], float)
    first = np.arange(0, 2 * n, 2)
    t = blank_table(xy, first, np.zeros((n, 2), bool), np.full((n, 2, 2), np.nan))
    drop = np.array([z[a] - z[b] for a, b in lines], float)
    t.update({"z_first": np.array([z[a] for a, _ in lines], float), "z_last": np.array([z[b] for _, b in lines], float),
              "length": np.full(n, 100.0), "fit_drop": drop, "fit_se": np.full(n, 0.05),
              "fit_first": np.array([z[a] for a, _ in lines], float), "mid_xy": (xy[0::2] + xy[1::2]) / 2,
              "profile": np.array([0 if d > 0.2 else 1 if d < -0.2 else -1 for d in drop] if profile is None else
                                  profile, np.int8),
              "end_edge": np.array([p in edge for line in lines for p in line]),
              "end_z": np.array([z[p] for line in lines for p in line], float),
              "end_pit": np.zeros(2 * n), "fill_profile": np.full(n, -2, np.int8)})
    if climbs:
        line = np.array([c[0] for c in climbs])
        t.update({"climb_line": line, "climb_forward": np.ones(len(climbs), bool),
                  "climb_rise": np.array([c[1] for c in climbs], float), "climb_xy": t["mid_xy"][line],
                  "climb_narrow": np.ones(len(climbs), bool), "climb_pit": np.zeros(len(climbs))})
    if role is not None:
        from rillward_cli.analysis.line_roles import with_roles

        t = with_roles(t, np.array([ROLES.index(r) for r in role], np.int8),
                       np.array([p in lake for line in lines for p in line]))
    fid = np.arange(1, n + 1)
    verdict, fv, tables, climb = part_analysis(t, fid, np.zeros(n, np.int64), np.arange(n), n, None, 0.5)
    found = {}
    for table in tables + [climb]:
        for kind, f in zip(table["kind"].tolist(), table["source_fid"].tolist()):
            found.setdefault(kind, []).append(int(f))
    flows = [None if not d else (a, b) if f else (b, a) for (a, b), f, d in zip(lines, verdict.forward, verdict.decided)]
    return verdict, flows, found, fv[3]


# G climbs 3 m over a culvert going downstream; H's whole profile rises against the network,
# which drains both through J to the edge at O.
RISING = dict(lines=[("G", "J"), ("H", "J"), ("J", "O")], z={"G": 12, "H": 7, "J": 10, "O": 5}, edge={"O"},
              climbs=[(0, 3.0)])
# A braid: two lines from A to B (the second digitised from B to A, its profile falling that way),
# then B to the edge at O; on the loop the profile decides where it votes, else the place in the
# network (from farther to nearer the outlet).
BRAID = dict(lines=[("A", "B"), ("B", "A"), ("B", "O")], z={"A": 10, "B": 8, "O": 5}, edge={"O"},
             profile=[0, 0, 0])


@pytest.mark.parametrize("role,climb,conflict,braid_flow", [
    # role              climb  conflict  the braid's second line (digitised B to A)
    ("stream",          True,  True,     ("B", "A")),  # its profile votes: as digitised
    ("drainageway",     True,  True,     ("B", "A")),
    ("canal",           False, False,    ("A", "B")),  # the network only: toward the outlet
    ("connector",       False, False,    ("B", "A")),  # under the ground: no climb, its profile votes
    ("pipeline",        False, False,    ("B", "A")),
    ("artificial_path", False, False,    ("A", "B")),  # flat: no vote, no climb
])
def test_what_each_role_changes(role, climb, conflict, braid_flow):
    v, flows, found, _ = analysed(**RISING, role=[role, role, "stream"])
    assert flows == [("G", "J"), ("H", "J"), ("J", "O")]  # the network drains them whatever their role
    assert found.get("climb") == ([1] if climb else None) and found.get("conflict") == ([2] if conflict else None)
    assert v.conflict.tolist() == [False, conflict, False]
    v, flows, found, _ = analysed(**BRAID, role=["stream", role, "stream"])
    assert flows[1] == braid_flow and flows[2] == ("B", "O")
    assert BASES[v.basis[1]] == ("profile" if braid_flow == ("B", "A") else "place in the network")


def test_without_roles_the_lines_are_streams():
    for case in (RISING, BRAID):
        plain = analysed(**case)
        typed = analysed(**case, role=["stream"] * len(case["lines"]))
        assert plain[1] == typed[1] and plain[2] == typed[2]
        assert plain[0].conflict.tolist() == typed[0].conflict.tolist()


@pytest.mark.parametrize("edge", [(), ("A", "B")])
def test_a_coastline_is_an_outlet_along_its_length(edge):
    # Two streams end on a coastline C-D (inside the area; where they start, inside too or where
    # they enter the area at its edge): each leaves there. As a stream the coastline would join
    # them into one part with one outlet: water would stay at C, or leave where the rivers enter.
    from rillward_cli.analysis.network_direction import VERDICT_NODE_KINDS

    lines = [("A", "C"), ("B", "D"), ("C", "D")]
    z = {"A": 10.0, "B": 12.0, "C": 2.0, "D": 3.0}
    v, flows, found, messages = analysed(lines, z, edge=set(edge), role=["stream", "stream", "coastline"])
    assert flows == [("A", "C"), ("B", "D"), None] and not found, found
    assert messages[2].startswith("a coastline") and messages[0] == ""
    assert [VERDICT_NODE_KINDS[k] for k in v.kind[v.end_node[[1, 3]]]] == ["outlet", "outlet"]
    _, flows, found, _ = analysed(lines, z, edge=set(edge))
    # Inside the area the part then has no way out at all: an isolated part.
    assert flows[2] == ("D", "C") and (flows[0] == ("C", "A") if edge else "isolated" in found)


def test_water_that_stays_in_a_lake_is_no_finding():
    # Two lines meet at L, nothing leaves: inside a lake that is where the water stays.
    lines = [("A", "L"), ("B", "L")]
    z = {"A": 10.0, "B": 11.0, "L": 2.0}
    _, _, found, _ = analysed(lines, z)
    assert "isolated" in found and "outlet" not in found  # no way out of it, outside a lake
    _, flows, found, _ = analysed(lines, z, role=["stream", "stream"], lake={"L"})
    assert flows == [("A", "L"), ("B", "L")] and not found


@pytest.mark.parametrize("value,role", [
    (460, "stream"), ("46006", "stream"), (46003.0, "stream"), ("StreamRiver", "stream"), ("stream/river", "stream"),
    (336, "canal"), ("CANALDITCH", "canal"), ("Canal/Ditch", "canal"), (33600, "canal"), (334, "connector"),
    ("Connector", "connector"), (428, "pipeline"), ("42801", "pipeline"), (558, "artificial_path"),
    ("ArtificialPath", "artificial_path"), ("artificial path", "artificial_path"), (566, "coastline"),
    ("COASTLINE", "coastline"), (468, "drainageway"), ("Culvert", "connector"), ("Ditch", "canal"),
    ("Weir", None), (None, None), (999, None),
])
def test_type_values_map_to_roles(value, role):
    roles, known = value_roles(np.array([value], dtype=object), parse_type_map("Culvert:connector,ditch:CANAL"))
    assert bool(known[0]) == (role is not None)
    assert ROLES[roles[0]] == (role or "stream")


@pytest.mark.parametrize("given,said", [
    ("336canal", "give VALUE:ROLE pairs"),
    ("336:river-ish", "is no role"),
    (":canal", "give VALUE:ROLE pairs"),
])
def test_a_bad_type_map_is_refused(given, said):
    from rillward_cli.errors import UsageError

    with pytest.raises(UsageError, match=said):
        parse_type_map(given)


W, N = 600000.0, 5000000.0


def P(east, south):
    return (W + east, N - south)


def valley(east, south):
    """A valley falling south, a road embankment 2.5 m high across it at 300 m."""
    return 100.0 - 0.02 * south + 0.004 * np.abs(east - 500.0) + 2.5 * (np.abs(south - 300.0) < 4.0)


def dense(*points, step=2.0):
    out = [points[0]]
    for a, b in zip(points[:-1], points[1:]):
        k = max(int(np.hypot(b[0] - a[0], b[1] - a[1]) // step), 1)
        out += [(a[0] + (b[0] - a[0]) * i / k, a[1] + (b[1] - a[1]) * i / k) for i in range(1, k + 1)]
    return shapely.LineString(out)


# fid: (geometry, its type); every line digitised downstream but the tributary, digitised up.
TYPED = {
    1: (dense(P(500, 100), P(500, 280)), "Weird"),                        # a value no role is mapped to
    2: (dense(P(500, 280), P(500, 320)), "Connector"),                    # the culvert under the road
    3: (dense(P(500, 320), P(500, 999.5)), 460),                          # on to the south edge
    4: (dense(P(300, 100), P(300, 600), P(500, 600)), "CanalDitch"),      # over the road, joins at 600
    5: (dense(P(500, 650), P(800, 650)), "StreamRiver"),                  # through the lake, digitised up
}
LAKE = shapely.box(W + 600, N - 670, W + 790, N - 630)


@pytest.fixture(scope="module")
def typed_area(tmp_path_factory):
    from gis_data import rillward, write_lines, write_raster

    d = tmp_path_factory.mktemp("roles")
    raster = write_raster(d / "dem.tif", W, N, valley)
    lines = write_lines(d / "lines.gpkg", [g for g, _ in TYPED.values()],
                        fields={"ftype": np.array([str(t) for _, t in TYPED.values()], dtype=object)})
    lakes = write_lines(d / "lakes.gpkg", [LAKE], layer="lakes")
    runs = {}
    for name, extra in (("plain", ()), ("roles", ("--type-field", "ftype", "--waterbodies", lakes, "--corrected",
                                                  d / "corrected.gpkg"))):
        status, _, err = rillward("check", "--dem", raster, "--lines", lines, "--out", d / name, "--snap", "0.5",
                                  "--workers", "2", *extra)
        assert status == 0, err
        runs[name] = err
    return d, raster, lines, lakes, runs


def test_a_check_with_types_and_waterbodies(typed_area):
    from gis_data import read_layer

    d, _, _, _, runs = typed_area
    assert ("warning: 1 feature has a ftype value that no role is mapped to, taken as stream: Weird (1) (give "
            "--type-map VALUE:ROLE to map them)") in runs["roles"]
    assert "roles by ftype: stream 3, canal 1, connector 1" in runs["roles"]
    layers = {name: {layer: read_layer(d / name / "network.gpkg", layer)[0] for layer in ("features", "findings")}
              for name in runs}
    roles = dict(zip(layers["roles"]["features"]["source_fid"].tolist(), layers["roles"]["features"]["role"].tolist()))
    assert roles == {1: "stream", 2: "connector", 3: "stream", 4: "canal", 5: "artificial_path"}
    # Without roles every line is a stream, and the road's culvert and the ditch climb over it.
    assert set(layers["plain"]["features"]["role"].tolist()) == {"stream"}
    climbing = {name: {int(f) for f, k in zip(layers[name]["findings"]["source_fid"], layers[name]["findings"]["kind"])
                       if k in ("climb", "conflict")} for name in runs}
    assert {2, 4} <= climbing["plain"] and not climbing["roles"] & {2, 4, 5}, climbing
    # The same directions: the network decides these lines either way.
    against = {name: dict(zip(layers[name]["features"]["source_fid"].tolist(),
                              layers[name]["features"]["against_flow"].tolist())) for name in runs}
    assert against["roles"] == against["plain"] and against["roles"][5] == 1
    found = layers["roles"]["findings"]
    for f, role in zip(found["source_fid"].tolist(), found["role"].tolist()):
        assert role == (roles.get(int(f)) if f == f and f >= 0 else None)
    fields, _, _ = read_layer(d / "corrected.gpkg", "drains")
    assert fields["rw_role"].tolist() == [roles[f] for f in sorted(roles)]


def test_the_qa_sample_holds_a_feature_of_every_type(typed_area):
    from rillward_cli.output.qa_report import report_figures

    d = typed_area[0]
    figures = report_figures(str(d / "roles"))
    drawn = {fid for _, _, fid, *_ in figures["sample"]}
    # Five features, each type drawn (a feature drawn for a rarer stratum counts for its type too).
    assert {2, 4, 5} <= drawn and drawn & {1, 3}
    assert "every type" in figures["sample_note"]


@pytest.mark.parametrize("options,status,said", [
    (("--type-field", "kind"), 1, "--type-field kind: LINES has no field kind (its fields: ftype)"),
    (("--type-field", "ftype", "--type-map", "336canal"), 2, "--type-map 336canal: give VALUE:ROLE pairs"),
    (("--type-map", "336:canal"), 2, "--type-map goes with --type-field NAME"),
    (("--waterbodies", "MISSING"), 1, "--waterbodies MISSING does not exist: give a layer of polygons"),
    (("--waterbodies", "LINES"), 1, "--waterbodies LINES holds no polygons"),
])
def test_role_options_are_refused_before_any_tile_runs(typed_area, tmp_path, options, status, said):
    from gis_data import rillward

    d, raster, lines, _, _ = typed_area
    given = [str(lines) if o == "LINES" else str(tmp_path / "none.gpkg") if o == "MISSING" else o for o in options]
    said = said.replace("LINES", str(lines)).replace("MISSING", str(tmp_path / "none.gpkg"))
    got, _, err = rillward("check", "--dem", raster, "--lines", lines, "--out", tmp_path / "out", *given)
    assert got == status and said in err, err
    assert not (tmp_path / "out" / "tiles").exists()


def test_findings_a_role_explains_are_withdrawn_on_a_rerun(typed_area, tmp_path):
    import shutil

    from gis_data import read_layer, rillward

    d, raster, lines, _, _ = typed_area
    shutil.copytree(d / "plain", tmp_path / "check")
    status, _, err = rillward("check", "--dem", raster, "--lines", lines, "--out", tmp_path / "check", "--snap", "0.5",
                              "--workers", "2", "--type-field", "ftype")
    assert status == 0, err
    found, _, _ = read_layer(tmp_path / "check" / "network.gpkg", "findings")
    gone = {(int(f), k): s for f, k, s in zip(found["source_fid"], found["kind"], found["status"])
            if k in ("climb", "conflict") and f in (2, 4)}
    # Only the options changed: the climbs of the culvert and the ditch are withdrawn, not fixed.
    assert gone and set(gone.values()) == {"withdrawn"}, gone
