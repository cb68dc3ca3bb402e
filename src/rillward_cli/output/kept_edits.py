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
import tempfile

# Columns whose edits a check carries over (not counted as edits of the file); the findings'
# columns the reviewer adds are carried over too: of the findings only the check's own count.
REVIEW_COLUMNS = {"findings": ("status", "note")}
FINDING_COLUMNS = ("fid", "tile", "kind", "severity", "source_fid", "part", "value", "message", "rank", "status",
                   "note")


def own_columns(db, table):
    """The check's own columns of TABLE (the findings): its id, geometry and FINDING_COLUMNS."""
    try:
        geometry = [r[0] for r in db.execute("SELECT column_name FROM gpkg_geometry_columns WHERE table_name = ?",
                                             (table,))]
    except sqlite3.Error:
        geometry = []
    return [r[1:3] for r in db.execute("SELECT * FROM pragma_table_info(?)", (table,))
            if r[1] in FINDING_COLUMNS or r[1] in geometry]
# Tables GDAL and SQLite keep up to date by themselves (counts, extents, R-trees).
OWN_BOOKKEEPING = ("gpkg_contents", "gpkg_ogr_contents", "sqlite_sequence")
BLOCK = 20000


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def without_columns(sql, names):
    """SQL (a CREATE TABLE) as it was before NAMES were added at its end (ALTER TABLE ADD COLUMN,
    as GDAL and QGIS add a field); as it is where they are not there."""
    import re

    for name in reversed(names):
        at = re.search(r',\s*("?)' + re.escape(name.replace('"', '""')) + r'\1\s[^,]*\)\s*$|,\s*("?)' +
                       re.escape(name.replace('"', '""')) + r'\2\s*\)\s*$', sql)
        if at is None:
            return sql
        sql = sql[:at.start()] + ")"
    return sql


def row_digest(db, table, skip=()):
    """A table's rows (but the columns SKIP), joined by SQLite itself a block at a time."""
    columns = [r[1] for r in db.execute("SELECT * FROM pragma_table_info(?)", (table,)) if r[1] not in skip]
    row = "||".join(f"quote({quoted(c)})" for c in columns) or "''"
    h = hashlib.blake2b(digest_size=16)
    last = -(1 << 63)
    sql = (f"SELECT max(r), group_concat(t, char(30)) FROM (SELECT rowid AS r, {row} AS t FROM {quoted(table)} "
           f"WHERE rowid > ? ORDER BY rowid LIMIT {BLOCK})")
    while True:
        top, text = db.execute(sql, (last,)).fetchone()
        if top is None:
            return h.hexdigest()
        h.update(text.encode("utf-8", "surrogatepass"))
        last = top


def page_digests(db, path, tables):
    """{table: digest of its pages' bytes} read straight from the file (its pages as SQLite's
    dbstat lists them): a large file at the speed of the disk. None where SQLite has no dbstat."""
    try:
        pages = db.execute("SELECT name, pageno FROM dbstat ORDER BY name, pageno").fetchall()
    except sqlite3.Error:
        return None
    size = db.execute("PRAGMA page_size").fetchone()[0]
    wanted = set(tables)
    by_table = {}
    for name, number in pages:
        if name in wanted:
            by_table.setdefault(name, []).append(number)
    out = {}
    with open(path, "rb") as f:
        for table in tables:
            h = hashlib.blake2b(digest_size=16)
            for number in by_table.get(table, ()):
                f.seek((number - 1) * size)
                h.update(f.read(size))
            out[table] = h.hexdigest()
    return out


def settled(path):
    """SQLite's write-ahead log of PATH merged into the file (what closing it in QGIS does), so
    that the file's pages hold every committed edit. False when that cannot be done."""
    wal = path + "-wal"
    if not os.path.exists(wal) or os.path.getsize(wal) == 0:
        return True
    try:
        db = sqlite3.connect(path)
        try:
            busy, _, _ = db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        finally:
            db.close()
        return busy == 0
    except sqlite3.Error:
        return False


