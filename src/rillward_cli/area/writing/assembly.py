"""An area's GeoPackage put together from tiles' parts (DIR/network.gpkg in the single layout, each
block's file in the blocks layout): each part copied table to table at the SQLite level, the
tiles layer, the findings and the features that no tile holds written here, the R-trees packed
at once from the envelopes the parts' writers gave, under a temporary name and then renamed into
place."""

import os

import numpy as np

from ...gpkg import quoted, write_layer
from ...output import kept_edits, review_status
from ...output.gpkg_rtree import add_rtree, rtree_coords
from ...output.layer_styles import add_styles
from ...output.report_layers import finding_fields, finding_points, write_embankments
from ...tile.frame import SIZE
from ..verdict.kept_parts import union
from .parts import empty_part, feature_part, layer_extent, part_envelopes, write_features
from .tiles_layer import open_for_copies, tile_rows, write_tiles

PART_LAYERS = ("polylines", "features", "nodes", "mismatches")


def assemble(path, parts, tiles, results, crs, lines, layer, g, record, places, say, reviewed_from=None, kept=None,
             gone_as=None):
    """network.gpkg from the tiles' parts, copied table to table, the tiles layer, the findings
    (their review carried over from the network.gpkg there, or accepted on PLACES) and the
    features that no tile holds written here, under the staged name that put_in_place() renames
    (RECORD: the digests of the file as written, against which the user's edits are told). PARTS:
    (path, envelopes or None) of each tile's part, as its worker wrote it: the R-trees are packed
    from those envelopes (None: those its worker kept beside it), no geometry is read back.
    Returns the review (review_status.reviewed_table(): the status of each of the check's
    findings, what was carried over) and what the user edited in the file there. REVIEWED_FROM:
    the last check's findings, when not in PATH (its results were written by blocks); GONE_AS:
    what a finding of the last check that no longer occurs is, by its tile (review_basis.gone_as).
    With KEPT (kept_parts: the last check's record of its tiles' rows), PARTS are (tile, path,
    whether its writer gave it in this check, key): the file there is updated in a copy where it
    can be, only the tiles whose part changed written again."""
    tmp = staged(path)
    if os.path.exists(tmp):
        os.remove(tmp)
    changed = kept.edits() if kept is not None else kept_edits.edits(path, record)
    found = g["findings"]
    table, review = review_status.reviewed_table(found, finding_tiles(found, tiles),
                                                 review_status.old_findings(reviewed_from or path), places, gone_as)
    orphans = feature_part(g["feature_verdict"], g["orphans"], g["fids"], g.get("feature_role")) if len(g["orphans"]) else None
    rows = tile_rows(tiles, results)
    if kept is None:
        write_network(tmp, parts, rows, table, found.get("bands"), crs, lines, layer, orphans)
        kept_edits.remember(tmp, record)
        return review, changed
    layers = None
    if kept.updatable():
        from .network_update import update_network

        old = kept.old["tiles"]
        again = [(name, part, written) for name, part, written, key in parts
                 if old.get(name, {}).get("key") != key or "rows" not in old.get(name, {})]
        if all(written for _, _, written in again):
            layers = update_network(tmp, path, kept, [(name, part, None) for name, part, _ in again], rows, table,
                                    found.get("bands"), crs, lines, layer, orphans)
            kept.updated = (len(again), len(parts)) if layers is not None else None
    if layers is None:  # written whole: every part's envelopes, read beside it a part at a time
        whole = [(part, None) for _, part, _, _ in parts]
        placed = []
        write_network(tmp, whole, rows, table, found.get("bands"), crs, lines, layer, orphans, placed)
        for name, (ids, fids, extent) in zip([p[0] for p in parts] + [None], placed):
            kept.placed(name, ids, fids, extent)
    kept_edits.remember(tmp, record)
    kept.stage()
    return review, changed


