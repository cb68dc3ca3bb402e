"""The review loop on a generated 1 km tile, checked by the command on a real LocalCluster: the
corrected copy of the user's layer (GeoPackage, GeoJSON, Shapefile: its ids, fields and types,
reversed where a flip is sure), the findings' status and note carried from one check to the next
(accepted once, none open again; N lines fixed, N findings fixed), --accept places, and a
network.gpkg edited beyond its review kept beside the new one and named."""

import os
import shutil
import sqlite3

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("rasterio")
pyogrio = pytest.importorskip("pyogrio")
pytest.importorskip("distributed")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward  # noqa: E402

from rillward_cli.output import corrected_copy, review_status  # noqa: E402
from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0


def write_source(path, geoms, fids):
    """The user's layer: ids with gaps, a text with NULLs, an integer with NULLs, a real."""
    n = len(geoms)
    name = np.array([None if k % 4 == 0 else f"drain {k}" for k in range(n)], dtype=object)
    width = np.arange(n, dtype=np.int32) % 7
    if os.path.exists(path):
        os.remove(path)
    pyogrio.raw.write(str(path), shapely.to_wkb(geoms), [fids, name, width, np.arange(n) * 0.5],
                      ["fid", "name", "width", "depth"], field_mask=[None, None, np.arange(n) % 5 == 0, None],
                      layer="drains", driver="GPKG", geometry_type="LineString", crs="EPSG:32617",
                      layer_options={"FID": "fid"})


def edit(path, *sql):
    """Edits as a user's GIS makes them: the GeoPackage's triggers need GDAL's functions, which a
    plain SQLite lacks (these edits touch no geometry)."""
    con = sqlite3.connect(path)
    for f in ("ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"):
        con.create_function(f, 1, lambda g: 0)
    for s in sql:
        con.execute(s)
    con.commit()
    con.close()


def findings_of(path):
    f, g, _ = read_layer(path, "findings")
    return f, shapely.get_coordinates(g)


@pytest.fixture(scope="module")
def tile(tmp_path_factory):
    d = tmp_path_factory.mktemp("review")
    rasters, lines = area_data.write_area(str(d / "data"), WEST, NORTH, 1, 1)
    _, _, wkb, _ = pyogrio.raw.read(lines, layer="drains")
    geoms = shapely.from_wkb(wkb)
    fids = 10 + 3 * np.arange(len(geoms), dtype=np.int64)
    source = d / "data" / "drains_ids.gpkg"
    write_source(source, geoms, fids)
    return d, rasters, str(source), geoms, fids


def check(tile, out, *more):
    d, rasters, source, _, _ = tile
    return rillward("check", "--dem", *rasters, "--lines", source, "--out", d / out, "--snap", "0.5", "--workers",
                    "1", *more)


def test_corrected_copy_and_ids(tile):
    d, _, source, geoms, fids = tile
    status, _, err = check(tile, "c", "--corrected", d / "fixed.gpkg")
    assert status == 0, err
    assert "wrote the corrected copy" in err and "reversed" in err
    net = d / "c" / "network.gpkg"
    # The features layer keeps the source's ids.
    with sqlite3.connect(net) as con:
        assert sorted(r[0] for r in con.execute("SELECT fid FROM features")) == fids.tolist()
        assert con.execute("SELECT count(*) FROM features WHERE fid != source_fid").fetchone()[0] == 0
    found, _ = findings_of(net)
    flips = set(found["source_fid"][found["kind"] == "flip"].tolist())
    assert flips and set(found["status"]) == {"open"}
    meta, got_fids, wkb, data = pyogrio.raw.read(str(d / "fixed.gpkg"), layer="drains", return_fids=True)
    src_meta = pyogrio.read_info(source, layer="drains")
    assert list(meta["fields"]) == ["name", "width", "depth", "rw_status", "rw_findings"]
    assert list(pyogrio.read_info(str(d / "fixed.gpkg"), layer="drains")["dtypes"][:3]) == list(src_meta["dtypes"])
    assert got_fids.tolist() == fids.tolist()
    fields = dict(zip(meta["fields"], data))
    reversed_ = np.isin(got_fids, list(flips))
    assert (fields["rw_status"] == "reversed").tolist() == reversed_.tolist()
    out = shapely.from_wkb(wkb)
    assert shapely.equals_exact(out[reversed_], shapely.reverse(geoms[reversed_]), 0).all()
    assert shapely.equals_exact(out[~reversed_], geoms[~reversed_], 0).all()
    assert set(fields["rw_status"].tolist()) <= {"reversed", "kept", "check", "undecided"}
    assert all("flip" in f for f in fields["rw_findings"][reversed_])
    # NULLs stay NULL, the integer an integer.
    _, _, _, src = pyogrio.raw.read(source, layer="drains")
    assert np.array_equal(np.isnan(fields["width"]), np.isnan(src[1]))
    assert fields["name"].tolist() == src[0].tolist()


