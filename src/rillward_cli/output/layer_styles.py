"""Default styles in a GeoPackage's layer_styles table, the table QGIS reads a layer's style from
when it opens the layer. The QML comes from the templates in styles/; a layer gets its style only
when it is in the file and has the field the style is drawn by. Written with sqlite3 after GDAL
has closed the file, so no QGIS is needed."""

import sqlite3
import string
from importlib import resources
from xml.sax.saxutils import quoteattr

from .finding_looks import LOOKS, OFF, STROKES

# Layer name: (template, field the style is drawn by, description shown in QGIS's style list).
STYLES = {
    "polylines": ("lines.qml", "against_flow", "in flow direction, red where digitised against the flow"),
    "features": ("lines.qml", "against_flow", "in flow direction, red where digitised against the flow"),
    "nodes": ("nodes.qml", "kind", "nodes by kind"),
    "findings": ("findings.qml", "kind", "open findings by kind, the fixes but flips at every scale, the others "
                 "from 1:10,000 in, clustered"),
    "mismatches": ("mismatches.qml", None, "the run's mismatch rows"),
    "tiles": ("tiles.qml", "status", "tiles by status, labelled with their names"),
    "embankments": ("embankments.qml", None, "embankments: the bands many lines climb over"),
    "culverts": ("culverts.qml", None, "culverts: the connectors the corrected copy cut in"),
    "blocks": ("blocks.qml", "block", "the blocks' outlines, labelled with their names"),
}
# The layers as a reviewer works them, top to bottom: what to fix and check above the lines.
REVIEW_ORDER = ("findings", "culverts", "embankments", "nodes", "mismatches", "features", "polylines", "tiles", "blocks")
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


# Each kind of finding: its shape, its colour (R,G,B), its legend text, from the table the maps
# share. Sizes in mm by severity, smaller beyond 1:5,000 and again beyond 1:20,000.
FINDING_LOOKS = {k: (v.shape, v.angle, ",".join(map(str, v.rgb)), v.style_label) for k, v in LOOKS.items()}
SIZE = ('(CASE WHEN "severity" = 1 THEN 5 WHEN "severity" = 2 THEN 3.6 ELSE 2.6 END) * '
        '(CASE WHEN @map_scale > 20000 THEN 0.4 WHEN @map_scale > 5000 THEN 0.7 ELSE 1 END)')
CLOSE_IN = 10000  # the scale denominator from which findings other than fixes are drawn, and flips
# Farther out than CLOSE_IN the lines show the flips (red, thick, arrowed); the others thin, no arrow.
FAR = f"@map_scale > {CLOSE_IN}"
REVIEW_STATUSES = ("open", "accepted", "fixed", "false alarm", "withdrawn")


def finding_symbol(number, kind):
    shape, angle, colour, _ = FINDING_LOOKS[kind]
    # A cross is its stroke: drawn thick, with a light halo beneath it to stand out on any map.
    stroke = shape in STROKES
    outline = colour if stroke else ("0,0,0" if kind in ("nodata", "climb", "rim_climb") else "255,255,255")
    halo = ""
    if stroke:
        halo = marker_layer(shape, angle, "255,255,255", "255,255,255", 1.6, SIZE)
    return (f'      <symbol type="marker" name="{number}" alpha="1" clip_to_extent="1" force_rhr="0">\n{halo}'
            f'{marker_layer(shape, angle, colour, outline, 0.8 if stroke else 0.3, SIZE)}      </symbol>')


def marker_layer(shape, angle, colour, outline, width, size):
    return f"""        <layer class="SimpleMarker" enabled="1" locked="0" pass="0">
          <Option type="Map">
            <Option type="QString" name="name" value="{shape}"/>
            <Option type="QString" name="color" value="{colour},255"/>
            <Option type="QString" name="outline_color" value="{outline},255"/>
            <Option type="QString" name="outline_width" value="{width}"/>
            <Option type="QString" name="outline_width_unit" value="MM"/>
            <Option type="QString" name="size" value="3"/>
            <Option type="QString" name="size_unit" value="MM"/>
            <Option type="QString" name="angle" value="{angle}"/>
          </Option>
          <data_defined_properties>
            <Option type="Map">
              <Option type="QString" name="name" value=""/>
              <Option type="Map" name="properties">
                <Option type="Map" name="size">
                  <Option type="bool" name="active" value="true"/>
                  <Option type="QString" name="expression" value={quoteattr(size)}/>
                  <Option type="int" name="type" value="3"/>
                </Option>
              </Option>
              <Option type="QString" name="type" value="collection"/>
            </Option>
          </data_defined_properties>
        </layer>
"""