def write_network(tmp, parts, tiles, table, bands, crs, lines, layer, orphans=None, placed=None):
    """A GeoPackage of the area's layers at TMP: the tiles layer of TILES (tile_rows(); none when None), the
    findings of TABLE and the embankments' BANDS written here, each of PARTS ((path, envelopes; None:
    those its writer kept beside it, read as the part is copied)) copied table to table, the features of ORPHANS (no tile holds them) too, the R-trees packed
    from the envelopes, the counts and extents set once and the default styles added. Returns
    each part layer's rows and extent (minx, miny, maxx, maxy; None when it has none). PLACED, when
    given, gets each part's (and then the orphans') rows: {layer: (first id, count)}, its features'
    ids and its layers' extents (minx, maxx, miny, maxy)."""
    empty_part(tmp, crs, lines, layer)
    if tiles is not None:
        write_tiles(tmp, tiles, crs)
    fields, masks = finding_fields(table)
    write_layer(tmp, "findings", finding_points(table), "Point", {"tile": table["tile"], **fields}, crs, masks)
    write_embankments(tmp, {"bands": bands}, crs)
    parts = list(parts)
    # The features no tile holds (not lines, or wholly outside every tile) keep their row too,
    # from a part of their own (GDAL sets a row's id only in a new layer).
    side = tmp[:-10] + ".orphans.part.gpkg"
    if orphans is not None:
        if os.path.exists(side):
            os.remove(side)
        boxes = write_features(side, lines, layer, orphans, crs, first=True, index=False)
        parts.append((side, {"features": boxes, "features_fid": np.asarray(orphans["fid"], np.int64)}))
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
        # Per layer, what its R-tree is packed from: the rows' ids and their envelopes as the R-tree
        # stores them (float32), the extent exactly; a part's own envelopes let go of once copied.
        ids = {t: [] for t in PART_LAYERS}
        boxes = {t: [] for t in PART_LAYERS}
        extents = {t: [] for t in PART_LAYERS}
        counts = dict.fromkeys(PART_LAYERS, 0)
        last = dict.fromkeys(PART_LAYERS, 0)
        for part, envelopes in parts:
            if envelopes is None:
                envelopes = part_envelopes(part)
            own = [t for t in PART_LAYERS if t in envelopes]
            part_ids = {}
            db.execute("ATTACH DATABASE ? AS part", (part,))
            db.execute("BEGIN")
            for t in own:
                names = ", ".join(quoted(c) for c in columns[t])
                # In the part's order: the rows' new ids follow the envelopes' order.
                db.execute(f"INSERT INTO main.{quoted(t)} ({names}) SELECT {names} FROM part.{quoted(t)} ORDER BY fid")
                box = np.asarray(envelopes[t], np.float64).reshape(-1, 4)
                if t == "features":
                    i = np.asarray(envelopes["features_fid"], np.int64)
                else:
                    i = last[t] + 1 + np.arange(len(box), dtype=np.int64)
                    last[t] = db.execute(f"SELECT coalesce(max(fid), 0) FROM main.{quoted(t)}").fetchone()[0]
                    if len(box) and last[t] != i[-1]:
                        raise RuntimeError(f"the part {part} holds other rows of {t} than its envelopes")
                part_ids[t] = i
                counts[t] += len(i)
                held = np.isfinite(box).all(axis=1)
                ids[t].append(i[held])
                boxes[t].append(rtree_coords(box[held]))
                extents[t].append(layer_extent(envelopes, t))
            if placed is not None:
                placed.append(({t: (int(part_ids[t][0]) if len(part_ids[t]) else 0, len(part_ids[t])) for t in own},
                               part_ids["features"] if "features" in own else np.zeros(0, np.int64),
                               {t: extents[t][-1] for t in own}))
            envelopes = part_ids = None
            db.execute("COMMIT")
            db.execute("DETACH DATABASE part")
        if orphans is not None:
            os.remove(side)
        db.execute("BEGIN")
        for _, sql in counting:
            db.execute(sql)
        layers = {}
        for t in PART_LAYERS:
            i = np.concatenate(ids[t]) if ids[t] else np.zeros(0, np.int64)
            b = np.concatenate(boxes[t]) if boxes[t] else np.zeros((0, 4), np.float32)
            ids[t] = boxes[t] = None
            add_rtree(db, t, i, b)
            i = b = None
            e = union(extents[t])
            extent = None if e is None else (e[0], e[2], e[1], e[3])
            layers[t] = {"rows": counts[t], "extent": extent}
            if extent is not None:
                db.execute("UPDATE gpkg_contents SET min_x = ?, min_y = ?, max_x = ?, max_y = ? WHERE table_name = ?",
                           (*extent, t))
        for t in PART_LAYERS + (("tiles",) if tiles is not None else ()) + ("findings", "embankments"):
            count = db.execute(f"SELECT COUNT(*) FROM {quoted(t)}").fetchone()[0]
            db.execute("UPDATE gpkg_ogr_contents SET feature_count = ? WHERE lower(table_name) = lower(?)", (count, t))
            if t not in layers:
                row = db.execute("SELECT min_x, min_y, max_x, max_y FROM gpkg_contents WHERE table_name = ?",
                                 (t,)).fetchone()
                layers[t] = {"rows": count, "extent": tuple(row) if row and row[0] is not None and count else None}
        db.execute("COMMIT")
    finally:
        db.close()
    add_styles(tmp)
    return layers


