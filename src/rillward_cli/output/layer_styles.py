"""Default styles in a GeoPackage's layer_styles table, the table QGIS reads a layer's style from
when it opens the layer. The QML comes from the templates in styles/; a layer gets its style only
when it is in the file and has the field the style is drawn by. Written with sqlite3 after GDAL
has closed the file, so no QGIS is needed."""

import sqlite3
import string
from importlib import resources

# Layer name: (template, field the style is drawn by, description shown in QGIS's style list).
STYLES = {
    "polylines": ("lines.qml", "against_flow", "in flow direction, red where digitised against the flow"),
    "features": ("lines.qml", "against_flow", "in flow direction, red where digitised against the flow"),
    "nodes": ("nodes.qml", "kind", "nodes by kind"),
    "findings": ("findings.qml", "kind", "findings by kind, sized by severity"),
    "mismatches": ("mismatches.qml", None, "the run's mismatch rows"),
    "tiles": ("tiles.qml", "status", "tiles by status, labelled with their names"),
}
STYLE_NAME = "rillward"

# The table as QGIS creates it through GDAL, so that either can add or change styles later.
CREATE = """
CREATE TABLE IF NOT EXISTS layer_styles (
    id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, f_table_catalog TEXT(256), f_table_schema TEXT(256),
    f_table_name TEXT(256), f_geometry_column TEXT(256), styleName TEXT(30), styleQML TEXT, styleSLD TEXT,
    useAsDefault BOOLEAN, description TEXT, owner TEXT(30), ui TEXT(30),
    update_time DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));
INSERT INTO gpkg_contents (table_name, data_type, identifier, description, last_change)
    SELECT 'layer_styles', 'attributes', 'layer_styles', 'default styles for QGIS',
           strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
    WHERE NOT EXISTS (SELECT 1 FROM gpkg_contents WHERE table_name = 'layer_styles');
"""
INSERT = """INSERT INTO layer_styles (f_table_catalog, f_table_schema, f_table_name, f_geometry_column, styleName,
    styleQML, styleSLD, useAsDefault, description, owner) VALUES ('', '', ?, ?, ?, ?, '', 1, ?, 'rillward')"""


def template(name):
    return resources.files(__package__).joinpath("styles", name).read_text(encoding="utf-8")


def style_qml(layer, fields):
    """The QML of LAYER's style for a layer with FIELDS, or None when it has none."""
    name, key, _ = STYLES.get(layer, (None, None, None))
    if name is None or (key is not None and key not in fields):
        return None
    dash = template("flat_dash.xml") if "flat" in fields else ""
    return string.Template(template(name)).substitute(flat_dash=dash)


def add_styles(path):
    """One default style for each layer of the GeoPackage PATH that has one."""
    con = sqlite3.connect(path)
    try:
        layers = con.execute("SELECT table_name, column_name FROM gpkg_geometry_columns").fetchall()
        rows = []
        for table, column in layers:
            fields = {r[1] for r in con.execute("SELECT * FROM pragma_table_info(?)", (table,))}
            qml = style_qml(table, fields)
            if qml is not None:
                rows.append((table, column, STYLE_NAME, qml, STYLES[table][2]))
        with con:
            con.executescript(CREATE)
            # A layer written again keeps one default: ours.
            con.executemany("DELETE FROM layer_styles WHERE f_table_name = ? AND styleName = ?",
                            [(r[0], STYLE_NAME) for r in rows])
            con.executemany(INSERT, rows)
            if con.execute("SELECT 1 FROM sqlite_master WHERE name = 'gpkg_ogr_contents'").fetchone():
                con.execute("INSERT OR REPLACE INTO gpkg_ogr_contents (table_name, feature_count) "
                            "SELECT 'layer_styles', count(*) FROM layer_styles")
    finally:
        con.close()
