"""The line features as prepare reads them (through Arrow where it gives the same) against pyogrio's
row reader: ids, WKB byte for byte, field arrays and their types, for 2D, Z, M and ZM geometries,
odd WKB and fields Arrow would give otherwise; and features.gpkg, which holds them as read."""

import os
import struct

import numpy as np
import pyogrio
import pytest
import shapely

from gis_data import rillward, write_raster
from rillward_cli.tile.line_features import read_rows

WEST, NORTH = 500000.0, 4100000.0
LINES = np.array([shapely.LineString([(WEST + 10, NORTH - 10), (WEST + 200, NORTH - 300)]),
                  shapely.LineString([(WEST + 200, NORTH - 300), (WEST + 600, NORTH - 700), (WEST + 900, NORTH - 650)])])


def with_dims(geoms, z, m):
    """ISO WKB of the lines with a Z and/or an M ordinate."""
    out = []
    for g in geoms:
        xy = shapely.get_coordinates(g)
        extra = [c for c, on in ((np.linspace(300, 290, len(xy)), z), (np.arange(len(xy), dtype=float), m)) if on]
        kind = 2 + (1000 if z else 0) + (2000 if m else 0)
        coords = np.column_stack([xy] + extra)
        out.append(struct.pack("<BII", 1, kind, len(xy)) + coords.astype("<f8").tobytes())
    return np.array(out, dtype=object)


def big_endian(geoms):
    return np.array([shapely.to_wkb(g, byte_order=0) for g in geoms], dtype=object)


N = len(LINES)
FIELDS = {
    "numbers": ([np.array([3, 4], np.int32), np.array([1.5, -2.25]), np.array([2**40, 7], np.int64)],
                ["network", "length", "big"]),
    "text": ([np.array(["Rill 1", "Bäche"], dtype=object), np.array([1, 2], np.int32)], ["name", "n"]),
    "nulls": ([np.array([1.0, np.nan]), np.array(["a", None], dtype=object)], ["maybe", "label"]),
    "dates": ([np.array(["2024-05-01", "2025-01-31"], dtype="datetime64[D]")], ["surveyed"]),
    "none": ([], []),
}
GEOMETRIES = {
    "2D": (shapely.to_wkb(LINES), "LineString"),
    "multi": (shapely.to_wkb(np.array([shapely.MultiLineString(list(LINES)), shapely.MultiLineString([LINES[0]])])),
              "MultiLineString"),
    "Z": (with_dims(LINES, True, False), "LineString Z"),
    # pyogrio declares no layer of M: a layer of any geometry holds them
    "M": (with_dims(LINES, False, True), "Unknown"),
    "ZM": (with_dims(LINES, True, True), "Unknown"),
    "big-endian": (big_endian(LINES), "LineString"),
    "a null": (np.array([shapely.to_wkb(LINES[0]), None], dtype=object), "LineString"),
}


def write(path, driver, wkb, kind, fields):
    data, names = fields
    pyogrio.raw.write(path, wkb, data, names, driver=driver, geometry_type=kind, crs="EPSG:32613",
                      promote_to_multi=False)


def same_rows(path):
    meta, fids, wkb, data = read_rows(path, None)
    want_meta, want_fids, want_wkb, want_data = pyogrio.raw.read(path, return_fids=True)
    assert [str(f) for f in meta["fields"]] == [str(f) for f in want_meta["fields"]]
    assert (meta["crs"], meta.get("geometry_type")) == (want_meta["crs"], want_meta.get("geometry_type"))
    assert fids.dtype == want_fids.dtype and np.array_equal(fids, want_fids)
    assert list(wkb) == list(want_wkb)
    for got, want in zip(data, want_data, strict=True):
        assert got.dtype == want.dtype
        assert list(got.astype(object)) == list(want.astype(object)) or np.array_equal(got, want, equal_nan=True)


@pytest.mark.parametrize("geometry", list(GEOMETRIES))
@pytest.mark.parametrize("fields", list(FIELDS))
def test_rows_as_the_row_reader_gives_them_geopackage(tmp_path, geometry, fields):
    wkb, kind = GEOMETRIES[geometry]
    path = str(tmp_path / "lines.gpkg")
    write(path, "GPKG", wkb, kind, FIELDS[fields])
    same_rows(path)


@pytest.mark.parametrize("driver, name", [("ESRI Shapefile", "lines.shp"), ("GeoJSON", "lines.geojson")])
@pytest.mark.parametrize("geometry", ["2D", "Z", "a null"])
def test_rows_as_the_row_reader_gives_them_other_formats(tmp_path, driver, name, geometry):
    wkb, kind = GEOMETRIES[geometry]
    path = str(tmp_path / name)
    write(path, driver, wkb, kind, FIELDS["text"])
    same_rows(path)


@pytest.mark.parametrize("geometry", ["2D", "Z", "M", "ZM"])
def test_features_gpkg_holds_the_features_as_read(tmp_path, geometry):
    wkb, kind = GEOMETRIES[geometry]
    lines = str(tmp_path / "lines.gpkg")
    write(lines, "GPKG", wkb, kind, FIELDS["numbers"])
    dem = str(tmp_path / "dem.tif")
    write_raster(dem, WEST, NORTH, lambda east, south: 300.0 - 0.01 * south, crs="EPSG:32613")
    code, _, err = rillward("prepare", "--dem", dem, "--lines", lines, "--out", tmp_path / "tile")
    assert code == 0, err
    meta, fids, got_wkb, data = pyogrio.raw.read(os.path.join(tmp_path, "tile", "features.gpkg"))
    want_meta, want_fids, want_wkb, want_data = pyogrio.raw.read(lines, return_fids=True)
    assert meta["geometry_type"] == want_meta["geometry_type"]
    assert list(got_wkb) == list(want_wkb)
    assert np.array_equal(data[0], want_fids)
    for got, want in zip(data[1:], want_data, strict=True):
        assert got.dtype == want.dtype and np.array_equal(got, want)


def test_features_by_id_are_the_row_readers_and_a_missing_id_is_refused(tmp_path):
    from pyogrio.errors import FeatureError

    from rillward_cli.tile.line_features import read_by_ids

    path = str(tmp_path / "lines.gpkg")
    many = np.array([shapely.LineString([(WEST + k, NORTH - 10), (WEST + k + 5, NORTH - 20)]) for k in range(50)])
    pyogrio.raw.write(path, shapely.to_wkb(many), [np.arange(50, dtype=np.int32)], ["network"], driver="GPKG",
                      geometry_type="LineString", crs="EPSG:32613")
    fids = np.array([40, 3, 17, 1, 50])  # not in the layer's order
    meta, got, wkb, data = read_by_ids(path, None, fids, ["network"])
    _, want, want_wkb, want_data = pyogrio.raw.read(path, fids=fids, return_fids=True, columns=["network"])
    mine, theirs = np.argsort(got), np.argsort(want)
    assert np.array_equal(got[mine], want[theirs]) and list(wkb[mine]) == list(want_wkb[theirs])
    assert data[0].dtype == want_data[0].dtype and np.array_equal(data[0][mine], want_data[0][theirs])
    with pytest.raises(FeatureError):
        read_by_ids(path, None, np.array([3, 99]), [])