def staged(path):
    """Where network.gpkg is written, to be put in place with the overview once both are whole."""
    return path[:-5] + ".part.gpkg"


def put_in_place(path, changed, say, review=None):
    """The staged network.gpkg in PATH's place; the file there kept beside it when the user edited it
    since its check (CHANGED: what was edited; REVIEW: what of its findings was carried over). A
    file another program holds open (QGIS) is written into, not replaced: that program's later
    edits land in the new results, not in a file no longer there."""
    holders = kept_edits.held_by(path)
    if changed:
        kept = kept_edits.keep_copy(path) if holders else kept_edits.keep_beside(path)
        say(f"{path} was edited after its check wrote it ({kept_edits.described(changed)}): kept it as {kept}; "
            f"{review_status.carried_words(review)}")
    if holders and os.path.exists(path):
        kept_edits.write_into(staged(path), path)
        say(f"{path} is open in {kept_edits.described_holders(holders)}: wrote the new results into that file itself, "
            f"so the edits made there from now on land in them; reload its layers there to see them")
    else:
        os.replace(staged(path), path)


def put_aside(path, record, say):
    """network.gpkg of an earlier check in the single layout, once the blocks hold the results:
    kept beside when the user edited it, else removed (with its record)."""
    changed = kept_edits.edits(path, record)
    if changed:
        kept = kept_edits.keep_beside(path)
        say(f"{path} was edited after its check wrote it ({kept_edits.described(changed)}): kept it as {kept}; the "
            f"results are now written by blocks")
    else:
        os.remove(path)
    if os.path.exists(record):
        os.remove(record)


def finding_tiles(found, tiles):
    """The tile that holds each finding (western, then northern, on an edge); "" where none does."""
    from ..planning.plan import square_key

    x, y = np.asarray(found["x"], np.float64), np.asarray(found["y"], np.float64)
    out = np.full(len(x), "", dtype=object)
    if not tiles:
        return out
    # Squares as one number each, the tiles' sorted.
    keys = square_key(np.array([round(t.west / SIZE) for t in tiles], np.int64),
                      np.array([round(t.north / SIZE) - 1 for t in tiles], np.int64))
    order = np.argsort(keys, kind="stable")
    keys = keys[order]
    known = np.flatnonzero(np.isfinite(x) & np.isfinite(y))
    key = square_key(np.ceil(x[known] / SIZE - 1).astype(np.int64), np.floor(y[known] / SIZE).astype(np.int64))
    at = np.minimum(np.searchsorted(keys, key), len(keys) - 1)
    hit = keys[at] == key
    out[known[hit]] = np.array([t.name for t in tiles], dtype=object)[order[at[hit]]]
    return out
