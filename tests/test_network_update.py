"""A re-run after one feature moved updates the last check's network.gpkg in a copy: only the
rows of the tiles whose part changed are written again, the other tiles get no layers task (their
parts are not even read), and the file is, table by table and R-tree entry by entry, the one a
check writing it whole gives; the reviewers' status and note are kept. Checked on a generated
2 x 2 km area on a real LocalCluster, read back with sqlite3 and pyogrio, opened by ogrinfo."""

import re
import shutil
import sqlite3

import pytest

np = pytest.importorskip("numpy")
pyogrio = pytest.importorskip("pyogrio")
pytest.importorskip("rasterio")
pytest.importorskip("distributed")

import gpkg_checks  # noqa: E402
from gis_data import rillward  # noqa: E402

from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
LAYERS = ["tiles", "polylines", "features", "nodes", "findings", "mismatches", "embankments"]
UPDATED = re.compile(r"network\.gpkg updated in place: the rows of (\d+) of (\d+) tiles written again")


def table_rows(path, table, skip=()):
    with sqlite3.connect(path) as db:
        columns = [r[1] for r in db.execute("SELECT * FROM pragma_table_info(?)", (table,)) if r[1] not in skip]
        listed = ", ".join('"' + c.replace('"', '""') + '"' for c in columns)
        return db.execute(f'SELECT {listed} FROM "{table}" ORDER BY 1').fetchall()


def layers_of(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT table_name, column_name FROM gpkg_geometry_columns ORDER BY 1").fetchall()


@pytest.fixture(scope="module")
def rerun(tmp_path_factory):
    """The check, a reviewer's status on a finding, one feature moved inside the north-western
    tile, then the check again in place (DIR/o) and, from a copy without the record of the
    tiles' rows, written whole (DIR/w)."""
    d = tmp_path_factory.mktemp("update")
    rasters, lines = area_data.write_area(str(d / "data"), WEST, NORTH, 2, 2)
    args = ["--dem", *rasters, "--lines", lines, "--snap", "0.5", "--workers", "2"]
    status, _, err = rillward("check", *args, "--out", d / "o")
    assert status == 0, err
    with sqlite3.connect(d / "o" / "network.gpkg") as db:
        for f in ("ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"):  # GDAL's, for its triggers
            db.create_function(f, 1, lambda g: 0)
        db.execute("UPDATE findings SET status = 'accepted', note = 'a culvert' WHERE fid = 1")
    fids, bounds = pyogrio.read_bounds(lines)
    inside = (bounds[0] > WEST + 50) & (bounds[2] < WEST + 950) & (bounds[1] > NORTH - 950) & (bounds[3] < NORTH - 50)
    area_data.move_feature(lines, int(fids[np.flatnonzero(inside)[0]]), 0.4)
    shutil.copytree(d / "o", d / "w")
    (d / "w" / "tiles" / "layers.npz").unlink()
    # A tile the moved feature is not on: were its part read, the check would fail.
    (d / "o" / "tiles" / "514_4651" / "layers.gpkg").write_bytes(b"not a GeoPackage")
    runs = {}
    for name in ("o", "w"):
        status, _, err = rillward("check", *args, "--out", d / name)
        assert status == 0, err
        runs[name] = err
    return d, runs


def test_only_changed_tiles_written_again(rerun):
    _, runs = rerun
    updated = UPDATED.search(runs["o"])
    assert updated and 1 <= int(updated[1]) < int(updated[2]) == 4, runs["o"]
    assert "updated in place" not in runs["w"] and "(4 reused from an earlier check)" not in runs["w"]


def test_updated_file_equals_one_written_whole(rerun):
    d, _ = rerun
    a, b = d / "o" / "network.gpkg", d / "w" / "network.gpkg"
    assert layers_of(a) == layers_of(b)
    for table, _ in layers_of(a):
        # The tiles' seconds are those of each run.
        skip = ("seconds",) if table == "tiles" else ()
        assert table_rows(a, table, skip) == table_rows(b, table, skip), table
        rtree = f"rtree_{table}_geom"
        assert table_rows(a, rtree) == table_rows(b, rtree), rtree
    for table, skip in (("gpkg_contents", ("last_change",)), ("gpkg_ogr_contents", ()),
                        ("layer_styles", ("id", "update_time")), ("gpkg_extensions", ())):
        assert table_rows(a, table, skip) == table_rows(b, table, skip), table
    # The reviewer's status and note, carried over.
    status = pyogrio.raw.read(str(a), layer="findings", columns=["status", "note"])[3]
    assert "accepted" in list(status[0]) and "a culvert" in list(status[1])


@pytest.mark.parametrize("check", ["tables", "ogrinfo"])
def test_updated_file_opens(rerun, check):
    gpkg_checks.CHECKS[check](rerun[0] / "o" / "network.gpkg", LAYERS)


def test_an_edited_attribute_is_written_again(tmp_path):
    """A feature whose attribute alone changed (its line as it was) gets its new value in the
    features layer on a re-run; only its tile's rows are written again."""
    rasters, lines = area_data.write_area(str(tmp_path / "data"), WEST, NORTH, 2, 1)
    args = ["--dem", *rasters, "--lines", lines, "--snap", "0.5", "--workers", "2", "--out", tmp_path / "o"]
    status, _, err = rillward("check", *args)
    assert status == 0, err
    fids, bounds = pyogrio.read_bounds(lines)
    west = int(fids[np.flatnonzero(bounds[2] < WEST + 900)[0]])
    with sqlite3.connect(lines) as db:
        for f in ("ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"):  # GDAL's, for its triggers
            db.create_function(f, 1, lambda g: 0)
        db.execute("UPDATE drains SET network = 4242 WHERE fid = ?", (west,))
    status, _, err = rillward("check", *args)
    assert status == 0, err
    assert UPDATED.search(err).groups() == ("1", "2")
    meta, _, _, data = pyogrio.raw.read(tmp_path / "o" / "network.gpkg", layer="features", read_geometry=False,
                                        columns=["source_fid", "network"])
    assert data[1][data[0] == west].tolist() == [4242]
