"""SQLite's R-tree of a GeoPackage layer written at once: its node, parent and rowid tables
packed from all the rows' envelopes (sort-tile-recursive), in SQLite's own format (big-endian
cells of an id and four floats, each envelope rounded outward as SQLite rounds it), instead of
one insert per row (about 14 us each; a county has millions of rows)."""


import json

import numpy as np

from ..gpkg import quoted

# SQLite's rounding of a double to the float it stores: outward by one part in 2^23.
TOWARDS, AWAY = 1.0 - 1.0 / 8388608.0, 1.0 + 1.0 / 8388608.0


def float_down(x):
    f = x.astype(np.float32)
    return np.where(f.astype(np.float64) > x, (x * np.where(x < 0, AWAY, TOWARDS)).astype(np.float32), f)


def float_up(x):
    f = x.astype(np.float32)
    return np.where(f.astype(np.float64) < x, (x * np.where(x < 0, TOWARDS, AWAY)).astype(np.float32), f)


def rtree_coords(box):
    """Envelopes (minx, maxx, miny, maxy; float64) as SQLite's R-tree stores them: float32, rounded
    outward (what packed_levels() packs, in half the memory)."""
    box = np.asarray(box, np.float64).reshape(-1, 4)
    return np.column_stack([float_down(box[:, 0]), float_up(box[:, 1]), float_down(box[:, 2]), float_up(box[:, 3])])


