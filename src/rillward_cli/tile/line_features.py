"""The line features of a vector source as arrays: geometries, GDAL's feature ids, the fields,
the CRS; the choice of layer."""

import dataclasses
import warnings

import numpy as np

from .. import fs_paths
from ..errors import CliError, library_message, need

LINE_TYPES = ("LineString", "MultiLineString", "LineString Z", "MultiLineString Z", "LineString M",
              "MultiLineString M", "LineString ZM", "MultiLineString ZM", "Unknown", "GeometryCollection")


@dataclasses.dataclass
class Features:
    path: str
    layer: str
    geometries: np.ndarray   # shapely, 2D, every feature
    fids: np.ndarray         # GDAL's FID of each
    fields: list             # field names
    field_data: list         # one array per field
    crs: object              # WKT or None
    wkb: np.ndarray          # the geometries as read, Z and M included
    geometry_type: str


def holds_lines(path, layer, kind):
    """Whether a layer holds line features: by its declared type, else by its first features."""
    pyogrio, shapely = need("gis", "pyogrio", "shapely")
    if kind and "LineString" in str(kind):
        return True
    if kind not in (None, "Unknown", "GeometryCollection") and "Unknown" not in str(kind):
        return False
    try:
        with fs_paths.for_gdal(path) as name:
            _, _, wkb, _ = pyogrio.raw.read(name, layer=layer, columns=[], max_features=100)
    except Exception:
        return False
    types = shapely.get_type_id(shapely.from_wkb(wkb, on_invalid="ignore"))
    return bool(np.isin(types, [shapely.GeometryType.LINESTRING, shapely.GeometryType.MULTILINESTRING]).any())


def list_layers(path):
    pyogrio = need("gis", "pyogrio")
    from pyogrio.errors import DataLayerError, DataSourceError

    try:
        with fs_paths.for_gdal(path) as name:
            return [(str(n), kind) for n, kind in pyogrio.list_layers(name)]
    except (DataSourceError, DataLayerError, OSError) as e:
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None


def line_layers(path):
    try:
        return [n for n, kind in list_layers(path) if holds_lines(path, n, kind)]
    except CliError:
        return []


def choose_layer(path, layer):
    layers = list_layers(path)
    names = [n for n, _ in layers]
    if layer is not None:
        if layer not in names:
            raise CliError(f"{path} has no layer {layer} (its layers: {', '.join(names) or 'none'})")
        return layer
    if len(names) == 1:
        return names[0]
    lines = [n for n, kind in layers if holds_lines(path, n, kind)]
    if len(lines) == 1:
        return lines[0]
    listed = ", ".join(f"{n} ({kind or 'no geometry'})" for n, kind in layers)
    raise CliError(f"{path} has {len(names)} layers ({listed}); choose the line layer with --layer NAME")


def read_features(path, layer=None, network_field=None):
    pyogrio, shapely = need("gis", "pyogrio", "shapely")
    from pyogrio.errors import DataLayerError, DataSourceError, FieldError

    layer = choose_layer(path, layer)
    try:
        with warnings.catch_warnings(), fs_paths.for_gdal(path) as name:
            warnings.simplefilter("ignore")
            info = pyogrio.read_info(name, layer=layer)
            if network_field is not None and network_field not in list(info["fields"]):
                raise CliError(f"{path} has no field {network_field} (its fields: "
                               f"{', '.join(info['fields']) or 'none'})")
            meta, fids, wkb, field_data = read_rows(name, layer)
    except (DataSourceError, DataLayerError, FieldError, OSError) as e:
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None
    # A geometry GEOS cannot hold (a line of one vertex) comes back as None and is dropped, counted.
    geoms = shapely.force_2d(shapely.from_wkb(wkb, on_invalid="ignore"))
    fields = [str(f) for f in meta["fields"]]
    return Features(path, layer, geoms, np.asarray(fids, dtype=np.int64), fields, list(field_data), meta["crs"],
                    wkb, meta.get("geometry_type") or "Unknown")


# Field types whose values Arrow gives as pyogrio's row reader does, when none is null (and text).
SAME_IN_ARROW = {"bool", "int16", "int32", "int64", "float32", "float64"}
# 2D geometry types (Point to GeometryCollection), the same in ISO and in GDAL's WKB.
PLAIN_TYPES = range(1, 8)


