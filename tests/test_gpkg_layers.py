"""The layer writer (whole columns through Arrow) against GDAL's own row writer: the same tables,
column types, values and NULLs, the same R-tree, for every kind of field an input carries over."""

import sqlite3

import numpy as np
import pyogrio
import pytest
import shapely

from rillward_cli.gpkg import linestring_wkb, point_wkb, read_columns, write_layer

N = 7
FIELDS = {
    "count": (np.arange(N, dtype=np.int32), None),
    "fid_of": (np.arange(N, dtype=np.int64) * 10**10, np.arange(N) % 3 == 0),
    "value": (np.array([0.5, np.nan, -1e300, 2.0, 3.0, np.inf, 7.0]), np.arange(N) == 4),
    "message": (np.array(["flip", None, "", "é ü", "x" * 300, "a'b\"c", "end"], dtype=object), None),
    "nothing": (np.array([None] * N, dtype=object), None),
    "seen": (np.array(["2024-01-02T03:04:05.006"] * N, dtype="datetime64[ms]"), None),
    "small": (np.arange(N, dtype=np.int16), None),
    "ratio": (np.linspace(0, 1, N).astype(np.float32), None),
}
GEOMETRIES = {
    "LineString": shapely.linestrings(np.arange(2 * N * 2, dtype=float).reshape(-1, 2) * 7.5 + 500000,
                                      indices=np.repeat(np.arange(N), 2)),
    "Point": shapely.points(np.arange(N, dtype=float) * 100 + 500000, np.arange(N, dtype=float) * 50 + 4600000),
    "MultiLineString": np.array([None, shapely.MultiLineString([[(0, 0), (1, 1)], [(2, 2), (3, 1)]]),
                                 shapely.from_wkt("MULTILINESTRING EMPTY"),
                                 *[shapely.MultiLineString([[(k, 0), (k, 5)]]) for k in range(N - 3)]], dtype=object),
}


def gdal_row_writer(path, layer, geometries, geometry_type, fields, masks):
    names = list(fields)
    pyogrio.raw.write(path, shapely.to_wkb(geometries), [fields[n] for n in names], names,
                      field_mask=[masks.get(n) for n in names], layer=layer, driver="GPKG",
                      geometry_type=geometry_type, crs="EPSG:32615", promote_to_multi=False,
                      layer_options={"SPATIAL_INDEX": "YES"}, dataset_options={"VERSION": "1.2"})


def dump(path, layer):
    db = sqlite3.connect(path)
    try:
        tables = sorted(db.execute("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"))
        meta = [sorted(db.execute(q).fetchall()) for q in (
            "SELECT * FROM gpkg_geometry_columns", "SELECT * FROM gpkg_extensions",
            "SELECT table_name, data_type, identifier, min_x, min_y, max_x, max_y, srs_id FROM gpkg_contents",
            "SELECT * FROM gpkg_ogr_contents", f'SELECT * FROM "{layer}" ORDER BY fid',
            f'SELECT * FROM "rtree_{layer}_geom" ORDER BY id')]
        assert db.execute(f"SELECT rtreecheck('rtree_{layer}_geom')").fetchone()[0] == "ok"
        return tables, meta
    finally:
        db.close()


@pytest.mark.parametrize("geometry_type", sorted(GEOMETRIES))
def test_layer_is_gdals_own(tmp_path, geometry_type):
    geoms = GEOMETRIES[geometry_type]
    fields = {n: v for n, (v, _) in FIELDS.items()}
    masks = {n: m for n, (_, m) in FIELDS.items() if m is not None}
    theirs, ours = str(tmp_path / "theirs.gpkg"), str(tmp_path / "ours.gpkg")
    gdal_row_writer(theirs, "lines", geoms, geometry_type, fields, masks)
    write_layer(ours, "lines", geoms, geometry_type, fields, "EPSG:32615", masks, first=True)
    assert dump(ours, "lines") == dump(theirs, "lines")
    read = [pyogrio.raw.read(p, layer="lines") for p in (ours, theirs)]
    assert read[0][0]["fields"].tolist() == read[1][0]["fields"].tolist()
    assert read[0][0]["dtypes"].tolist() == read[1][0]["dtypes"].tolist()


def test_empty_layer_is_gdals_own(tmp_path):
    fields = {n: v[:0] for n, (v, _) in FIELDS.items()}
    theirs, ours = str(tmp_path / "theirs.gpkg"), str(tmp_path / "ours.gpkg")
    gdal_row_writer(theirs, "lines", np.array([], dtype=object), "Point", fields, {})
    write_layer(ours, "lines", np.array([]), "Point", fields, "EPSG:32615", first=True)
    assert dump(ours, "lines") == dump(theirs, "lines")


@pytest.mark.parametrize("counts", [[2], [2, 5, 3], [7] * 40, []])
def test_wkb_from_coordinates(counts):
    """Lines and points made straight from their coordinates: the bytes GEOS writes for them."""
    rng = np.random.default_rng(len(counts))
    xy = rng.random((sum(counts), 2)) * 1e6 + [308000.0, 4408000.0]
    first = np.r_[0, np.cumsum(counts)[:-1]].astype(np.int64) if counts else np.zeros(0, np.int64)
    lines = shapely.linestrings(xy, indices=np.repeat(np.arange(len(counts)), counts)) if counts else []
    assert linestring_wkb(xy, first).to_pylist() == list(shapely.to_wkb(lines))
    points = np.vstack([xy, [[np.nan, np.nan]]])
    assert point_wkb(points).to_pylist() == list(shapely.to_wkb(shapely.points(points)))


