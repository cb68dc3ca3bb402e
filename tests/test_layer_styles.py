"""The GeoPackages open in QGIS ready to work: version 1.2, an R-tree on every layer and a default
style for each layer the command styles, on a small file with every styled layer (findings and
tiles too), a layer without its style's field and one without a style. The files of real runs
are checked the same way in test_hydrography.py and test_area_check.py."""

import shutil

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("pyogrio")

import gpkg_checks  # noqa: E402
from gis_data import read_layer  # noqa: E402

from rillward_cli import gpkg  # noqa: E402
from rillward_cli.analysis import findings, network_direction  # noqa: E402
from rillward_cli.output import layer_styles  # noqa: E402

CRS = "EPSG:32617"
FINDING_KINDS = findings.FINDING_KINDS
NODE_KINDS = network_direction.VERDICT_NODE_KINDS
STYLED = ["polylines", "features", "nodes", "findings", "mismatches", "tiles"]


@pytest.fixture(scope="module")
def every_layer(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("styles") / "all.gpkg")
    lines = shapely.linestrings([[(600000, 5000000), (600010, 4999990)], [(600020, 5000000), (600030, 4999990)],
                                 [(600040, 5000000), (600050, 4999990)]])
    n = len(FINDING_KINDS)
    points = shapely.points(np.column_stack([600000 + np.arange(n, dtype=float), np.full(n, 4999995.0)]))
    i32 = np.int32
    write = gpkg.write_layer
    write(path, "polylines", lines, "LineString", {"against_flow": np.array([1, 0, 0], i32),
                                                   "flat": np.array([0, 0, 1], i32)}, CRS,
          {"against_flow": np.array([False, False, True])}, first=True)
    write(path, "features", lines, "LineString", {"against_flow": np.array([1, 0, 0], i32), "name": np.array(
        ["a", "b", "c"], dtype=object)}, CRS)
    write(path, "nodes", points[:len(NODE_KINDS)], "Point", {"kind": np.array(NODE_KINDS, dtype=object)}, CRS)
    write(path, "findings", points, "Point", {
        "kind": np.array(FINDING_KINDS, dtype=object),
        "severity": np.array([findings.SEVERITY[k] for k in FINDING_KINDS], i32),
        "source_fid": np.arange(n, dtype=np.int64), "part": np.zeros(n, i32), "value": np.zeros(n),
        "message": np.array(["m"] * n, dtype=object)}, CRS)
    write(path, "mismatches", points[:2], "Point", {"number": np.array([1, 2], i32)}, CRS)
    write(path, "tiles", shapely.box([600000, 601000], 4999000, [601000, 602000], 5000000), "Polygon", {
        "tile": np.array(["600_5000", "601_5000"], dtype=object),
        "status": np.array(["done", "no data"], dtype=object)}, CRS)
    # Not ours to style: a layer of another name, and nodes without kind in a second file.
    write(path, "notes", points[:1], "Point", {"text": np.array(["x"], dtype=object)}, CRS)
    layer_styles.add_styles(path)
    return path


@pytest.mark.parametrize("check", list(gpkg_checks.CHECKS))
def test_every_styled_layer(every_layer, check):
    gpkg_checks.CHECKS[check](every_layer, STYLED)


