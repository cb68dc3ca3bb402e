"""DIR/network.gpkg put together from the tiles' parts: each part copied table to table at the
SQLite level as soon as its worker has written it, the tiles layer, the findings and the features
that no tile holds written here, the R-trees packed at once, under a temporary name and then
renamed into place."""

import os
import sqlite3

import numpy as np
import shapely

from ..gpkg import quoted, write_layer
from ..output import kept_edits, review_status
from ..output.gpkg_rtree import add_rtree
from ..output.layer_styles import add_styles
from ..output.report_layers import finding_fields, finding_points, write_embankments
from ..tile.frame import SIZE
from .parts import empty_part, feature_part, write_features

PART_LAYERS = ("polylines", "features", "nodes", "mismatches")


def assemble(path, parts, tiles, results, crs, lines, layer, g, record, places, say):
    """network.gpkg from the tiles' parts, copied table to table, the tiles layer, the findings
    (their review carried over from the network.gpkg there, or accepted on PLACES) and the
    features that no tile holds written here, under the staged name that put_in_place() renames
    (RECORD: the digests of the file as written, against which the user's edits are told). PARTS: the parts' paths in the tiles' order, each given once its
    worker has written it: the layers written here and the first parts' copies go on while the
    workers write the others. Returns the status of each of the check's findings and what the
    user edited in the file there."""
    tmp = staged(path)
    if os.path.exists(tmp):
        os.remove(tmp)
    changed = kept_edits.edits(path, record)
    empty_part(tmp, crs, lines, layer)
    write_tiles(tmp, tiles, results, crs)
    found = g["findings"]
    table, status = review_status.reviewed_table(found, finding_tiles(found, tiles), review_status.old_findings(path),
                                                 places)
    fields, masks = finding_fields(table)
    write_layer(tmp, "findings", finding_points(table), "Point", {"tile": table["tile"], **fields}, crs, masks)
    write_embankments(tmp, found, crs)
    db = open_for_copies(tmp)
    try:
        # The features keep the source's ids; the other layers are numbered here.
        columns = {t: [row[1] for row in db.execute("SELECT * FROM pragma_table_info(?)", (t,))
                       if row[1] != "fid" or t == "features"]
                   for t in PART_LAYERS}
        # GDAL's triggers count rows one at a time; the counts are set once at the end instead.
        counting = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                              "'trigger_insert_feature_count_%'").fetchall()
        for name, _ in counting:
            db.execute(f"DROP TRIGGER {quoted(name)}")
        db.commit()
        extents = {t: [] for t in PART_LAYERS}
        # The features no tile holds (not lines, or wholly outside every tile) keep their row too,
        # from a part of their own (GDAL sets a row's id only in a new layer).
        orphans = tmp[:-10] + ".orphans.part.gpkg"
        if len(g["orphans"]):
            if os.path.exists(orphans):
                os.remove(orphans)
            write_features(orphans, lines, layer, feature_part(g["feature_verdict"], g["orphans"], g["fids"]), crs,
                           first=True, index=False)
        for part in list(parts) + ([orphans] if len(g["orphans"]) else []):
            own = PART_LAYERS if part != orphans else ("features",)
            db.execute("ATTACH DATABASE ? AS part", (part,))
            db.execute("BEGIN")
            for t in own:
                names = ", ".join(quoted(c) for c in columns[t])
                db.execute(f"INSERT INTO main.{quoted(t)} ({names}) SELECT {names} FROM part.{quoted(t)}")
            for t, x0, y0, x1, y1 in db.execute("SELECT table_name, min_x, min_y, max_x, max_y FROM "
                                                "part.gpkg_contents").fetchall():
                if t in own and x0 is not None:
                    extents[t].append((x0, y0, x1, y1))
            db.execute("COMMIT")
            db.execute("DETACH DATABASE part")
        if len(g["orphans"]):
            os.remove(orphans)
        db.execute("BEGIN")
        for _, sql in counting:
            db.execute(sql)
        for t in PART_LAYERS:
            add_rtree(db, t)
        for t in PART_LAYERS + ("tiles", "findings"):
            count = db.execute(f"SELECT COUNT(*) FROM {quoted(t)}").fetchone()[0]
            db.execute("UPDATE gpkg_ogr_contents SET feature_count = ? WHERE lower(table_name) = lower(?)", (count, t))
            if extents.get(t):
                e = np.array(extents[t])
                db.execute("UPDATE gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, max_y = ? WHERE table_name = ?",
                           (float(e[:, 0].min()), float(e[:, 1].min()), float(e[:, 2].max()), float(e[:, 3].max()), t))
        db.execute("COMMIT")
    finally:
        db.close()
    add_styles(tmp)
    kept_edits.remember(tmp, record)
    return status, changed


def staged(path):
    """Where network.gpkg is written, to be put in place with the overview once both are whole."""
    return path[:-5] + ".part.gpkg"


def put_in_place(path, changed, say):
    """The staged network.gpkg in PATH's place; the file there kept beside it when the user edited it
    since its check (CHANGED: what was edited)."""
    if changed:
        kept = kept_edits.keep_beside(path)
        say(f"{path} was edited after its check wrote it ({kept_edits.described(changed)}): kept it as {kept}; the "
            f"findings' status and note are carried over into the new one")
    os.replace(staged(path), path)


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