def read_rows(name, layer, **chosen):
    """The layer's rows (those CHOSEN: fids, where, columns, as pyogrio takes them) as pyogrio's
    row reader gives them: (meta, ids, WKB, field arrays). Read through Arrow, five times as fast,
    where that gives the same: 2D geometries in little-endian WKB (its WKB of Z and M differs from
    the row reader's), fields of numbers or text without a null; else row by row."""
    import pyogrio

    try:
        meta, table = pyogrio.raw.read_arrow(name, layer=layer, return_fids=True, **chosen)
    except Exception:  # a driver or a layer GDAL's Arrow reader does not take: its rows say why
        return pyogrio.raw.read(name, layer=layer, return_fids=True, **chosen)
    columns = table.column_names
    geometry = meta.get("geometry_name") or "wkb_geometry"
    fields = [str(f) for f in meta["fields"]]
    encoding = meta.get("encoding")
    simple = geometry in columns and len(set(columns)) == len(columns) == len(fields) + 2 and all(
        same_in_arrow(table.column(field), dtype, encoding) for field, dtype in zip(fields, meta["dtypes"]))
    wkb = table.column(geometry).combine_chunks() if simple else None
    if not simple or not plain_wkb(wkb):
        return pyogrio.raw.read(name, layer=layer, return_fids=True, **chosen)
    fids = table.column(columns[0]).to_numpy()
    field_data = [table.column(field).to_numpy().astype(dtype, copy=False)
                  for field, dtype in zip(fields, meta["dtypes"])]
    return meta, fids, wkb.to_numpy(zero_copy_only=False), field_data


def same_in_arrow(column, dtype, encoding):
    """Whether an Arrow column gives the row reader's values: numbers or text in UTF-8, none of
    them null."""
    if column.null_count:
        return False
    if str(dtype) == "object":
        return str(column.type) in ("string", "large_string") and str(encoding).upper() in ("UTF-8", "UTF8")
    return str(dtype) in SAME_IN_ARROW


def plain_wkb(wkb):
    """Whether every geometry of an Arrow array of WKB (null or not) is little-endian and 2D, by
    its header (the parts of a collection GDAL writes are as the whole)."""
    if not len(wkb):
        return True
    if wkb.offset != 0:
        wkb = wkb.take(np.arange(len(wkb)))
    _, offsets, data = wkb.buffers()
    width = np.int64 if str(wkb.type) == "large_binary" else np.int32
    starts = np.frombuffer(offsets, width)[:len(wkb) + 1].astype(np.int64)
    data = np.frombuffer(data, np.uint8) if data is not None else np.zeros(0, np.uint8)
    size = np.diff(starts)
    at = starts[:-1][size > 0]
    if (size[size > 0] < 5).any():
        return False
    kind = data[at + 1].astype(np.uint32) | data[at + 2].astype(np.uint32) << 8 | \
        data[at + 3].astype(np.uint32) << 16 | data[at + 4].astype(np.uint32) << 24
    return bool((data[at] == 1).all() and np.isin(kind, PLAIN_TYPES).all())


# GDAL's ids are 64-bit; pyogrio reads by ids of 32 bits only.
FID32 = 2**31 - 1


def read_by_ids(path, layer, fids, columns=None):
    """The features with these GDAL ids, as pyogrio.raw.read gives them (of 64 bits: beyond 32, by
    an attribute filter on the layer's id column, its name quoted); returns (meta, ids, wkb, field
    arrays) in the order read."""
    import pyogrio

    from ..gpkg import quoted

    fids = np.asarray(fids, dtype=np.int64)
    if not len(fids):
        return pyogrio.raw.read(path, layer=layer, fids=fids, return_fids=True, columns=columns)
    if np.abs(fids).max() <= FID32:
        rows = read_rows(path, layer, fids=fids, columns=columns)
        # Arrow passes over an id the layer lacks, and gives each once, in the layer's order; the
        # row reader says which is missing.
        if len(rows[1]) == len(fids):
            return rows
        return pyogrio.raw.read(path, layer=layer, fids=fids, return_fids=True, columns=columns)
    id_column = pyogrio.read_info(path, layer=layer).get("fid_column") or "FID"
    where = f"{quoted(id_column)} IN ({', '.join(map(str, np.unique(fids).tolist()))})"
    return read_rows(path, layer, where=where, columns=columns)


def network_numbers(features, field):
    """The network number of each feature: the field's whole numbers, else the feature's index."""
    if field is None:
        return np.arange(len(features.fids), dtype=np.int64)
    return whole_numbers(features.field_data[features.fields.index(field)], features.fids, field, features.path)


def whole_numbers(values, fids, field, path):
    """The field's VALUES as network numbers: whole numbers that fit the run's integers."""
    try:
        numbers = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise CliError(f"the field {field} of {path} holds values that are not numbers") from None
    bad = ~np.isfinite(numbers) | (numbers != np.round(numbers)) | (np.abs(numbers) > 2**31 - 1)
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise CliError(f"the field {field} of {path} must hold whole numbers of at most 2147483647 "
                       f"(feature {int(fids[k])} holds {values[k]})")
    return numbers.astype(np.int64)
