"""GeoPackage layers written through GDAL, as the report and the check write them: the file's settings
and one layer writer, which hands GDAL whole columns (Arrow) instead of one feature at a time; and
the reader of a layer the commands wrote, through Arrow too."""

import numpy as np
import shapely

from .errors import need

# The file is written under a temporary name and renamed when whole, so SQLite's own journal and
# syncs buy nothing here.
FAST_SQLITE = {"OGR_SQLITE_SYNCHRONOUS": "OFF", "OGR_SQLITE_JOURNAL": "OFF", "OGR_SQLITE_CACHE": "512"}
# GeoPackage 1.2: what every GDAL since 2.2 and every QGIS since 3.0 opens without a warning (the
# wheels' GDAL would write 1.4). Each layer gets its R-tree, which GDAL builds after the insert.
GPKG_OPTIONS = {"VERSION": "1.2"}
LAYER_OPTIONS = {"SPATIAL_INDEX": "YES"}
# The geometry's column in the Arrow table (GDAL names its own "geom"): no field of an input is called so.
GEOMETRY = "rillward_geometry_wkb"


def quoted(name):
    """NAME as an SQLite identifier: in double quotes, its own double quotes doubled, so that no
    name (a source field's, a layer's) is ever read as SQL."""
    return '"' + str(name).replace('"', '""') + '"'


def arrow_column(values, mask=None):
    """One field as an Arrow array of the type GDAL's row writer gives it: numbers as they are, text
    (also a column of NULLs only) as strings, MASK's rows NULL."""
    pa = need("report", "pyarrow")
    values = np.asarray(values)
    if values.dtype == object:
        column = pa.array(values, mask=mask, from_pandas=False)
        # (A cast would load Arrow's compute kernels, a tenth of a second, for a column of NULLs.)
        return pa.nulls(len(column), pa.string()) if pa.types.is_null(column.type) else column
    if values.dtype.kind == "U":
        return pa.array(values.astype(object), type=pa.string(), mask=mask)
    return pa.array(values, mask=None if mask is None else np.asarray(mask, bool))


def linestring_wkb(xy, first):
    """The WKB of 2D lines (the vertices XY, each line from its FIRST vertex to the next one's) as
    one Arrow column, built straight from the coordinates: the bytes GEOS writes for them."""
    pa = need("report", "pyarrow")
    xy = np.ascontiguousarray(xy, dtype="<f8")
    first = np.asarray(first, np.int64)
    counts = np.diff(np.r_[first, len(xy)])
    sizes = 9 + 16 * counts
    offsets = np.zeros(len(first) + 1, np.int32)
    np.cumsum(sizes, out=offsets[1:])
    buf = np.empty(int(offsets[-1]), np.uint8)
    head = np.zeros(len(first), dtype=[("order", "u1"), ("type", "<u4"), ("count", "<u4")])
    head["order"], head["type"], head["count"] = 1, 2, counts  # little-endian LineString
    at = offsets[:-1, None] + np.arange(9)
    buf[at] = head.view(np.uint8).reshape(-1, 9)
    coords = np.ones(len(buf), bool)
    coords[at] = False
    buf[coords] = xy.view(np.uint8).ravel()
    return pa.BinaryArray.from_buffers(pa.binary(), len(first), [None, pa.py_buffer(offsets), pa.py_buffer(buf)])


def point_wkb(xy):
    """The WKB of 2D points as one Arrow column: the bytes GEOS writes for them."""
    pa = need("report", "pyarrow")
    xy = np.asarray(xy, dtype=np.float64).reshape(-1, 2)
    rows = np.zeros(len(xy), dtype=[("order", "u1"), ("type", "<u4"), ("x", "<f8"), ("y", "<f8")])
    rows["order"], rows["type"], rows["x"], rows["y"] = 1, 1, xy[:, 0], xy[:, 1]  # little-endian Point
    offsets = np.arange(len(xy) + 1, dtype=np.int32) * rows.itemsize
    return pa.BinaryArray.from_buffers(pa.binary(), len(xy), [None, pa.py_buffer(offsets),
                                                              pa.py_buffer(rows.tobytes())])


