"""network.gpkg of the last check updated into a copy, where only some tiles' parts changed: the
rows of the tiles written again (and of those no longer in the area) replaced by their new parts,
the features that no tile holds, the tiles layer, the findings and the embankments written again,
each R-tree changed by those rows' entries (from the envelopes the parts' writers gave, no
geometry read back), the counts, extents and styles set; the other tiles' rows stay as they are,
with their ids. A tile with as many rows as before keeps its ids, so the file is the one a
check from scratch writes; one with more or fewer takes new ids after the last."""

import os
import shutil
import sqlite3

import numpy as np

from ...gpkg import quoted, write_layer
from ...output import kept_edits
from ...output.layer_styles import add_styles
from ...output.report_layers import finding_fields, finding_points, write_embankments
from .parts import layer_extent, part_envelopes, write_features
from .tiles_layer import open_for_copies, write_tiles

PART_LAYERS = ("polylines", "features", "nodes", "mismatches")
WHOLE_LAYERS = ("tiles", "findings", "embankments")
ALL_LAYERS = PART_LAYERS + WHOLE_LAYERS


class OtherForm(Exception):
    """The file there is not of the form this check writes: it is written whole instead."""


def columns_of(db, schema, table):
    return [r[1] for r in db.execute(f"SELECT * FROM {schema}.pragma_table_info(?)", (table,))]


def rtree_of(db, table):
    column = db.execute("SELECT column_name FROM gpkg_geometry_columns WHERE table_name = ?", (table,)).fetchone()
    if column is None:
        raise OtherForm(table)
    return f"rtree_{table}_{column[0]}"


def update_network(tmp, path, kept, parts, tile_rows, table, bands, crs, lines, layer, orphans):
    """TMP: a copy of PATH (network.gpkg of the last check, as KEPT's record describes it) with
    the tiles of PARTS ((name, part path, envelopes or None: those kept beside it)) written again, the rows of the tiles no
    longer in TILE_ROWS removed, ORPHANS (the features no tile holds) and the layers tiles,
    findings (TABLE) and embankments (BANDS) written again. Returns each layer's rows and
    extent as write_network() does, or None when PATH is not of this check's form."""
    if not kept_edits.settled(path):
        return None
    for name in (tmp, side_path(tmp)):
        if os.path.exists(name):
            os.remove(name)
    shutil.copyfile(path, tmp)
    db = open_for_copies(tmp)
    try:
        side = side_path(tmp)
        write_tiles(side, tile_rows, crs, first=True)
        fields, masks = finding_fields(table)
        write_layer(side, "findings", finding_points(table), "Point", {"tile": table["tile"], **fields}, crs, masks,
                    index=True)
        write_embankments(side, {"bands": bands}, crs)
        if orphans is not None:
            boxes = write_features(side, lines, layer, orphans, crs, index=False)
            orphan_part = {"features": boxes, "features_fid": np.asarray(orphans["fid"], np.int64)}
        layers = replaced(db, kept, parts, side, orphan_part if orphans is not None else None)
    except (OtherForm, sqlite3.IntegrityError):
        db.close()
        os.remove(tmp)
        return None
    finally:
        try:
            db.close()
        except Exception:
            pass
        if os.path.exists(side_path(tmp)):
            os.remove(side_path(tmp))
    add_styles(tmp)
    return layers


def side_path(tmp):
    return tmp[:-10] + ".whole.part.gpkg"