def findings_qml(counts, reviewed):
    """The findings' style: a rule per kind present (COUNTS: {kind: (rows, open rows)}), open rows
    only where the layer has a status (REVIEWED)."""
    from ..analysis.findings import SEVERITY

    rules, symbols = [], []
    for number, kind in enumerate(k for k in FINDING_LOOKS if k in counts):
        rows, still_open = counts[kind]
        text = f"{FINDING_LOOKS[kind][3]} ({still_open} open)" if reviewed else f"{FINDING_LOOKS[kind][3]} ({rows})"
        where = f"\"kind\" = '{kind}'" + (" AND \"status\" = 'open'" if reviewed else "")
        # A flip is its red line farther out: the star only where the lines are close enough to tell.
        scale = "" if SEVERITY.get(kind, 2) == 1 and kind != "flip" else f' scalemaxdenom="{CLOSE_IN}"'
        off = ' checkstate="0"' if kind in OFF else ""
        rules.append(f'      <rule key="{kind}" symbol="{number}" label={quoteattr(text)} filter={quoteattr(where)}'
                     f'{scale}{off}/>')
        symbols.append(finding_symbol(number, kind))
    statuses = "\n".join(f'              <Option type="Map"><Option type="QString" name="{s}" value="{s}"/></Option>'
                         for s in REVIEW_STATUSES)
    return string.Template(template("findings.qml")).substitute(rules="\n".join(rules), symbols="\n".join(symbols),
                                                               statuses=statuses, cluster=template("cluster.xml"))


def style_qml(layer, fields, counts=None):
    """The QML of LAYER's style for a layer with FIELDS, or None when it has none; COUNTS: the
    findings' {kind: (rows, open rows)}."""
    name, key, _ = STYLES.get(layer, (None, None, None))
    if name is None or (key is not None and key not in fields):
        return None
    if layer == "findings":
        return findings_qml(counts or {}, "status" in fields)
    if name != "lines.qml":
        return template(name)
    dash = [DASH] if "flat" in fields else []
    return string.Template(template(name)).substitute(
        red_line=line_properties(dash + [("outlineWidth", f"CASE WHEN @map_scale > 20000 THEN 0.35 WHEN {FAR} THEN 0.6 "
                                                   f"ELSE 0.7 END")]),
        other_line=line_properties(dash + [("outlineWidth", f"CASE WHEN {FAR} THEN 0.18 ELSE 0.45 END")]),
        red_arrow=line_properties([("size", f"CASE WHEN @map_scale > 20000 THEN 0 WHEN {FAR} THEN 2.2 ELSE 2.8 END")]),
        other_arrow=line_properties([("size", f"CASE WHEN {FAR} THEN 0 ELSE 2.8 END")]))


DASH = ("outlineStyle", "CASE WHEN \"flat\" = 1 THEN 'dash' ELSE 'solid' END")


def line_properties(properties):
    """A symbol layer's data-defined PROPERTIES ((name, expression)), as QML."""
    entries = "".join(f"""                <Option type="Map" name="{name}">
                  <Option type="bool" name="active" value="true"/>
                  <Option type="QString" name="expression" value={quoteattr(expression)}/>
                  <Option type="int" name="type" value="3"/>
                </Option>
""" for name, expression in properties)
    return f"""          <data_defined_properties>
            <Option type="Map">
              <Option type="QString" name="name" value=""/>
              <Option type="Map" name="properties">
{entries}              </Option>
              <Option type="QString" name="type" value="collection"/>
            </Option>
          </data_defined_properties>"""


def finding_counts(con, fields):
    """{kind: (rows, open rows)} of the findings layer."""
    still_open = "\"status\" = 'open'" if "status" in fields else "1"
    return {k: (n, int(o)) for k, n, o in con.execute(f'SELECT kind, count(*), total({still_open}) FROM findings GROUP BY '
                                                 f'kind')}


def in_review_order(con):
    """gpkg_contents in REVIEW_ORDER, the order in which GDAL, and so QGIS, lists the file's layers
    (by row): the findings first, the other tables after the layers."""
    rows = con.execute("SELECT * FROM gpkg_contents ORDER BY rowid").fetchall()
    place = {name: k for k, name in enumerate(REVIEW_ORDER)}
    ordered = sorted(rows, key=lambda r: place.get(r[0], len(place)))
    if ordered == rows:
        return
    con.execute("DELETE FROM gpkg_contents")
    con.executemany(f"INSERT INTO gpkg_contents VALUES ({', '.join('?' * len(rows[0]))})", ordered)


def add_styles(path):
    """One default style for each layer of the GeoPackage PATH that has one (a file under its
    temporary name, renamed when whole: SQLite's syncs to disk buy nothing here)."""
    con = sqlite3.connect(path)
    try:
        con.execute("PRAGMA synchronous = OFF")
        con.execute("PRAGMA journal_mode = MEMORY")
        layers = con.execute("SELECT table_name, column_name FROM gpkg_geometry_columns").fetchall()
        rows = []
        for table, column in layers:
            fields = {r[1] for r in con.execute("SELECT * FROM pragma_table_info(?)", (table,))}
            qml = style_qml(table, fields, finding_counts(con, fields) if table == "findings" and "kind" in fields
                            else None)
            if qml is not None:
                rows.append((table, column, STYLE_NAME, qml, STYLES[table][2]))
        with con:
            con.executescript(CREATE)
            # A layer written again keeps one default: ours.
            con.executemany("DELETE FROM layer_styles WHERE f_table_name = ? AND styleName = ?",
                            [(r[0], STYLE_NAME) for r in rows])
            con.executemany(INSERT, rows)
            in_review_order(con)
            if con.execute("SELECT 1 FROM sqlite_master WHERE name = 'gpkg_ogr_contents'").fetchone():
                con.execute("INSERT OR REPLACE INTO gpkg_ogr_contents (table_name, feature_count) "
                            "SELECT 'layer_styles', count(*) FROM layer_styles")
    finally:
        con.close()