@pytest.mark.parametrize("name, ids_kept", [("fixed.geojson", True), ("fixed.shp", False)])
def test_corrected_copy_drivers(tile, tmp_path, name, ids_kept):
    """The other drivers, from the first check's verdict: GeoJSON keeps the ids; a Shapefile
    numbers its features from 0 and is refused for a layer with other ids, written for one of its
    own kind."""
    d, _, source, geoms, fids = tile
    net = d / "c" / "network.gpkg"
    if not net.exists():
        pytest.skip("the first check did not run")
    features, _, _ = read_layer(net, "features")
    found, _ = findings_of(net)
    against = np.where(np.isnan(features["against_flow"].astype(float)), -1, features["against_flow"])
    path = str(tmp_path / name)
    if ids_kept:
        corrected_copy.write_corrected(path, source, "drains", features["source_fid"], against, found,
                                       found["status"])
        _, got, _, _ = pyogrio.raw.read(path, return_fids=True)
        assert got.tolist() == fids.tolist()
        return
    with pytest.raises(Exception, match="a Shapefile numbers its features 0, 1, 2"):
        corrected_copy.write_corrected(path, source, "drains", features["source_fid"], against, found,
                                       found["status"])
    shp = str(tmp_path / "drains.shp")
    pyogrio.raw.write(shp, shapely.to_wkb(geoms), [], [], driver="ESRI Shapefile", geometry_type="LineString",
                      crs="EPSG:32617")
    rank = np.searchsorted(fids, features["source_fid"])
    counts = corrected_copy.write_corrected(path, shp, None, rank, against, dict(found, source_fid=np.searchsorted(
        fids, found["source_fid"])), found["status"])
    meta, got, wkb, data = pyogrio.raw.read(path, return_fids=True)
    status = dict(zip(meta["fields"], data))["rw_status"]
    assert got.tolist() == list(range(len(geoms))) and counts["reversed"] == int((status == "reversed").sum()) > 0
    assert not os.path.exists(str(tmp_path / "fixed.part.shp"))


def test_review_carried_over(tile):
    d, _, source, geoms, fids = tile
    out = d / "loop"
    assert check(tile, "loop")[0] == 0
    net = str(out / "network.gpkg")
    found, _ = findings_of(net)
    assert len(found["kind"]) and set(found["status"]) == {"open"}
    # Every finding accepted once, one noted: a re-run with nothing changed leaves them so.
    edit(net, "UPDATE findings SET status = 'accepted'", "UPDATE findings SET note = 'culvert' WHERE fid = 1")
    status, _, err = check(tile, "loop")
    assert status == 0 and "nothing changed since the last complete check" in err, err
    status, _, err = check(tile, "loop", "--force")
    assert status == 0, err
    assert f"review carried over from the last check: {len(found['kind'])} accepted" in err
    again, _ = findings_of(net)
    assert set(again["status"]) == {"accepted"} and (again["note"] == "culvert").sum() == 1
    # Three flipped lines fixed in the user's layer: exactly their flips are fixed.
    flipped = again["source_fid"][again["kind"] == "flip"]
    fixed = np.sort(flipped[:3])
    at = np.isin(fids, fixed)
    turned = geoms.copy()
    turned[at] = shapely.reverse(geoms[at])
    write_source(source + ".new.gpkg", turned, fids)
    os.replace(source + ".new.gpkg", source)
    try:
        status, _, err = check(tile, "loop")
        assert status == 0, err
        after, _ = findings_of(net)
        gone = after["status"] == "fixed"
        assert sorted(after["source_fid"][gone].tolist()) == fixed.tolist()
        assert set(after["kind"][gone]) == {"flip"} and (after["status"] == "open").sum() == 0
        # A column added and a value changed beyond the review: the edited file is kept and named.
        edit(net, "ALTER TABLE features ADD COLUMN checked_by TEXT", "UPDATE features SET checked_by = 'me'")
        status, _, err = check(tile, "loop")
        assert status == 0, err
        assert "was edited after its check wrote it (its tables and columns, features): kept it as" in err
        kept = [n for n in os.listdir(out) if n.startswith("network.edited-")]
        assert len(kept) == 1 and kept[0] in err
        with sqlite3.connect(out / kept[0]) as con:
            assert con.execute("SELECT count(*) FROM features WHERE checked_by = 'me'").fetchone()[0] == len(fids)
        assert set(findings_of(net)[0]["status"]) == {"accepted", "fixed"}
        # --force on a file as written replaces it without a backup.
        status, _, err = check(tile, "loop", "--force")
        assert status == 0 and "was edited" not in err, err
    finally:
        write_source(source, geoms, fids)