def layer_table(geometries, fields, masks=None, fids=None):
    """A layer's rows as one Arrow table, as GDAL's row writer takes them: GEOMETRIES (shapely's, or
    their WKB as an Arrow column), FIELDS (name: column) with MASKS (name: rows that are NULL);
    FIDS: the rows' feature ids (the source's own), as the column "fid"."""
    pa = need("report", "pyarrow")
    masks = masks or {}
    columns = {n: arrow_column(v, masks.get(n)) for n, v in fields.items()}
    if fids is not None:
        columns = {"fid": pa.array(np.asarray(fids, np.int64)), **columns}
    if isinstance(geometries, pa.Array):
        columns[GEOMETRY] = geometries
    else:
        wkb = shapely.to_wkb(geometries) if len(geometries) else np.array([], dtype=object)
        columns[GEOMETRY] = pa.array(wkb, type=pa.binary(), from_pandas=False)
    return pa.table(columns)


def write_table(path, layer, table, geometry_type, crs, first=False, index=True, fids=False):
    """LAYER's rows, TABLE (layer_table's), written into the GeoPackage PATH (created when FIRST; else
    the layer is added, or its rows appended to it where it is there); its R-tree built by GDAL
    when INDEX. FIDS: the table's column "fid" holds the rows' feature ids."""
    pyogrio = need("report", "pyogrio")
    pyogrio.set_gdal_config_options(FAST_SQLITE)
    options = dict(LAYER_OPTIONS if index else {"SPATIAL_INDEX": "NO"})
    if fids:
        options["FID"] = "fid"
    pyogrio.raw.write_arrow(table, path, layer=layer, driver="GPKG", geometry_name=GEOMETRY,
                            geometry_type=geometry_type, crs=crs, append=not first, layer_options=options,
                            dataset_options=GPKG_OPTIONS if first else None)


def write_layer(path, layer, geometries, geometry_type, fields, crs, masks=None, first=False, index=True, fids=None):
    """LAYER written into the GeoPackage PATH (created when FIRST): GEOMETRIES (shapely's, or their
    WKB as an Arrow column), FIELDS (name: column) with MASKS (name: rows that are NULL); its R-tree
    built by GDAL when INDEX. FIDS: the rows' feature ids (the source's own), else GDAL numbers them."""
    write_table(path, layer, layer_table(geometries, fields, masks, fids), geometry_type, crs, first, index,
                fids is not None)


def numpy_column(column, dtype):
    """One Arrow column as the NumPy array pyogrio's row reader gives for a field of DTYPE: NULL
    strings None, NULL numbers NaN (an integer or boolean field with NULLs as float64), NULL
    dates NaT."""
    if hasattr(column, "combine_chunks"):
        column = column.combine_chunks()
    dtype = np.dtype(dtype)
    if dtype == object:
        return column.to_numpy(zero_copy_only=False)
    if column.null_count and dtype.kind in "iub":
        n, at = len(column), column.offset
        valid = np.unpackbits(np.frombuffer(column.buffers()[0], np.uint8), bitorder="little")[at:at + n] > 0
        if dtype.kind == "b":
            bits = np.unpackbits(np.frombuffer(column.buffers()[1], np.uint8), bitorder="little")[at:at + n]
            values = bits.astype(np.float64)
        else:
            values = np.frombuffer(column.buffers()[1], dtype.newbyteorder("<"))[at:at + n].astype(np.float64)
        values[~valid] = np.nan
        return values
    return column.to_numpy(zero_copy_only=False).astype(dtype, copy=False)


def read_columns(path, layer=None, read_geometry=True):
    """The layer as pyogrio.raw.read gives it, (meta, None, wkb, field columns), read through
    Arrow: GDAL hands over whole columns instead of one feature at a time (a fifth of the time)."""
    pyogrio = need("report", "pyogrio")
    meta, table = pyogrio.raw.read_arrow(path, layer=layer, read_geometry=read_geometry)
    fields = list(meta["fields"])
    # The fields in their order, then the geometry (whatever a field may be called).
    data = [numpy_column(table.column(k), dtype) for k, dtype in enumerate(meta["dtypes"])]
    wkb = table.column(len(fields)).to_numpy(zero_copy_only=False) if table.num_columns > len(fields) else None
    return meta, None, wkb, data