def test_styles_follow_the_layers(every_layer, tmp_path):
    rows = gpkg_checks.style_rows(every_layer)
    assert gpkg_checks.renderer(rows["findings"][0][2]) == ("pointCluster", "kind", FINDING_KINDS)
    # In QGIS every kind has its own shape; the notes off by default are rules left unticked.
    from rillward_cli.output.finding_looks import OFF

    info = gpkg_checks.qgis_layers({every_layer: ["findings"]})[every_layer]["findings"]
    assert [s[-1]["shape"] for s in info["symbols"]] == [layer_styles.FINDING_LOOKS[k][0] for k in FINDING_KINDS]
    assert [k for k, on in zip(info["categories"], info["checked"]) if not on] == list(OFF) == ["head_near",
                                                                                                "rim_climb"]
    assert sorted(gpkg_checks.renderer(rows["nodes"][0][2])[2]) == sorted(NODE_KINDS)
    assert gpkg_checks.renderer(rows["tiles"][0][2])[2] == ["done", "stopped", "refused", "failed", "no data"]
    assert gpkg_checks.renderer(rows["polylines"][0][2])[1:] == ("against_flow", ["1", "0", ""])
    # The layers read back as written, layer_styles beside them as a table GDAL lists.
    fields, _, _ = read_layer(every_layer, "polylines")
    assert fields["flat"].tolist() == [0, 0, 1]
    # Styles again, on a file whose nodes lack kind: that layer stays unstyled.
    path = str(tmp_path / "bare.gpkg")
    gpkg.write_layer(path, "nodes", shapely.points([(0.0, 0.0)]), "Point", {"inflow": np.array([1], np.int32)},
                              CRS, first=True)
    layer_styles.add_styles(path)
    assert gpkg_checks.style_rows(path) == {}
    # Styled twice: still one default per layer.
    again = str(tmp_path / "again.gpkg")
    shutil.copy(every_layer, again)
    layer_styles.add_styles(again)
    gpkg_checks.check_tables(again, STYLED)


def test_findings_style_for_review(tmp_path):
    """A reviewed findings layer: rules for the kinds present only, each drawing its open rows,
    its legend text with their count; a fix at every scale, the rest from 1:10,000 in; no colour
    of a node kind; in QGIS the value to two decimals and the status picked from its four values."""
    path = str(tmp_path / "reviewed.gpkg")
    kinds = ["flip", "flip", "climb", "crossing", "crossing", "crossing"]
    status = ["open", "accepted", "open", "open", "false alarm", "fixed"]
    n = len(kinds)
    gpkg.write_layer(path, "findings", shapely.points(np.column_stack([600000 + np.arange(n, dtype=float),
                                                                       np.full(n, 4999995.0)])), "Point", {
        "kind": np.array(kinds, dtype=object), "severity": np.array([findings.SEVERITY[k] for k in kinds], np.int32),
        "source_fid": np.arange(n, dtype=np.int64), "part": np.zeros(n, np.int32), "value": np.full(n, 1.23456),
        "message": np.array(["m"] * n, dtype=object), "status": np.array(status, dtype=object),
        "note": np.array([""] * n, dtype=object)}, CRS, first=True)
    layer_styles.add_styles(path)
    qml = gpkg_checks.style_rows(path)["findings"][0][2]
    assert gpkg_checks.renderer(qml) == ("pointCluster", "kind", ["flip", "climb", "crossing"])
    import xml.etree.ElementTree as ET

    rules = {r.get("key"): r for r in ET.fromstring(qml).iter("rule") if r.get("filter")}
    assert rules["flip"].get("filter") == "\"kind\" = 'flip' AND \"status\" = 'open'"
    assert [rules[k].get("label") for k in rules] == ["flip: digitised against the flow (1 open)",
                                                      "climb along the line (1 open)",
                                                      "crossing without a node (1 open)"]
    # A flip from 1:10,000 in: farther out its red line shows it.
    assert [rules[k].get("scalemaxdenom") for k in rules] == ["10000", "10000", "10000"]
    node_colours = set(re_colours(layer_styles.template("nodes.qml")))
    finding_colours = [layer_styles.FINDING_LOOKS[k][2] for k in FINDING_KINDS]
    assert len(set(finding_colours)) == len(finding_colours) and not node_colours & set(finding_colours)
    shapes = [layer_styles.FINDING_LOOKS[k][:2] for k in FINDING_KINDS]
    assert len(set(shapes)) == len(shapes)
    info = gpkg_checks.qgis_layers({path: ["findings"]})[path]["findings"]
    assert info["renderer"] == "pointCluster" and info["categories"] == ["flip", "climb", "crossing"]
    assert info["min_scales"] == [10000.0, 10000.0, 10000.0]
    assert info["cluster"]["tolerance"] == 2 and [s["class"] for s in info["cluster"]["center"]] == [
        "SimpleMarker", "FontMarker"]
    assert info["value_precision"] == 2 and info["status_widget"] == "ValueMap"


def re_colours(qml):
    import re

    return [m[:-4] for m in re.findall(r'name="color" value="([0-9,]+)"', qml)]