def replaced(db, kept, parts, side, orphan_part):
    columns = {t: columns_of(db, "main", t) for t in ALL_LAYERS}
    if any(not c for c in columns.values()):
        raise OtherForm("a layer is missing")
    rtrees = {t: rtree_of(db, t) for t in ALL_LAYERS}
    # GDAL's triggers call its own SQL functions (not in plain SQLite) and count rows one at a
    # time: dropped while the rows change, made again after.
    triggers = db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN (" +
                          ", ".join("?" * len(ALL_LAYERS)) + ") AND (name LIKE 'rtree_%' OR name LIKE "
                          "'trigger_%_feature_count_%')", ALL_LAYERS).fetchall()
    # (A database is attached and detached outside a transaction: one per part.)
    db.execute("BEGIN")
    for name, _ in triggers:
        db.execute(f"DROP TRIGGER {quoted(name)}")
    counts = {t: db.execute("SELECT feature_count FROM gpkg_ogr_contents WHERE lower(table_name) = lower(?)",
                            (t,)).fetchone() for t in PART_LAYERS}
    if any(c is None or c[0] is None for c in counts.values()):
        raise OtherForm("no feature counts")
    counts = {t: int(c[0]) for t, c in counts.items()}
    # New ids come after every id the layer ever gave.
    next_id = {}
    for t in PART_LAYERS:
        seq = db.execute("SELECT seq FROM sqlite_sequence WHERE name = ?", (t,)).fetchone()
        top = db.execute(f"SELECT coalesce(max(fid), 0) FROM {quoted(t)}").fetchone()[0]
        next_id[t] = max(top, seq[0] if seq else 0) + 1
    rewritten = {name for name, _, _ in parts}
    wanted = set(kept.entries)
    old_tiles = kept.old["tiles"]
    for name in wanted - rewritten:  # their rows stay, with their ids
        rows = kept.old_rows(name)
        if rows is None:
            raise OtherForm(name)
        kept.placed(name, *rows)
    # The rows of the tiles written again or gone, and the features no tile held.
    gone_features = [kept.old_orphans()]
    ranges = {}
    for name in old_tiles:
        rows = kept.old_rows(name)
        if rows is None:
            continue
        if name in rewritten or name not in wanted:
            ranges[name] = rows[0]
            gone_features.append(rows[1])
            for t in ("polylines", "nodes", "mismatches"):
                a, n = rows[0][t]
                if n:
                    counts[t] -= db.execute(f"DELETE FROM {quoted(t)} WHERE fid >= ? AND fid < ?", (a, a + n)).rowcount
                    # SQLite's R-tree finds an entry by its id alone (a range of ids is a full scan).
                    db.executemany(f"DELETE FROM {quoted(rtrees[t])} WHERE id = ?", ((k,) for k in range(a, a + n)))
    gone = np.concatenate(gone_features).astype(np.int64)
    if len(gone):
        db.execute("CREATE TEMP TABLE gone (fid INTEGER PRIMARY KEY)")
        db.executemany("INSERT OR IGNORE INTO temp.gone VALUES (?)", ((int(f),) for f in gone))
        counts["features"] -= db.execute("DELETE FROM features WHERE fid IN (SELECT fid FROM temp.gone)").rowcount
        db.executemany(f"DELETE FROM {quoted(rtrees['features'])} WHERE id = ?", ((int(f),) for f in np.unique(gone)))
        db.execute("DROP TABLE temp.gone")
    # The new parts, each under the ids its tile had when as many, else new ones.
    pieces = list(parts)
    if orphan_part is not None:
        pieces.append((None, side, orphan_part))
    db.execute("COMMIT")
    for name, part, envelopes in pieces:
        if envelopes is None:  # kept beside the part by its writer
            envelopes = part_envelopes(part)
        db.execute("ATTACH DATABASE ? AS part", (part,))
        db.execute("BEGIN")
        own = [t for t in PART_LAYERS if t in envelopes]
        placed = {}
        for t in own:
            if columns_of(db, "part", t) != columns[t]:
                raise OtherForm(t)
            box = np.asarray(envelopes[t], np.float64).reshape(-1, 4)
            if t == "features":
                ids = np.asarray(envelopes["features_fid"], np.int64)
                listed = ", ".join(quoted(c) for c in columns[t])
                added = db.execute(f"INSERT INTO main.features ({listed}) SELECT {listed} FROM part.features "
                                   f"ORDER BY fid").rowcount
            else:
                before = ranges.get(name, {}).get(t)
                start = before[0] if before is not None and before[1] == len(box) else next_id[t]
                if start == next_id[t]:
                    next_id[t] += len(box)
                listed = ", ".join(quoted(c) for c in columns[t] if c != "fid")
                first = db.execute(f"SELECT coalesce(min(fid), 1) FROM part.{quoted(t)}").fetchone()[0]
                added = db.execute(f"INSERT INTO main.{quoted(t)} (fid, {listed}) SELECT fid - ? + ?, {listed} FROM "
                                   f"part.{quoted(t)} ORDER BY fid", (first, start)).rowcount
                ids = start + np.arange(len(box), dtype=np.int64)
                placed[t] = (start, len(box))
            if added != len(box):
                raise RuntimeError(f"the part {part} holds other rows of {t} than its envelopes")
            counts[t] += added
            keep = np.isfinite(box).all(axis=1)
            db.executemany(f"INSERT INTO {quoted(rtrees[t])} VALUES (?, ?, ?, ?, ?)",
                           zip(ids[keep].tolist(), *box[keep].T.tolist()))
        db.execute("COMMIT")
        db.execute("DETACH DATABASE part")
        for t in ("polylines", "nodes", "mismatches"):
            placed.setdefault(t, (0, 0))
        fids = envelopes.get("features_fid", np.zeros(0, np.int64))
        kept.placed(name, placed, fids, {t: layer_extent(envelopes, t) for t in own})
    # The tiles, the findings and the embankments: whole, with their R-trees, as the side file has them.
    db.execute("ATTACH DATABASE ? AS side", (side,))
    db.execute("BEGIN")
    whole = {}
    for t in WHOLE_LAYERS:
        if columns_of(db, "side", t) != columns[t]:
            raise OtherForm(t)
        listed = ", ".join(quoted(c) for c in columns[t])
        db.execute(f"DELETE FROM main.{quoted(t)}")
        db.execute(f"INSERT INTO main.{quoted(t)} ({listed}) SELECT {listed} FROM side.{quoted(t)} ORDER BY fid")
        # The R-tree as GDAL packed it in the side file: its node, parent and rowid tables copied.
        rtree = rtrees[t]
        sizes = [db.execute(f"SELECT length(data) FROM {schema}.{quoted(rtree + '_node')} WHERE nodeno = 1")
                 .fetchone() for schema in ("main", "side")]
        if sizes[0] != sizes[1]:
            raise OtherForm(rtree)
        for shadow in ("_node", "_parent", "_rowid"):
            db.execute(f"DELETE FROM main.{quoted(rtree + shadow)}")
            db.execute(f"INSERT INTO main.{quoted(rtree + shadow)} SELECT * FROM side.{quoted(rtree + shadow)}")
        db.execute("UPDATE main.sqlite_sequence SET seq = coalesce((SELECT seq FROM side.sqlite_sequence WHERE "
                   "name = ?), 0) WHERE name = ?", (t, t))
        row = db.execute("SELECT min_x, min_y, max_x, max_y FROM side.gpkg_contents WHERE table_name = ?",
                         (t,)).fetchone()
        db.execute("UPDATE main.gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, max_y = ? WHERE table_name = ?",
                   (*row, t))
        count = db.execute(f"SELECT COUNT(*) FROM side.{quoted(t)}").fetchone()[0]
        whole[t] = {"rows": count, "extent": tuple(row) if row[0] is not None and count else None}
        counts[t] = count
    db.execute("COMMIT")
    db.execute("DETACH DATABASE side")
    db.execute("BEGIN")
    layers = {}
    for t in PART_LAYERS:
        e = kept.extent(t)
        extent = None if e is None else (e[0], e[2], e[1], e[3])
        if extent is not None:
            db.execute("UPDATE gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, max_y = ? WHERE table_name = ?",
                       (*extent, t))
        layers[t] = {"rows": counts[t], "extent": extent}
    layers.update(whole)
    for t in ALL_LAYERS:
        db.execute("UPDATE gpkg_ogr_contents SET feature_count = ? WHERE lower(table_name) = lower(?)", (counts[t], t))
        db.execute("UPDATE gpkg_contents SET last_change = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE table_name = ?",
                   (t,))
    for _, sql in triggers:
        db.execute(sql)
    db.execute("COMMIT")
    return layers