def packed_rtree(ids, box, node_size):
    """Node, parent and rowid rows of SQLite's R-tree over BOX (minx, maxx, miny, maxy per id),
    packed level by level (sort-tile-recursive), the root as node 1."""
    nodes, parents, (keys, first_leaf, per) = packed_levels(ids, box, node_size)
    return nodes, parents, list(zip(keys.tolist(), (first_leaf + np.arange(len(keys)) // per).tolist()))


def packed_levels(ids, box, node_size):
    """packed_rtree()'s nodes and parents, and its rowid rows as (the ids in leaf order, the first
    leaf's number, cells per leaf): the I-th id lies in leaf FIRST + I // PER."""
    per = (node_size - 4) // 24
    box = np.asarray(box)
    coords = box if box.dtype == np.float32 else rtree_coords(box)
    keys = np.asarray(ids, np.int64)
    nodes, parents, rowids = [], [], None
    depth = 0
    next_no = 2
    while True:
        n = len(keys)
        # Sort-tile-recursive: slices along x, each sorted along y, cut into nodes of PER cells.
        count = -(-n // per)
        slices = max(1, int(np.ceil(np.sqrt(count))))
        cx = coords[:, 0].astype(np.float64) + coords[:, 1]
        cy = coords[:, 2].astype(np.float64) + coords[:, 3]
        by_x = np.argsort(cx, kind="stable")
        slice_of = np.empty(n, np.int64)
        slice_of[by_x] = np.arange(n) * slices // n
        order = np.lexsort((cy, slice_of))
        keys, coords = keys[order], coords[order]
        owner = np.arange(n) // per
        count = owner[-1] + 1 if n else 1
        root = count == 1
        numbers = np.array([1]) if root else np.arange(next_no, next_no + count)
        if not root:
            next_no += count
        # The nodes' blobs: 2 bytes depth (the root's), 2 bytes cells, then the cells, big-endian.
        cells = np.zeros(n, dtype=[("key", ">i8"), ("c", ">f4", (4,))])
        cells["key"] = keys
        cells["c"] = coords
        raw = cells.tobytes()
        starts = np.r_[0, np.flatnonzero(np.diff(owner)) + 1] if n else np.zeros(1, np.int64)
        stops = np.r_[starts[1:], n]
        for k, (a, b) in enumerate(zip(starts.tolist(), stops.tolist())):
            head = (depth if root else 0).to_bytes(2, "big") + (b - a).to_bytes(2, "big")
            body = raw[24 * a:24 * b]
            nodes.append((int(numbers[k]), head + body + bytes(node_size - 4 - len(body))))
        if rowids is None:
            rowids = (keys, int(numbers[0]), per)
        else:
            parents.extend(zip(keys.tolist(), numbers[owner].tolist()))
        if root:
            break
        # The level above: one cell per node, its box the union of its cells'.
        up = np.column_stack([np.minimum.reduceat(coords[:, 0], starts), np.maximum.reduceat(coords[:, 1], starts),
                              np.minimum.reduceat(coords[:, 2], starts), np.maximum.reduceat(coords[:, 3], starts)])
        keys, coords = numbers.astype(np.int64), up
        depth += 1
    return nodes, parents, rowids


RTREE_BLOCK = 65536


def envelopes(blobs):
    """(minx, maxx, miny, maxy) of GeoPackage geometry blobs: the header's envelope, or a point's
    own coordinates where the header has none (GDAL writes points without one)."""
    if not blobs:
        return np.zeros((0, 4))
    lengths = np.fromiter(map(len, blobs), np.int64, len(blobs))
    buf = np.frombuffer(b"".join(blobs), np.uint8)
    start = np.r_[0, np.cumsum(lengths)[:-1]]
    has_envelope = ((buf[start + 3] >> 1) & 7) > 0
    # Envelope: four doubles after the 8-byte header; a point: x and y after the WKB's 5 bytes.
    at = np.where(has_envelope[:, None], start[:, None] + 8 + 8 * np.arange(4), start[:, None] + 13 + 8 * np.array(
        [0, 0, 1, 1]))
    raw = buf[at[:, :, None] + np.arange(8)].reshape(-1, 8).copy().view("<f8").reshape(-1, 4)
    return raw


def read_envelopes(db, table, column):
    """Every row's id and envelope, read from its geometry a block of rows at a time."""
    rows = db.execute(f"SELECT fid, {quoted(column)} FROM {quoted(table)} WHERE {quoted(column)} IS NOT NULL")
    ids, boxes = [], []
    while block := rows.fetchmany(RTREE_BLOCK):
        ids.append(np.fromiter((r[0] for r in block), np.int64, len(block)))
        boxes.append(envelopes([r[1] for r in block]))
    return (np.concatenate(ids) if ids else np.zeros(0, np.int64)), (np.concatenate(boxes) if boxes else
                                                                     np.zeros((0, 4)))


def add_rtree(db, table, ids=None, boxes=None, template="findings"):
    """The R-tree of TABLE built once from its rows' envelopes (IDS and BOXES: minx, maxx, miny,
    maxy, as the rows were written or as rtree_coords() rounds them; else read from the rows),
    with GDAL's triggers that keep it (those of the TEMPLATE layer, which GDAL indexed, renamed),
    registered as the extension."""
    column = geometry_column(db, table)
    rtree = f"rtree_{table}_{column}"
    if db.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (rtree,)).fetchone():
        return
    if ids is None:
        ids, boxes = read_envelopes(db, table, column)
    fill_rtree(db, rtree, ids, boxes)
    register_rtree(db, table, column, template)


def geometry_column(db, table, schema="main"):
    return db.execute(f"SELECT column_name FROM {schema}.gpkg_geometry_columns WHERE table_name = ?",
                      (table,)).fetchone()[0]


def fill_rtree(db, rtree, ids, boxes):
    """The R-tree table RTREE created and packed from IDS and BOXES (no triggers, no extension:
    a scratch file's, or one register_rtree() completes)."""
    db.execute(f"CREATE VIRTUAL TABLE {quoted(rtree)} USING rtree(id, minx, maxx, miny, maxy)")
    ids, boxes = np.asarray(ids, np.int64), np.asarray(boxes)
    # Envelopes as rtree_coords() gives them (float32) are packed as they are.
    boxes = boxes.reshape(-1, 4) if boxes.dtype == np.float32 else boxes.astype(np.float64).reshape(-1, 4)
    keep = np.isfinite(boxes).all(axis=1)
    ids, boxes = ids[keep], boxes[keep]
    size = db.execute(f"SELECT length(data) FROM {quoted(rtree + '_node')} WHERE nodeno = 1").fetchone()[0]
    nodes, parents, (keys, first_leaf, per) = packed_levels(ids, boxes, size)
    db.execute(f"DELETE FROM {quoted(rtree + '_node')}")
    db.executemany(f"INSERT INTO {quoted(rtree + '_node')} VALUES (?, ?)", nodes)
    # In the order of their keys: each insert appends to SQLite's b-tree.
    db.executemany(f"INSERT INTO {quoted(rtree + '_parent')} VALUES (?, ?)", sorted(parents))
    # The rows' leaves a statement per block of ids as JSON (a third of the time of one insert each;
    # no list of every id at once).
    nodes = parents = None
    for at in range(0, len(keys), RTREE_BLOCK):
        db.execute(f"INSERT INTO {quoted(rtree + '_rowid')} SELECT value, ? + (? + key) / ? FROM json_each(?) "
                   f"ORDER BY value", (first_leaf, at, per, json.dumps(keys[at:at + RTREE_BLOCK].tolist())))


def copy_rtree(db, table, schema, template="findings"):
    """TABLE's R-tree copied from the attached SCHEMA's (fill_rtree's, over the same rows), then
    registered; False where SCHEMA has none, or one of other nodes than this file's would have."""
    column = geometry_column(db, table)
    rtree = f"rtree_{table}_{column}"
    if not db.execute(f"SELECT 1 FROM {schema}.sqlite_master WHERE name = ?", (rtree,)).fetchone():
        return False
    db.execute(f"CREATE VIRTUAL TABLE main.{quoted(rtree)} USING rtree(id, minx, maxx, miny, maxy)")
    size = f"SELECT length(data) FROM {{}}.{quoted(rtree + '_node')} WHERE nodeno = 1"
    if db.execute(size.format("main")).fetchone() != db.execute(size.format(schema)).fetchone():
        db.execute(f"DROP TABLE main.{quoted(rtree)}")
        return False
    for part in ("_node", "_parent", "_rowid"):
        if part == "_node":
            db.execute(f"DELETE FROM main.{quoted(rtree + part)}")
        db.execute(f"INSERT INTO main.{quoted(rtree + part)} SELECT * FROM {schema}.{quoted(rtree + part)}")
    register_rtree(db, table, column, template)
    return True


def register_rtree(db, table, column, template):
    """GDAL's triggers that keep TABLE's R-tree (those of the TEMPLATE layer, which GDAL indexed,
    renamed), and the R-tree registered as the extension."""
    rtree = f"rtree_{table}_{column}"
    kept = f"rtree_{template}_geom"
    for name, sql in db.execute("SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger' AND name LIKE ?",
                                (kept + "%",)).fetchall():
        db.execute(sql.replace(kept, rtree).replace(quoted(template), quoted(table)).replace('"geom"', quoted(column)))
    db.execute("INSERT INTO main.gpkg_extensions (table_name, column_name, extension_name, definition, scope) VALUES "
               "(?, ?, 'gpkg_rtree_index', 'http://www.geopackage.org/spec120/#extension_rtree', 'write-only')",
               (table, column))
