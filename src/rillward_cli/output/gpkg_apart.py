"""The layers of one GeoPackage written at once: GDAL writes a layer's rows one by one on one
thread, so each large layer is written, with its packed R-tree, by a forked process of its own
into a scratch GeoPackage beside the file, while this process creates every layer in the file
(those written apart empty, of the same schema) and writes the others; then SQLite moves the
rows and R-trees in, with their extent and count: a copy of records instead of features. The
scratch files go whatever happens."""

import os
import sqlite3
from collections import namedtuple

from .. import background
from ..gpkg import quoted, write_table
from .gpkg_rtree import add_rtree, copy_rtree, fill_rtree, geometry_column

# NAME; ROWS(): (TABLE, gpkg.layer_table's; BOXES, (ids, envelopes) of its packed R-tree, or None),
# called when the layer is written (before the fork for one written apart); GEOMETRY_TYPE;
# INDEX: GDAL builds its R-tree where ROWS() gives no boxes (such a layer is written here: the
# triggers of GDAL's R-tree need GDAL's SQL functions); FIDS: the table's "fid" holds the rows' ids; APART: written by a process
# of its own.
Layer = namedtuple("Layer", "name rows geometry_type index fids apart")


def scratch_path(path, name):
    return f"{path[:-5] if path.endswith('.gpkg') else path}.{name}.gpkg"


def write_layers(path, layers, crs, template):
    """LAYERS (Layer) into the new GeoPackage PATH, in their order; the packed R-trees take the
    triggers of the layer TEMPLATE's, which GDAL indexed."""
    apart = {layer.name: layer.rows() for layer in layers if layer.apart and not layer.index}
    scratch = {name: scratch_path(path, name) for name in apart}
    try:
        for name in scratch.values():
            if os.path.exists(name):
                os.remove(name)
        joins = [background.start(lambda layer=layer: write_apart(scratch[layer.name], layer, *apart[layer.name],
                                                                  crs), f"writing the {layer.name} layer")
                 for layer in layers if layer.name in apart]
        failed = None
        try:
            boxes = {}
            for k, layer in enumerate(layers):
                if layer.name in apart:
                    table = apart[layer.name][0].slice(0, 0)
                    index = False
                else:
                    table, boxes[layer.name] = layer.rows()
                    index = layer.index and boxes[layer.name] is None
                write_table(path, layer.name, table, layer.geometry_type, crs, first=k == 0, index=index,
                            fids=layer.fids)
            add_rtrees(path, {name: box for name, box in boxes.items() if box is not None}, template)
        except Exception as e:
            failed = e
        # Every process waited for, so that none still writes when the files go.
        for join in joins:
            try:
                join()
            except Exception as e:
                failed = failed or e
        if failed is not None:
            raise failed
        moved = move_rows(path, scratch, template)
        for layer in layers:
            if layer.name in apart and layer.name not in moved:  # (never seen) a layer GDAL made otherwise apart
                table, box = apart[layer.name]
                write_table(path, layer.name, table, layer.geometry_type, crs, index=False, fids=layer.fids)
                add_rtrees(path, {layer.name: box} if box is not None else {}, template)
    finally:
        for name in scratch.values():
            if os.path.exists(name):
                os.remove(name)


def write_apart(path, layer, table, boxes, crs):
    """The scratch GeoPackage of one layer: its rows through GDAL, its R-tree packed."""
    write_table(path, layer.name, table, layer.geometry_type, crs, first=True, index=False, fids=layer.fids)
    if boxes is None:
        return
    db = connected(path)
    try:
        db.execute("BEGIN")
        fill_rtree(db, f"rtree_{layer.name}_{geometry_column(db, layer.name)}", *boxes)
        db.execute("COMMIT")
    finally:
        db.close()


def connected(path):
    db = sqlite3.connect(path, isolation_level=None)
    # A file under a temporary name, renamed (or removed) when whole: no journal or sync needed.
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("PRAGMA synchronous = OFF")
    return db


def add_rtrees(path, boxes, template):
    """The packed R-trees of the layers of BOXES (layer: (ids, envelopes)), instead of GDAL's insert
    per row."""
    if not boxes:
        return
    db = connected(path)
    try:
        db.execute("BEGIN")
        for layer, (ids, box) in boxes.items():
            add_rtree(db, layer, ids, box, template=template)
        db.execute("COMMIT")
    finally:
        db.close()


def move_rows(path, scratch, template):
    """The rows of each layer of SCRATCH (name: its scratch file) moved into PATH's empty layer of
    the same definition, with its extent, feature count and R-tree; the names of those moved."""
    db = connected(path)
    moved = []
    try:
        for name, other in scratch.items():
            db.execute("ATTACH DATABASE ? AS apart", (other,))
            try:
                db.execute("BEGIN")
                if same_layer(db, name):
                    move_layer(db, name)
                    if not copy_rtree(db, name, "apart", template):
                        add_rtree(db, name, template=template)  # (never seen) from the rows' own envelopes
                    moved.append(name)
                db.execute("COMMIT")
            finally:
                db.execute("DETACH DATABASE apart")
    finally:
        db.close()
    return moved


def same_layer(db, name):
    """Whether the layer NAME is defined alike in the file and in the scratch file (its table,
    geometry column and CRS), and empty in the file."""
    table = "SELECT sql FROM {}.sqlite_master WHERE type = 'table' AND name = ?"
    column = ("SELECT column_name, geometry_type_name, srs_id, z, m FROM {}.gpkg_geometry_columns "
              "WHERE table_name = ?")
    for query in (table, column):
        if db.execute(query.format("main"), (name,)).fetchall() != db.execute(query.format("apart"),
                                                                                (name,)).fetchall():
            return False
    return db.execute(f"SELECT count(*) FROM main.{quoted(name)}").fetchone()[0] == 0


def move_layer(db, name):
    # GDAL's triggers that count rows one by one are set aside while the rows come: the count is
    # the scratch layer's.
    triggers = db.execute("SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger' AND tbl_name = ?",
                          (name,)).fetchall()
    for trigger, _ in triggers:
        db.execute(f"DROP TRIGGER main.{quoted(trigger)}")
    db.execute(f"INSERT INTO main.{quoted(name)} SELECT * FROM apart.{quoted(name)}")
    for _, sql in triggers:
        db.execute(sql)
    db.execute("UPDATE main.gpkg_contents SET (min_x, min_y, max_x, max_y) = (SELECT min_x, min_y, max_x, max_y FROM "
               "apart.gpkg_contents WHERE table_name = ?) WHERE table_name = ?", (name, name))
    db.execute("UPDATE main.gpkg_ogr_contents SET feature_count = (SELECT feature_count FROM apart.gpkg_ogr_contents "
               "WHERE table_name = ?) WHERE table_name = ?", (name, name))
