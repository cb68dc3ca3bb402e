"""The plan of an area check from one pass over the lines' rows: the content hashes and boxes it
works out a block at a time are those of the straightforward reading (each byte weighed alone,
GDAL's own envelopes), and the plan (tiles, their features and hashes, rasters, edge rules) is the
one the separate readings give, with no feature read a second time."""

import warnings

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pyogrio = pytest.importorskip("pyogrio")
pytest.importorskip("rasterio")
pytest.importorskip("pyarrow")

from rillward_cli.area.planning import plan as area_plan  # noqa: E402
from rillward_cli.area.planning import row_hashes  # noqa: E402
from rillward_cli.area.planning.line_rows import read_line_rows  # noqa: E402
from rillward_cli.area.planning.wkb_boxes import wkb_boxes  # noqa: E402
from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0


@pytest.mark.parametrize("lengths", [
    [0, 1, 7, 8, 255, 256, 257, 0],      # empty rows, one chunk, its edge, two chunks
    [300, 5, 4000, 17, 0],               # a few places per row, grouped
    [256 * 40 + 3, 2, 256 * 17],         # more places than are grouped: weighed one by one
    [3] * 50,                            # short text, as a field's values
    [],
])
def test_row_hashes_are_the_bytes_weighed_one_by_one(lengths):
    rng = np.random.default_rng(len(lengths))
    offsets = 5 + np.r_[0, np.cumsum(np.asarray(lengths, np.int64))]
    data = rng.integers(0, 256, int(offsets[-1]) + 9).astype(np.uint8)
    valid = rng.random(len(lengths)) > 0.2
    got = row_hashes.rows_hashes(offsets, data, valid)
    want = np.column_stack([row_hashes.bytes_hashes(offsets, data, valid, s) for s in row_hashes.SEEDS]) \
        if lengths else np.zeros((0, 2), np.uint64)
    assert got.dtype == np.uint64 and np.array_equal(got, want)


GEOMETRIES = [
    "LINESTRING (0.5 0.25, 1 2)", "LINESTRING Z (0 0 1, 1 -2 3, 7 1 0)", "LINESTRING M (1 2 3, 4 5 6)",
    "LINESTRING ZM (1 2 3 4, -4 5 6 7)", "MULTILINESTRING ((0 0, 1 1), (2 2, 3 -3))", "LINESTRING EMPTY",
    None, "POINT (3 4)", "GEOMETRYCOLLECTION (POINT (9 9), LINESTRING (0 0, 1 1))", "MULTILINESTRING EMPTY",
    "LINESTRING (5 5, 5 5)",
]


@pytest.mark.parametrize("driver, suffix", [("GPKG", "gpkg"), ("ESRI Shapefile", "shp")])
def test_boxes_are_gdals_envelopes(tmp_path, driver, suffix):
    shapefile = driver != "GPKG"
    geoms = [None if g is None else shapely.from_wkt(g) for g in GEOMETRIES]
    if shapefile:  # lines only, and no M
        geoms = [g for g in geoms if g is None or (g.geom_type.endswith("LineString") and "M" not in g.wkt[:14])]
    path = str(tmp_path / f"l.{suffix}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pyogrio.raw.write(path, shapely.to_wkb(np.array(geoms, dtype=object), flavor="iso"), [], [],
                          geometry_type="MultiLineString" if shapefile else "Unknown", crs="EPSG:32617",
                          driver=driver)
        _, want = pyogrio.read_bounds(path)
        with pyogrio.raw.open_arrow(path, use_pyarrow=True, columns=[]) as (_, reader):
            got = np.concatenate([wkb_boxes(b.column(0)) for b in reader])
    assert np.array_equal(got, want.T, equal_nan=True)


def weighed_one_by_one(rows):
    """The hashes of rows of bytes or text, each byte weighed alone (row_hashes.bytes_hashes)."""
    import pyarrow as pa

    column = pa.array(list(rows), pa.binary() if isinstance(rows[0], bytes) else pa.string())
    offsets, data = row_hashes.arrow_bytes(column)
    valid = ~column.is_null().to_numpy(zero_copy_only=False)
    return np.column_stack([row_hashes.bytes_hashes(offsets, data, valid, s) for s in row_hashes.SEEDS])


