"""DIR/network.gpkg put together from the tiles' parts: each part copied table to table at the
SQLite level as soon as its worker has written it, the tiles layer, the findings and the features
that no tile holds written here, the R-trees packed at once, under a temporary name and then
renamed into place."""

import os
import sqlite3

import numpy as np
import shapely

from ..gpkg import write_layer
from ..output.gpkg_rtree import add_rtree
from ..output.layer_styles import add_styles
from ..output.report_layers import finding_fields, finding_points, write_embankments
from ..tile.frame import SIZE
from .parts import empty_part, feature_part, write_features

PART_LAYERS = ("polylines", "features", "nodes", "mismatches")


def assemble(path, parts, tiles, results, crs, lines, layer, g):
    """network.gpkg from the tiles' parts, copied table to table, the tiles layer, the findings
    and the features that no tile holds written here; under a temporary name, then renamed into
    place. PARTS: the parts' paths in the tiles' order, each given once its worker has written it:
    the layers written here and the first parts' copies go on while the workers write the others."""
    tmp = path[:-5] + ".part.gpkg"
    if os.path.exists(tmp):
        os.remove(tmp)
    empty_part(tmp, crs, lines, layer)
    write_tiles(tmp, tiles, results, crs)
    fields, masks = finding_fields(g["findings"])
    write_layer(tmp, "findings", finding_points(g["findings"]), "Point",
                {"tile": finding_tiles(g["findings"], tiles), **fields}, crs, masks)
    write_embankments(tmp, g["findings"], crs)
    db = open_for_copies(tmp)
    try:
        columns = {t: [row[1] for row in db.execute(f'PRAGMA table_info("{t}")') if row[1] != "fid"]
                   for t in PART_LAYERS}
        # GDAL's triggers count rows one at a time; the counts are set once at the end instead.
        counting = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                              "'trigger_insert_feature_count_%'").fetchall()
        for name, _ in counting:
            db.execute(f'DROP TRIGGER "{name}"')
        db.commit()
        extents = {t: [] for t in PART_LAYERS}
        copied = 0
        for part in parts:
            db.execute("ATTACH DATABASE ? AS part", (part,))
            db.execute("BEGIN")
            for t in PART_LAYERS:
                names = ", ".join(f'"{c}"' for c in columns[t])
                db.execute(f'INSERT INTO main."{t}" ({names}) SELECT {names} FROM part."{t}"')
            for t, x0, y0, x1, y1 in db.execute("SELECT table_name, min_x, min_y, max_x, max_y FROM "
                                                "part.gpkg_contents").fetchall():
                if t in extents and x0 is not None:
                    extents[t].append((x0, y0, x1, y1))
            db.execute("COMMIT")
            db.execute("DETACH DATABASE part")
            copied += 1
            # The features no tile holds (not lines, or wholly outside every tile) keep their row
            # too, after the first tile's.
            if copied == 1 and len(g["orphans"]):
                db.close()
                write_features(tmp, lines, layer, feature_part(g["feature_verdict"], g["orphans"], g["fids"]), crs)
                db = open_for_copies(tmp)
        if not copied and len(g["orphans"]):
            db.close()
            write_features(tmp, lines, layer, feature_part(g["feature_verdict"], g["orphans"], g["fids"]), crs)
            db = open_for_copies(tmp)
        db.execute("BEGIN")
        for _, sql in counting:
            db.execute(sql)
        for t in PART_LAYERS:
            add_rtree(db, t)
        for t in PART_LAYERS + ("tiles", "findings"):
            count = db.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0]
            db.execute("UPDATE gpkg_ogr_contents SET feature_count = ? WHERE lower(table_name) = lower(?)", (count, t))
            if extents.get(t):
                e = np.array(extents[t])
                db.execute("UPDATE gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, max_y = ? WHERE table_name = ?",
                           (float(e[:, 0].min()), float(e[:, 1].min()), float(e[:, 2].max()), float(e[:, 3].max()), t))
        db.execute("COMMIT")
    finally:
        db.close()
    add_styles(tmp)
    os.replace(tmp, path)


def write_tiles(path, tiles, results, crs):
    names = [t.name for t in tiles]
    boxes = shapely.box([t.west for t in tiles], [t.north - SIZE for t in tiles], [t.west + SIZE for t in tiles],
                        [t.north for t in tiles])
    got = [results.get(n, {}) for n in names]

    def col(key, kind=float, missing=np.nan):
        return np.array([r.get(key) if r.get(key) is not None else missing for r in got], dtype=kind)

    write_layer(path, "tiles", boxes, "Polygon", {
        "tile": np.array(names, dtype=object),
        "status": np.array([r.get("status", "failed") for r in got], dtype=object),
        "message": np.array([r.get("message", "") or "" for r in got], dtype=object),
        "polylines": col("polylines", np.int32, 0), "vertices": col("vertices", np.int32, 0),
        "threshold": col("threshold"), "mismatch_rows": col("mismatch_rows", np.int32, 0),
        "seconds": col("seconds")}, crs, {"mismatch_rows": np.array([r.get("mismatch_rows") is None for r in got])})


def open_for_copies(path):
    """The file is renamed into place when whole: SQLite's journal and syncs buy nothing here."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    # Rows are only appended: a small cache does as well as a large one.
    db.execute("PRAGMA cache_size=-16384")
    return db


def finding_tiles(found, tiles):
    """The tile that holds each finding (western, then northern, on an edge)."""
    names = {(t.west, t.north): t.name for t in tiles}
    west = np.ceil(found["x"] / SIZE - 1) * SIZE
    north = np.floor(found["y"] / SIZE) * SIZE + SIZE
    return np.array([names.get((w, n), "") for w, n in zip(west.tolist(), north.tolist())], dtype=object)