def test_accept_places(tile):
    d, _, _, _, _ = tile
    places = str(d / "culverts.gpkg")
    west_half = shapely.box(WEST - 10, NORTH - 1010, WEST + 500, NORTH + 10)
    pyogrio.raw.write(places, shapely.to_wkb(np.array([west_half])), [], [], driver="GPKG", geometry_type="Polygon",
                      crs="EPSG:32617", layer="places")
    status, _, err = check(tile, "accepted", "--accept", places)
    assert status == 0, err
    found, xy = findings_of(d / "accepted" / "network.gpkg")
    inside = shapely.dwithin(west_half, shapely.points(xy), review_status.NEAR)
    assert inside.any() and (~inside).any()
    assert (found["status"] == np.where(inside, "accepted", "open")).all()


@pytest.mark.parametrize("dx, kind, fid, carried", [
    (0.0, "flip", 7, True), (4.9, "flip", 7, True), (5.1, "flip", 7, False), (0.0, "sink", 7, False),
    (0.0, "flip", 8, False)])
def test_same_finding(dx, kind, fid, carried):
    """Same kind, same source feature, within 5 m; the nearest of two old ones is the one."""
    new = {"x": np.array([100.0 + dx]), "y": np.array([50.0]), "kind": np.array([kind], dtype=object),
           "source_fid": np.array([fid])}
    old = {"x": np.array([100.0, 103.0 + 2 * dx + 3]), "y": np.array([50.0, 50.0]),
           "status": np.array(["false alarm", "accepted"], dtype=object), "note": np.array(["a", "b"], dtype=object),
           "columns": {"kind": np.array(["flip", "flip"], dtype=object), "source_fid": np.array([7, 7])}}
    status, note, gone = review_status.carried(new, old)
    assert (status[0] == "false alarm") == carried and (note[0] == "a") == carried
    assert gone.tolist() == ([1] if carried else [0, 1])


QGIS_EDITS = """
import sys
from qgis.core import QgsApplication, QgsVectorLayer
app = QgsApplication([], False)
app.initQgis()
path, what = sys.argv[1], sys.argv[2]
if what == "review":
    layer = QgsVectorLayer(path + "|layername=findings", "findings", "ogr")
    layer.startEditing()
    for f in layer.getFeatures():
        layer.changeAttributeValue(f.id(), layer.fields().indexOf("status"), "false alarm")
        layer.changeAttributeValue(f.id(), layer.fields().indexOf("note"), "a weir, seen on site " * 3)
    assert layer.commitChanges()
else:
    for name in ("nodes", "features", "polylines", "tiles"):
        assert QgsVectorLayer(path + "|layername=" + name, name, "ogr").featureCount() >= 0
    layer = QgsVectorLayer(path + "|layername=nodes", "nodes", "ogr")
    layer.saveStyleToDatabase("mine", "my own style", True, "")
del layer
app.exitQgis()
"""


def test_edits_in_qgis(tile, tmp_path):
    """Edits made in the system's QGIS: the findings' review is no edit of the file; a style saved
    is."""
    import subprocess

    import gpkg_checks

    net = tile[0] / "c" / "network.gpkg"
    if not net.exists() or subprocess.run([gpkg_checks.SYSTEM_PYTHON, "-c", "import qgis.core"],
                                          capture_output=True).returncode != 0:
        pytest.skip("no QGIS Python bindings here (Debian: apt-get install python3-qgis), or no first check")
    from rillward_cli.output import kept_edits

    path, record = str(tmp_path / "network.gpkg"), str(tmp_path / "network.json")
    shutil.copy(net, path)
    kept_edits.remember(path, record)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("PYTHONPATH", None)
    for what, changed in (("review", None), ("style", ["layer_styles"])):
        proc = subprocess.run([gpkg_checks.SYSTEM_PYTHON, "-c", QGIS_EDITS, path, what], capture_output=True,
                              text=True, env=env)
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert kept_edits.edits(path, record) == changed
    assert set(findings_of(path)[0]["status"]) == {"false alarm"}