def digests(path):
    """{table: digest of its schema and rows} of the GeoPackage PATH (review columns left out):
    "" for the schema; the tables by their pages, the findings by their rows."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        out = {}
        schema = hashlib.blake2b(digest_size=16)
        # GDAL drops and makes again its triggers that count rows: they are not the user's.
        for kind, name, sql in db.execute("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                                          "AND name NOT LIKE 'rtree_%' AND name NOT LIKE 'trigger_%_feature_count_%' "
                                          "ORDER BY type, name"):
            if kind == "table" and name in REVIEW_COLUMNS:  # the reviewer's own columns are no edit
                sql = without_columns(sql, [r[1] for r in db.execute("SELECT * FROM pragma_table_info(?)", (name,))
                                            if r[1] not in {c for c, _ in own_columns(db, name)}])
            schema.update(repr((kind, name, sql)).encode())
        out[""] = schema.hexdigest()
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name "
                                           "NOT LIKE 'sqlite_%' AND name NOT LIKE 'rtree_%' ORDER BY name")
                  if r[0] not in OWN_BOOKKEEPING and r[0] not in REVIEW_COLUMNS]
        by_pages = page_digests(db, path, tables)
        if by_pages is None:
            by_pages = {t: row_digest(db, t) for t in tables if db.execute(
                "SELECT type FROM sqlite_master WHERE name = ?", (t,)).fetchone()[0] == "table"}
            out["method"] = "rows"
        out.update(by_pages)
        for table, skip in REVIEW_COLUMNS.items():
            if db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (table,)).fetchone():
                own = {c for c, _ in own_columns(db, table)}
                others = [r[1] for r in db.execute("SELECT * FROM pragma_table_info(?)", (table,)) if r[1] not in own]
                out[table] = row_digest(db, table, tuple(skip) + tuple(others))
        return out
    finally:
        db.close()


def remember(path, record):
    """The digests of PATH as just written, into the file RECORD."""
    st = os.stat(path)
    with open(record + ".part", "w") as f:
        json.dump({"digests": digests(path), "stamp": [st.st_size, st.st_mtime_ns]}, f)
    os.replace(record + ".part", record)


def edits(path, record):
    """The tables of PATH changed since it was written (schema: ""), or None when it is as
    written or absent; every table when its record is missing or unreadable."""
    if not os.path.exists(path):
        return None
    try:
        with open(record) as f:
            written = json.load(f)
        then = written["digests"]
    except (OSError, ValueError, KeyError, TypeError):
        then = written = None
    # Untouched since (its size and time as written, no log beside it): no need to read it.
    st = os.stat(path)
    if written and written.get("stamp") == [st.st_size, st.st_mtime_ns] and not os.path.exists(path + "-wal"):
        return None
    try:
        now = digests(path) if settled(path) else snapshot_digests(path)
    except sqlite3.Error:
        now = None
    if now is None:
        return ["the whole file"]
    if then is None:
        return ["the whole file"]
    changed = sorted(t for t in set(now) | set(then) if now.get(t) != then.get(t) and t != "method")
    return changed or None


def described(changed):
    return ", ".join("its tables and columns" if t == "" else t for t in changed)


def edited_name(path):
    """A free name beside PATH: NAME.edited-DATE.gpkg."""
    stem, ext = os.path.splitext(path)
    when = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    target, k = f"{stem}.edited-{when}{ext}", 1
    while os.path.exists(target):
        k += 1
        target = f"{stem}.edited-{when}-{k}{ext}"
    return target


def keep_beside(path):
    """The edited file renamed beside itself as NAME.edited-DATE.gpkg (with SQLite's -wal and
    -shm); returns the new path."""
    target = edited_name(path)
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.replace(path + suffix, target + suffix)
    os.replace(path, target)
    return target


def snapshot_digests(path):
    """digests() of PATH as SQLite reads it now, its write-ahead log included, where the log cannot
    be merged (another program, QGIS, holds the file open in a read): from a copy made by SQLite's
    backup, page for page, so the pages are those the merged file would hold."""
    fd, copy = tempfile.mkstemp(suffix=".gpkg", dir=os.path.dirname(os.path.abspath(path)))
    os.close(fd)
    try:
        backup(path, copy)
        return digests(copy)
    finally:
        for name in (copy, copy + "-wal", copy + "-shm", copy + "-journal"):
            if os.path.exists(name):
                os.remove(name)


def backup(source, target):
    """TARGET made, through SQLite's backup, the database SOURCE holds now (its log included), in
    one transaction: a reader of TARGET sees it whole or not at all."""
    src = sqlite3.connect(f"file:{source}?mode=ro", uri=True)
    dst = sqlite3.connect(target)
    try:
        src.backup(dst)
    finally:
        dst.close()
        src.close()


def held_by(path):
    """The other processes that hold PATH (or its log) open, as (process id, name): QGIS with the
    layers loaded, say. Empty where the system does not tell (no /proc)."""
    try:
        mine = {(st.st_dev, st.st_ino) for st in [os.stat(p) for p in (path, path + "-wal") if os.path.exists(p)]}
        processes = [e.name for e in os.scandir("/proc") if e.name.isdigit() and int(e.name) != os.getpid()]
    except OSError:
        return []
    found = []
    for pid in processes:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:  # another user's, or gone
            continue
        for fd in fds:
            try:
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if (st.st_dev, st.st_ino) in mine:
                try:
                    with open(f"/proc/{pid}/comm") as f:
                        name = f.read().strip()
                except OSError:
                    name = "a process"
                found.append((int(pid), name))
                break
    return found


def described_holders(holders):
    return ", ".join(f"{name} (process {pid})" for pid, name in holders)


def keep_copy(path):
    """The edited file copied beside itself as NAME.edited-DATE.gpkg, as SQLite reads it now,
    where another program holds it open (renamed, that program's later edits would land in the
    copy); returns the copy's path."""
    target = edited_name(path)
    backup(path, target)
    return target


def write_into(staged, path):
    """The new results STAGED written into the file PATH itself (another program holds it open),
    in one transaction; STAGED removed."""
    backup(staged, path)
    os.remove(staged)