def test_the_plan_from_one_pass_over_the_rows(tmp_path, monkeypatch):
    """Two tiles of generated lines with a network field, a long line across squares (planned by its
    segments), an empty geometry and one far from every raster: the one pass gives the plan of the
    separate readings (GDAL's envelopes, each row's bytes hashed alone, the long lines read by id)."""
    # Its box ends on grid lines: it touches six squares.
    long = shapely.LineString([(WEST + 10.5, NORTH - 20.25), (WEST + 2000.0, NORTH), (WEST + 1500.0, NORTH - 980.0)])
    far = shapely.LineString([(WEST + 100.0, NORTH - 100.0), (WEST + 90_000.0, NORTH - 100.0)])
    rasters, lines = area_data.write_area(str(tmp_path / "data"), WEST, NORTH, 2, 1,
                                          extra=[long, far, shapely.LineString()])
    layer = pyogrio.list_layers(lines)[0][0]
    field = pyogrio.read_info(lines, layer=layer)["fields"][0]
    read = area_plan.read_rasters(rasters)

    # The separate readings: boxes, then every row's bytes, then the long lines by their ids.
    fids, bounds = area_plan.read_line_bounds(lines, layer)
    meta, hash_fids, wkb, values = pyogrio.raw.read(lines, layer=layer, columns=[field], return_fids=True)
    assert np.array_equal(hash_fids, fids)
    want_hashes = row_hashes.mix(weighed_one_by_one(wkb) ^ row_hashes.mix(weighed_one_by_one(values[0].astype(str))))
    want_pieces = area_plan.line_pieces(lines, layer, fids, bounds, read)
    want = area_plan.plan_tiles(fids, bounds, read, 0.5, want_pieces, want_hashes)

    # The one pass: nothing is read by id.
    monkeypatch.setattr(area_plan, "feature_geometries", lambda *a: pytest.fail("a feature was read again"))
    rows = read_line_rows(lines, layer, field)
    assert np.array_equal(rows.fids, fids) and np.array_equal(rows.bounds, bounds, equal_nan=True)
    assert len(rows.long_rows) == 2 and np.array_equal(rows.hashes, want_hashes)
    pieces = area_plan.line_pieces(lines, layer, rows.fids, rows.bounds, read, rows.long_wkb)
    assert len(pieces.segments) and pieces.far.keys() == want_pieces.far.keys() and len(pieces.no_line) == 1
    got = area_plan.plan_tiles(rows.fids, rows.bounds, read, 0.5, pieces, rows.hashes)
    assert [t.name for t in got] == [t.name for t in want] and {"513_4652", "514_4652"} <= {t.name for t in got}
    for g, w in zip(got, want):
        assert np.array_equal(g.rows, w.rows) and np.array_equal(g.fids, w.fids) and g.rasters == w.rasters
        assert g.hashes.dtype == np.uint64 and np.array_equal(g.hashes, w.hashes)
    # The edge rules: the western square owns the edge between them; both lie on the area's edge elsewhere.
    rules = area_plan.edge_rules(rows.bounds, got, pieces)
    assert rules == area_plan.edge_rules(bounds, want, want_pieces)
    assert rules["513_4652"] == ((True, True, True, True), (True, True, True, False))
    assert rules["514_4652"] == ((True, True, False, True), (True, True, False, True))


@pytest.mark.parametrize("hashed", [True, False])
def test_a_tiles_features_as_planned_reach_its_task_through_its_folder(tmp_path, hashed):
    """The caller writes what a tile's task reads into the tile's folder and holds only the path:
    the task gets the same ids, rows and hashes, so the tile's key as planned is the same."""
    from rillward_cli.area.tasks.task import planned_key
    from rillward_cli.area.tasks.tiles import with_planned, write_planned

    rng = np.random.default_rng(3)
    fids, rows = np.array([7, 2**40, 3], np.int64), np.array([0, 5, 2**31 + 9], np.int64)
    hashes = rng.integers(0, 2**63, (3, 2)).astype(np.uint64) if hashed else None
    spec = {"dems": [], "raster_files": [], "options": {}, "lines": "drains.gpkg", "west": 513000.0,
            "north": 4652000.0}
    path = write_planned(str(tmp_path / "513_4652"), fids, rows, hashes)
    got = with_planned(dict(spec, planned=path))
    assert got["fids"].dtype == got["rows"].dtype == np.int64
    assert np.array_equal(got["fids"], fids) and np.array_equal(got["rows"], rows)
    assert (got["hashes"] is None) == (not hashed)
    assert planned_key(got) == planned_key(dict(spec, fids=fids, rows=rows, hashes=hashes))
