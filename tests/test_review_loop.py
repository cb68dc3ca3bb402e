"""The review loop on a generated 1 km tile, checked by the command on a real LocalCluster: the
corrected copy of the user's layer (GeoPackage, GeoJSON, Shapefile: its ids, fields and types,
reversed where a flip is sure), the findings' status and note carried from one check to the next
(accepted once, none open again; N lines fixed, N findings fixed), --accept places, a
network.gpkg edited beyond its review kept beside the new one and named; and what reviewers do
between checks (statuses as typed, rows without a point, a renamed layer, columns of their own, an
option changed alone, the file held open, the folder moved), the list in working order."""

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


@pytest.mark.parametrize("typed, read", [
    ("Accepted", "accepted"), ("ACCEPTED", "accepted"), ("accept", "accepted"), ("ok", "accepted"),
    ("False Alarm", "false alarm"), ("false-alarm", "false alarm"), ("false_alarm", "false alarm"),
    ("FalseAlarm", "false alarm"), ("Fixed", "fixed"), ("fixed ", "fixed"), ("done", "fixed"),
    ("Withdrawn", "withdrawn"), ("", "open"), (None, "open"), ("  ", "open"), ("Open", "open"),
    ("Acceptd", "Acceptd"), ("maybe?", "maybe?"), ("?", "?")])
def test_statuses_as_typed(typed, read):
    """Statuses as reviewers type them read in their own spelling; one it cannot read kept as typed."""
    status, unread = review_status.read_statuses(np.array([typed, "open"], dtype=object))
    assert status.tolist() == [read, "open"]
    assert unread == ({} if read in review_status.STATUSES else {typed: 1})


def test_working_order():
    """Within a severity the rarest kind first (joins before flips), then along a Hilbert curve:
    neighbours on the map come one after the other; the gone ones last."""
    rng = np.random.default_rng(3)
    n = 400
    x, y = rng.uniform(0, 3000, n), rng.uniform(0, 3000, n)
    kind = np.array(["flip"] * (n - 4) + ["dangle"] * 3 + ["climb"], dtype=object)
    severity = np.array([1] * (n - 1) + [2])
    later = np.zeros(n, bool)
    later[5] = True
    from rillward_cli.output.working_order import working_order

    order = working_order(severity, kind, x, y, later)
    assert kind[order[:3]].tolist() == ["dangle"] * 3 and kind[order[-2]] == "climb" and order[-1] == 5
    flips = order[3:-2]
    step = np.hypot(np.diff(x[flips]), np.diff(y[flips])).mean()
    shuffled = rng.permutation(flips)
    assert step < np.hypot(np.diff(x[shuffled]), np.diff(y[shuffled])).mean() / 4


LAST = {"options": {"snap": 0.5}, "tiles": {"10_20": "a", "11_20": "b", "13_20": "c"}}
NOW = {"options": {"snap": 1.0}, "tiles": {"10_20": "a", "11_20": "B", "13_20": "c"}}


@pytest.mark.parametrize("last, now, not_done, said", [
    (LAST, NOW, (), ["withdrawn", "fixed", "fixed", "fixed"]),  # 10_20 lies beside the changed 11_20
    (LAST, NOW, ("13_20",), ["unchecked", "fixed", "fixed", "fixed"]),
    (LAST, dict(NOW, options=LAST["options"]), ("11_20",), ["fixed", "fixed", "unchecked", "fixed"]),
    (LAST, dict(NOW, options=LAST["options"]), (), None), (None, NOW, (), None)])
def test_gone_fixed_withdrawn_or_unchecked(last, now, not_done, said):
    """A finding gone is withdrawn where the deciding options changed and its tile's data (and its
    neighbours') did not; kept as it was where its tile was not done; else fixed (also without a
    record of the last check)."""
    from rillward_cli.area.writing import review_basis

    gone_as = review_basis.gone_as(last, now, not_done)
    tiles = np.array(["13_20", "10_20", "11_20", "99_9"], dtype=object)
    assert (None if gone_as is None else gone_as(tiles)) == (None if said is None else said)


def rename_findings(path, name):
    """The findings layer renamed as a GIS renames it (its table and GeoPackage records)."""
    edit(str(path), f"ALTER TABLE findings RENAME TO {name}",
         f"UPDATE gpkg_contents SET table_name = '{name}', identifier = '{name}' WHERE table_name = 'findings'",
         f"UPDATE gpkg_geometry_columns SET table_name = '{name}' WHERE table_name = 'findings'",
         f"UPDATE gpkg_ogr_contents SET table_name = '{name}' WHERE table_name = 'findings'")


HOLDER = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
for f in ("ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"):
    db.create_function(f, 1, lambda g: 0)