def same_values(a, b):
    if a.dtype == object:
        return a.tolist() == b.tolist()
    if a.dtype.kind in "mM":
        return np.array_equal(a.view(np.int64), b.view(np.int64))
    return np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


@pytest.mark.parametrize("geometry_type", sorted(GEOMETRIES))
def test_read_columns_is_the_row_readers(tmp_path, geometry_type):
    """A layer read through Arrow gives what pyogrio's row reader gives: the same dtypes, values and
    NULLs (integers and booleans with NULLs as float64 NaN, strings None, dates NaT), the same WKB."""
    fields = {n: v for n, (v, _) in FIELDS.items()}
    masks = {n: m for n, (_, m) in FIELDS.items() if m is not None}
    fields["flag"], masks["flag"] = np.arange(N) % 2 == 0, np.arange(N) == 1
    fields["day"] = np.array(["2024-01-02", "NaT", "1999-12-31", "NaT", "2000-02-29", "2024-01-02", "NaT"],
                             dtype="datetime64[D]")
    fields["numbered"], masks["numbered"] = np.arange(N, dtype=np.int32), np.arange(N) >= 5
    path = str(tmp_path / "layer.gpkg")
    gdal_row_writer(path, "lines", GEOMETRIES[geometry_type], geometry_type, fields, masks)
    rows, columns = pyogrio.raw.read(path, layer="lines"), read_columns(path, layer="lines")
    assert columns[0]["fields"].tolist() == rows[0]["fields"].tolist()
    assert columns[2].tolist() == rows[2].tolist()
    for name, a, b in zip(rows[0]["fields"], rows[3], columns[3]):
        assert (a.dtype, name) == (b.dtype, name) and same_values(a, b), name


def apart_layers(fields, masks):
    """Layers as the report writes them (gpkg_apart.Layer): one apart with its packed R-tree, one
    here with its packed R-tree, one here with ids of its own, one that GDAL indexes."""
    from rillward_cli.gpkg import layer_table
    from rillward_cli.output.gpkg_apart import Layer
    from rillward_cli.output.report_layers import line_boxes, point_boxes

    xy = shapely.get_coordinates(GEOMETRIES["LineString"])
    lines = (np.arange(1, N + 1), line_boxes(xy, np.arange(0, 2 * N, 2)))
    points = GEOMETRIES["Point"]
    at = shapely.get_coordinates(points)
    ids = np.arange(N) * 7 + 3
    return [
        Layer("lines", lambda: (layer_table(GEOMETRIES["LineString"], fields, masks), lines), "LineString", False,
              False, True),
        Layer("points", lambda: (layer_table(points, fields, masks), (np.arange(1, N + 1), point_boxes(at))), "Point",
              True, False, False),
        Layer("numbered", lambda: (layer_table(points, fields, masks, ids), (ids, point_boxes(at))), "Point", True,
              True, True),
        Layer("indexed", lambda: (layer_table(points[:2], {"count": fields["count"][:2]}), None), "Point", True, False,
              False)]


def test_layers_written_apart_are_gdals_own(tmp_path):
    """Layers written at once (apart in processes of their own, moved in with their R-trees) make
    the file GDAL makes writing them one after another, with its own R-trees; no scratch file is
    left."""
    from rillward_cli.gpkg import write_table
    from rillward_cli.output.gpkg_apart import write_layers

    fields = {n: v for n, (v, _) in FIELDS.items()}
    masks = {n: m for n, (_, m) in FIELDS.items() if m is not None}
    theirs, ours = str(tmp_path / "theirs.gpkg"), str(tmp_path / "ours.gpkg")
    layers = apart_layers(fields, masks)
    for k, layer in enumerate(layers):
        write_table(theirs, layer.name, layer.rows()[0], layer.geometry_type, "EPSG:32615", first=k == 0, index=True,
                    fids=layer.fids)
    write_layers(ours, layers, "EPSG:32615", "indexed")
    for layer in layers:
        assert dump(ours, layer.name) == dump(theirs, layer.name), layer.name
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ours.gpkg", "theirs.gpkg"]


def test_a_layer_that_fails_apart_leaves_no_scratch_file(tmp_path, monkeypatch):
    from rillward_cli.errors import CliError
    from rillward_cli.output import gpkg_apart

    def full(path, layer, *rest):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(gpkg_apart, "write_apart", full)  # the forked writers inherit it
    fields = {n: v for n, (v, _) in FIELDS.items()}
    with pytest.raises(CliError, match="writing the (lines|numbered) layer failed: No space left on device"):
        gpkg_apart.write_layers(str(tmp_path / "ours.gpkg"), apart_layers(fields, {}), "EPSG:32615", "indexed")
    assert [p.name for p in tmp_path.iterdir()] == ["ours.gpkg"]
