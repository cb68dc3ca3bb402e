"""The tiles layer of an area's GeoPackage (network.gpkg, a blocks' index): a row per tile, its
square and what its task gave; and the staged file opened for the parts' rows to be copied in."""

import sqlite3

import numpy as np
import shapely

from ...gpkg import write_layer
from ...tile.frame import SIZE


def tile_rows(tiles, results):
    """The tiles layer's rows: each tile's square and what its task gave (small enough to send to
    a worker)."""
    keys = ("status", "message", "polylines", "vertices", "threshold", "mismatch_rows", "seconds")
    rows = []
    for t in tiles:
        r = results.get(t.name, {})
        rows.append({"tile": t.name, "west": t.west, "north": t.north, **{k: r.get(k) for k in keys}})
    return rows


def write_tiles(path, rows, crs, first=False):
    boxes = shapely.box([r["west"] for r in rows], [r["north"] - SIZE for r in rows],
                        [r["west"] + SIZE for r in rows], [r["north"] for r in rows])

    def col(key, kind=float, missing=np.nan):
        return np.array([r.get(key) if r.get(key) is not None else missing for r in rows], dtype=kind)

    write_layer(path, "tiles", boxes if len(rows) else np.array([]), "Polygon", {
        "tile": np.array([r["tile"] for r in rows], dtype=object),
        "status": np.array([r.get("status") or "failed" for r in rows], dtype=object),
        "message": np.array([r.get("message", "") or "" for r in rows], dtype=object),
        "polylines": col("polylines", np.int32, 0), "vertices": col("vertices", np.int32, 0),
        "threshold": col("threshold"), "mismatch_rows": col("mismatch_rows", np.int32, 0),
        "seconds": col("seconds")}, crs, {"mismatch_rows": np.array([r.get("mismatch_rows") is None for r in rows],
                                                                    bool)}, first=first)


def open_for_copies(path):
    """The file is renamed into place when whole: SQLite's journal and syncs buy nothing here."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    # Rows are only appended: a small cache does as well as a large one.
    db.execute("PRAGMA cache_size=-16384")
    return db