db.execute("PRAGMA journal_mode = WAL")
db.execute("BEGIN")
db.execute("SELECT count(*) FROM findings").fetchone()
print("holding", flush=True)
sys.stdin.readline()
db.execute("COMMIT")
db.execute("UPDATE findings SET note = 'seen later' WHERE rank = 1")
print("edited", flush=True)
sys.stdin.readline()
"""


@pytest.fixture(scope="module")
def reviewed(tile):
    """A check of the tile, its folder copied by each case."""
    assert check(tile, "reviewed")[0] == 0
    return tile[0] / "reviewed"


def copied(reviewed, tmp_path, name="case"):
    out = tmp_path / name
    shutil.copytree(reviewed, out)
    return out


def run_in(tile, out, *more):
    d, rasters, source, _, _ = tile
    return rillward("check", "--dem", *rasters, "--lines", source, "--out", out, "--snap", "0.5", "--workers", "1",
                    *more)


def case_typed(tile, out):
    net = out / "network.gpkg"
    typed = ["Accepted", "ACCEPTED", "accept", "False Alarm", "false-alarm", "Fixed", "fixed ", "Acceptd"]
    edit(net, *[f"UPDATE findings SET status = '{t}', note = 'n{k}' WHERE rank = {k + 1}"
                        for k, t in enumerate(typed)])
    before, xy = findings_of(net)
    status, _, err = run_in(tile, out, "--force")
    assert status == 0, err
    after, xy2 = findings_of(net)
    by_note = dict(zip(after["note"].tolist(), after["status"].tolist()))
    assert [by_note[f"n{k}"] for k in range(len(typed))] == ["accepted"] * 3 + ["false alarm"] * 2 + ["open"] * 2 + \
        ["Acceptd"]
    assert "review carried over from the last check: 3 accepted, 2 false alarm" in err, err
    assert "warning: 1 findings have a status it cannot read, kept as typed: 'Acceptd' (1)" in err
    assert "was edited" not in err


def case_no_geometry(tile, out):
    net = out / "network.gpkg"
    edit(net, "UPDATE findings SET status = 'accepted' WHERE rank <= 20",
                 "INSERT INTO findings (kind, status, note) VALUES (NULL, 'open', 'a culvert seen on site')",
                 "INSERT INTO findings (kind, severity, status, note, geom) SELECT 'my own', 3, 'open', 'look', geom "
                 "FROM findings WHERE rank = 1")
    status, _, err = run_in(tile, out, "--force")
    assert status == 0, err
    after, points, _ = read_layer(net, "findings")
    assert (after["status"] == "accepted").sum() == 20
    assert "review carried over from the last check: 20 accepted" in err, err
    assert ("warning: 2 rows of the findings cannot be placed (1 without a point, 1 of a kind that is none of the "
            "check's): kept as they are") in err
    kept = after["note"] == "a culvert seen on site"
    assert kept.sum() == 1 and shapely.is_missing(points[kept]).all()
    assert after["rank"][kept][0] >= len(after["rank"]) - 1  # at the end, with the other row it cannot place
    assert (after["note"] == "look").sum() == 1 and (after["status"] == "fixed").sum() == 0
    assert sorted(after["rank"].tolist()) == list(range(1, len(after["rank"]) + 1))


def case_renamed(tile, out):
    net = out / "network.gpkg"
    edit(net, "UPDATE findings SET status = 'false alarm' WHERE rank <= 5")
    rename_findings(net, "findings_reviewed")
    status, _, err = run_in(tile, out, "--force")
    assert status == 0, err
    assert "review carried over from the last check: 5 false alarm (the findings' status, from its layer " \
           "findings_reviewed)" in err, err
    assert "carried over into the new one" in err and "(from its layer findings_reviewed)" in err
    assert (findings_of(net)[0]["status"] == "false alarm").sum() == 5


def case_renamed_away(tile, out):
    """Two layers that look like findings: neither is guessed, and nothing is said carried over."""
    net = out / "network.gpkg"
    edit(net, "UPDATE findings SET status = 'false alarm' WHERE rank <= 5")
    rename_findings(net, "findings_a")
    edit(net, "CREATE TABLE findings_b AS SELECT * FROM findings_a",
                 "INSERT INTO gpkg_contents (table_name, data_type, identifier, srs_id) VALUES ('findings_b', "
                 "'features', 'findings_b', 32617)",
                 "INSERT INTO gpkg_geometry_columns VALUES ('findings_b', 'geom', 'POINT', 32617, 0, 0)")
    status, _, err = run_in(tile, out, "--force")
    assert status == 0, err
    assert "review carried over" not in err and "no findings layer was found in it" in err, err
    assert set(findings_of(net)[0]["status"]) == {"open"}


def case_columns(tile, out):
    net = out / "network.gpkg"
    edit(net, "ALTER TABLE findings ADD COLUMN reviewer TEXT", "ALTER TABLE findings ADD COLUMN minutes INTEGER",
                 "UPDATE findings SET reviewer = 'ana', minutes = rank WHERE rank <= 10")
    before, xy = findings_of(net)
    status, _, err = run_in(tile, out, "--force")
    assert status == 0 and "was edited" not in err, err
    after, xy2 = findings_of(net)
    assert (after["reviewer"] == "ana").sum() == 10
    key = {(k, f, round(x), round(y)): (r, m) for k, f, (x, y), r, m in zip(
        before["kind"], before["source_fid"], xy, before["reviewer"], before["minutes"]) if r == "ana"}
    got = {(k, f, round(x), round(y)): (r, m) for k, f, (x, y), r, m in zip(
        after["kind"], after["source_fid"], xy2, after["reviewer"], after["minutes"]) if r == "ana"}
    assert got == key
    assert pyogrio.read_info(str(net), layer="findings")["dtypes"][list(after).index("minutes")] == "int64"


def case_withdrawn(tile, out):
    """A finding that no longer occurs though nothing of the data changed: --snap alone changed."""
    net = out / "network.gpkg"
    edit(net, "INSERT INTO findings (kind, severity, source_fid, status, note, tile, geom) SELECT 'climb', 2, "
                      "source_fid, 'open', 'gone with the snap', tile, geom FROM findings WHERE rank = 1")
    status, _, err = run_in(tile, out, "--snap", "0.6")
    assert status == 0, err
    after, _ = findings_of(net)
    assert after["status"][after["note"] == "gone with the snap"].tolist() == ["withdrawn"]
    assert "1 findings of the last check no longer occur: 0 fixed (the data changed there), 1 withdrawn" in err, err


def case_tile_not_done(tile, out):
    """A tile refused this time (--snap too small for its ends): its findings were not checked, so
    they stay as they were, neither fixed nor withdrawn."""
    net = out / "network.gpkg"
    edit(net, "UPDATE findings SET status = 'accepted' WHERE rank <= 7")
    before, _ = findings_of(net)
    status, _, err = run_in(tile, out, "--snap", "0.1")
    assert status == 1 and "1 tiles are not done" in err, err
    after, _ = findings_of(net)
    assert f"{len(before['kind'])} findings of the last check lie in tiles not done this time: kept as they were" in err
    assert sorted(after["status"].tolist()) == sorted(before["status"].tolist())


def held_open(tile, out, edited):
    """QGIS holding the file open (a read under way): that alone is no edit; an edited file is
    copied beside; the new results go into the held file itself, so its later edits land in them."""
    import subprocess
    import sys

    net = out / "network.gpkg"
    if edited:
        edit(net, "ALTER TABLE features ADD COLUMN checked_by TEXT", "UPDATE features SET checked_by = 'me'")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(net)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        status, _, err = run_in(tile, out, "--force")
        assert status == 0, err
        assert ("was edited" in err) == edited and "is open in python" in err and f"(process {holder.pid})" in err, err
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "edited"
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    kept = [n for n in os.listdir(out) if n.startswith("network.edited-") and n.endswith(".gpkg")]
    assert len(kept) == int(edited)
    with sqlite3.connect(net) as con:
        assert con.execute("SELECT count(*) FROM findings WHERE note = 'seen later'").fetchone()[0] == 1
    for name in kept:
        with sqlite3.connect(out / name) as con:
            assert con.execute("SELECT count(*) FROM features WHERE checked_by = 'me'").fetchone()[0] > 0
            assert con.execute("SELECT count(*) FROM findings WHERE note = 'seen later'").fetchone()[0] == 0


def case_reader(tile, out):
    held_open(tile, out, edited=False)


def case_reader_of_edited(tile, out):
    held_open(tile, out, edited=True)


def case_moved(tile, out):
    moved = out.parent / "moved"
    os.replace(out, moved)
    status, _, err = run_in(tile, moved)
    assert status == 0 and "nothing changed since the last complete check" in err, err
    assert f"(in {moved / 'network.gpkg'}, layer findings)" in err and f"kept {moved / 'network.gpkg'}" in err
    assert f"{out}{os.sep}" not in err.replace(str(moved), "")


def case_rank(tile, out):
    net = out / "network.gpkg"
    found, xy = findings_of(net)
    with sqlite3.connect(net) as con:
        ranks = [r[0] for r in con.execute("SELECT rank FROM findings ORDER BY fid")]
    assert ranks == list(range(1, len(ranks) + 1))
    flips = found["kind"] == "flip"
    order = np.argsort(found["rank"])
    assert (np.diff(found["severity"][order]) >= 0).all()
    f = order[flips[order]]
    step = np.hypot(*np.diff(xy[f], axis=0).T).mean()
    assert step < np.hypot(*np.diff(xy[np.random.default_rng(1).permutation(f)], axis=0).T).mean() / 3


@pytest.mark.parametrize("case", [case_typed, case_no_geometry, case_renamed, case_renamed_away, case_columns,
                                  case_withdrawn, case_tile_not_done, case_reader, case_reader_of_edited, case_moved,
                                  case_rank], ids=lambda c: c.__name__[5:])
def test_review_as_reviewers_leave_it(tile, reviewed, tmp_path, case):
    """What reviewers do to network.gpkg between checks, each case on a copy of one checked folder
    (a row of the README's "When something goes wrong"):
    statuses as typed, rows without a place, the layer renamed, columns of their own, an option
    changed alone, the file held open in a GIS, the folder moved, the list's working order."""
    case(tile, copied(reviewed, tmp_path))
