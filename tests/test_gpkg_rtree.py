"""The packed R-tree of network.gpkg against SQLite's own, filled one insert at a time: the same
rows with the same stored floats, a structure SQLite's rtreecheck accepts, the same answers."""

import sqlite3

import numpy as np
import pytest

from rillward_cli.output.gpkg_rtree import packed_rtree, rtree_coords


@pytest.mark.parametrize("n", [0, 1, 51, 52, 3000])
def test_packed_rtree_is_sqlites_own(n):
    rng = np.random.default_rng(n)
    x, y, w = rng.uniform(500000, 520000, n), rng.uniform(4600000, 4620000, n), rng.uniform(0, 30, n)
    box = np.column_stack([x, x + w, y, y + w])
    box[:n // 10, 1] = box[:n // 10, 0]  # points
    ids = rng.permutation(n) + 1
    db = sqlite3.connect(":memory:")
    for name in ("inserted", "packed"):
        db.execute(f"CREATE VIRTUAL TABLE {name} USING rtree(id, minx, maxx, miny, maxy)")
    db.executemany("INSERT INTO inserted VALUES (?, ?, ?, ?, ?)", zip(ids.tolist(), *box.T.tolist()))
    size = db.execute("SELECT length(data) FROM packed_node WHERE nodeno = 1").fetchone()[0]
    nodes, parents, rowids = packed_rtree(ids, box, size)
    db.execute("DELETE FROM packed_node")
    db.executemany("INSERT INTO packed_node VALUES (?, ?)", nodes)
    db.executemany("INSERT INTO packed_parent VALUES (?, ?)", parents)
    db.executemany("INSERT INTO packed_rowid VALUES (?, ?)", rowids)
    assert db.execute("SELECT rtreecheck('packed')").fetchone()[0] == "ok"
    assert db.execute("SELECT * FROM packed ORDER BY id").fetchall() == \
        db.execute("SELECT * FROM inserted ORDER BY id").fetchall()
    for qx, qy, s in zip(rng.uniform(499000, 521000, 30), rng.uniform(4599000, 4621000, 30), rng.uniform(1, 3000, 30)):
        found = [sorted(r[0] for r in db.execute(f"SELECT id FROM {name} WHERE minx <= ? AND maxx >= ? AND miny <= ? "
                                                 "AND maxy >= ?", (qx + s, qx, qy + s, qy))) for name in ("packed", "inserted")]
        assert found[0] == found[1]
    # GDAL's triggers keep it with one insert at a time afterwards.
    db.execute("INSERT INTO packed VALUES (?, ?, ?, ?, ?)", (10**9, 510000.0, 510001.0, 4610000.0, 4610001.0))
    assert db.execute("SELECT rtreecheck('packed')").fetchone()[0] == "ok"


@pytest.mark.parametrize("n", [0, 1, 3000])
def test_envelopes_kept_as_sqlite_stores_them_pack_the_same_tree(n):
    """Envelopes held as float32, rounded outward as SQLite rounds them (what a part keeps beside
    it), pack the very tree of the float64 ones, whose values SQLite stores unchanged."""
    rng = np.random.default_rng(n)
    x, y, w = rng.uniform(500000, 520000, n), rng.uniform(4600000, 4620000, n), rng.uniform(0, 30, n)
    box = np.column_stack([x, x + w, y, y + w])
    box[:n // 10, 1] = box[:n // 10, 0]  # points
    ids = rng.permutation(n) + 1
    coords = rtree_coords(box)
    assert coords.dtype == np.float32
    assert packed_rtree(ids, coords, 1228) == packed_rtree(ids, box, 1228)
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE t USING rtree(id, minx, maxx, miny, maxy)")
    db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", zip(ids.tolist(), *box.T.tolist()))
    stored = np.array(db.execute("SELECT minx, maxx, miny, maxy FROM t ORDER BY id").fetchall()).reshape(-1, 4)
    assert np.array_equal(stored, coords[np.argsort(ids)].astype(np.float64))
