"""What a GeoPackage of the command must be for QGIS and a distribution's GDAL: version 1.2, an
R-tree on every layer, and one well-formed default style per styled layer; checked from its tables
(sqlite3), by the system's ogrinfo, and by loading each layer in the system's QGIS."""

import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import xml.etree.ElementTree as ET

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SYSTEM_PYTHON = "/usr/bin/python3"


def feature_tables(con):
    return dict(con.execute("SELECT table_name, column_name FROM gpkg_geometry_columns").fetchall())


def style_rows(path):
    """{layer: [(geometry column, styleName, QML, useAsDefault)]} of PATH's layer_styles."""
    with sqlite3.connect(path) as con:
        rows = {}
        for table, column, name, qml, default in con.execute(
                "SELECT f_table_name, f_geometry_column, styleName, styleQML, useAsDefault FROM layer_styles"):
            rows.setdefault(table, []).append((column, name, qml, default))
    return rows


def renderer(qml):
    """(renderer type, attribute, category values) of a style's QML; a rule-based style's rules
    are its categories, the field they test its attribute."""
    r = ET.fromstring(qml).find("renderer-v2")
    if r.get("type") in ("RuleRenderer", "pointCluster"):  # findings: rules by kind, clustered
        return r.get("type"), "kind", [c.get("key") for c in r.iter("rule") if c.get("filter")]
    return r.get("type"), r.get("attr"), [c.get("value") for c in r.iter("category")]


def check_tables(path, styled):
    """STYLED: the layers that must have a default style."""
    with sqlite3.connect(path) as con:
        assert con.execute("PRAGMA application_id").fetchone()[0] == 0x47504B47  # "GPKG"
        assert con.execute("PRAGMA user_version").fetchone()[0] == 10200
        tables = feature_tables(con)
        rtree = {t for t, in con.execute("SELECT table_name FROM gpkg_extensions WHERE extension_name = "
                                         "'gpkg_rtree_index'")}
        assert rtree == set(tables)
        for table, column in tables.items():
            count = con.execute(f'SELECT count(*) FROM "{table}" WHERE "{column}" IS NOT NULL').fetchone()[0]
            assert con.execute(f'SELECT count(*) FROM "rtree_{table}_{column}"').fetchone()[0] == count, table
        assert con.execute("SELECT data_type FROM gpkg_contents WHERE table_name = 'layer_styles'").fetchone() == \
            ("attributes",)
        columns = {t: {r[1] for r in con.execute("SELECT * FROM pragma_table_info(?)", (t,))} for t in tables}
    rows = style_rows(path)
    assert set(rows) == set(styled)
    for table, entries in rows.items():
        assert len(entries) == 1 and entries[0][3] == 1, table  # one style, the default
        column, _, qml, _ = entries[0]
        assert column == tables[table]
        root = ET.fromstring(qml)
        assert root.tag == "qgis"
        kind, attr, _ = renderer(qml)
        assert kind in ("categorizedSymbol", "singleSymbol", "RuleRenderer", "pointCluster") and (
            attr is None or attr in columns[table])
        inner = root.find("renderer-v2/renderer-v2") if kind == "pointCluster" else root.find("renderer-v2")
        names = {s.get("name") for s in inner.find("symbols")}
        assert {c.get("symbol") for c in root.iter("category")} <= names
        assert {c.get("symbol") for c in root.iter("rule")} <= names
        # Dashed where flat only where the layer says which lines are flat.
        assert ("&quot;flat&quot;" in qml or '"flat"' in qml) == (table in ("polylines", "features") and
                                                                   "flat" in columns[table])
    return rows


def ogrinfo():
    found = shutil.which("ogrinfo")
    if found is None:
        pytest.skip("no ogrinfo here (Debian: apt-get install gdal-bin; make test installs it as root)")
    return found


def check_ogrinfo(path, styled):
    """The system's GDAL opens every layer without a word on stderr, and sees each R-tree."""
    exe = ogrinfo()
    proc = subprocess.run([exe, "-ro", "-so", "-al", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert "Warning" not in proc.stdout
    with sqlite3.connect(path) as con:
        tables = feature_tables(con)
    sql = " UNION ALL ".join(f"SELECT '{t}' AS layer, HasSpatialIndex('{t}', '{c}') AS indexed" for t, c in tables.items())
    proc = subprocess.run([exe, "-ro", "-q", str(path), "-sql", sql], capture_output=True, text=True)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert proc.stdout.count("indexed (Integer) = 1") == len(tables), proc.stdout


def need_qgis():
    """The environment of the system's Python with QGIS's bindings, headless; skips without them."""
    if not os.path.exists(SYSTEM_PYTHON) or subprocess.run([SYSTEM_PYTHON, "-c", "import qgis.core"],
                                                           capture_output=True).returncode != 0:
        pytest.skip("no QGIS Python bindings here (Debian: apt-get install python3-qgis; make test installs them "
                    "as root)")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("PYTHONPATH", None)
    env.pop("LD_PRELOAD", None)
    return env


def qgis_layers(layers):
    """LAYERS: {path: [layer, ...]}; what QGIS made of each layer's default style."""
    env = need_qgis()
    proc = subprocess.run([SYSTEM_PYTHON, str(HERE / "qgis_styles.py"),
                           json.dumps({str(p): list(n) for p, n in layers.items()})],
                          capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def qgis_layer_definition(path):
    """What QGIS opens of the layer definition PATH (run from another folder): {"groups": [(group,
    [{name, visible, valid, crs, features, renderer}])]}, top to bottom."""
    env = need_qgis()
    proc = subprocess.run([SYSTEM_PYTHON, str(HERE / "qgis_styles.py"), json.dumps({"qlr": str(path)})],
                          capture_output=True, text=True, env=env, cwd="/")
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def check_qgis(path, styled):
    """Each styled layer opens in QGIS with its default style: the renderer, the field and the
    categories of its QML, arrows on lines, dashes where flat, sizes by severity, tile labels."""
    got = qgis_layers({path: styled})[str(path)]
    rows = style_rows(path)
    for layer in styled:
        info = got[layer]
        kind, attr, values = renderer(rows[layer][0][2])
        assert info["valid"] and info["renderer"] == kind, (layer, info)
        if kind == "categorizedSymbol":
            assert info["attr"] == attr and info["categories"] == values, (layer, info)
        if kind in ("RuleRenderer", "pointCluster"):
            assert info["categories"] == values, (layer, info)
        for symbol in info["symbols"]:
            classes = [s["class"] for s in symbol]
            if layer in ("polylines", "features"):
                assert classes == ["SimpleLine", "MarkerLine"] and symbol[1]["sub"] == ["SimpleMarker"]
                assert ("outlineStyle" in symbol[0]["active"]) == ('"flat"' in rows[layer][0][2] or
                                                                   "&quot;flat&quot;" in rows[layer][0][2])
            if layer == "findings":
                assert symbol[0]["active"] == ["size"]
        if kind in ("categorizedSymbol", "RuleRenderer", "pointCluster") and layer != "tiles":  # distinct symbols per category
            looks = [json.dumps(s) for s in info["symbols"]]
            assert len(set(looks)) == len(looks), layer
        assert info["labels"] == (layer in ("tiles", "blocks"))
        assert info.get("label_field") == {"tiles": "tile", "blocks": "block"}.get(layer)


CHECKS = {"tables": check_tables, "ogrinfo": check_ogrinfo, "qgis": check_qgis}
