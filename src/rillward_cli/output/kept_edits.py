"""What a user changed in a GeoPackage the command wrote (a column added, a value changed, a
style saved in QGIS): each table's content as written is remembered by a digest, so that a later
check can tell the file it wrote from one edited since. The review columns of the findings
(status, note) are left out: a check carries them over itself. An edited file is kept beside
the new one, never replaced silently."""

import datetime
import hashlib
import json
import os
import sqlite3

# Columns whose edits a check carries over (not counted as edits of the file).
REVIEW_COLUMNS = {"findings": ("status", "note")}
# Tables GDAL and SQLite keep up to date by themselves (counts, extents, R-trees).
OWN_BOOKKEEPING = ("gpkg_contents", "gpkg_ogr_contents", "sqlite_sequence")
BLOCK = 20000


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def digests(path):
    """{table: digest of its schema and rows} of the GeoPackage PATH (review columns left out)."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        out = {}
        schema = hashlib.blake2b(digest_size=16)
        # GDAL drops and makes again its triggers that count rows: they are not the user's.
        for kind, name, sql in db.execute("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                          "AND name NOT LIKE 'rtree_%' AND name NOT LIKE 'trigger_%_feature_count_%' "
                                          "ORDER BY type, name"):
            schema.update(repr((kind, name, sql)).encode())
        out[""] = schema.hexdigest()
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                           "'sqlite_%' AND name NOT LIKE 'rtree_%' ORDER BY name")]
        for table in tables:
            if table in OWN_BOOKKEEPING:
                continue
            skip = REVIEW_COLUMNS.get(table, ())
            columns = [r[1] for r in db.execute("SELECT * FROM pragma_table_info(?)", (table,)) if r[1] not in skip]
            if not columns:
                continue
            row = "||".join(f"quote({quoted(c)})" for c in columns)
            h = hashlib.blake2b(digest_size=16)
            last = None
            # A block of rows at a time, joined by SQLite itself: no Python per row.
            sql = (f"SELECT max(r), group_concat(t, char(30)) FROM (SELECT rowid AS r, {row} AS t FROM {quoted(table)} "
                   f"WHERE rowid > ? ORDER BY rowid LIMIT {BLOCK})")
            while True:
                top, text = db.execute(sql, (last if last is not None else -(1 << 63),)).fetchone()
                if top is None:
                    break
                h.update(text.encode("utf-8", "surrogatepass"))
                last = top
            out[table] = h.hexdigest()
        return out
    finally:
        db.close()


def remember(path, record):
    """The digests of PATH as just written, into the file RECORD."""
    with open(record + ".part", "w") as f:
        json.dump({"digests": digests(path)}, f)
    os.replace(record + ".part", record)


def edits(path, record):
    """The tables of PATH changed since it was written (schema: ""), or None when it is as
    written or absent; every table when its record is missing or unreadable."""
    if not os.path.exists(path):
        return None
    try:
        with open(record) as f:
            then = json.load(f)["digests"]
    except (OSError, ValueError, KeyError, TypeError):
        then = None
    try:
        now = digests(path)
    except sqlite3.Error:
        return ["the whole file"]
    if then is None:
        return ["the whole file"]
    changed = sorted(t for t in set(now) | set(then) if now.get(t) != then.get(t))
    return changed or None


def described(changed):
    return ", ".join("its tables and columns" if t == "" else t for t in changed)


def keep_beside(path):
    """The edited file renamed beside itself as NAME.edited-DATE.gpkg (with SQLite's -wal and
    -shm); returns the new path."""
    stem, ext = os.path.splitext(path)
    when = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    target, k = f"{stem}.edited-{when}{ext}", 1
    while os.path.exists(target):
        k += 1
        target = f"{stem}.edited-{when}-{k}{ext}"
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.replace(path + suffix, target + suffix)
    os.replace(path, target)
    return target
