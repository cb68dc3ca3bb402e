"""The review loop on a generated 1 km tile, checked by the command on a real LocalCluster: the
corrected copy of the user's layer (GeoPackage, GeoJSON, Shapefile: its ids, fields and types,
reversed where a flip is sure), the findings' status and note carried from one check to the next
(accepted once, none open again; N lines fixed, N findings fixed), --accept places (a FileGDB, one
layer of several; only the kinds a culvert explains, the note naming the place; tables of its
refusals), the corrected copy's refusals before any tile runs (a table), its Z and M, a
GeoPackage's other layers kept and a Shapefile's names, inputs through /vsizip//, a network.gpkg
edited beyond its review kept beside the new one and named; and what reviewers do between checks
(statuses as typed, rows without a point, a renamed layer, columns of their own, an option
changed alone, the file held open, the folder moved), the list in working order."""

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


def lines_file(path, geoms, fields, driver="GeoJSON", geometry_type="LineString"):
    """Another source of the same lines (a GeoJSON numbers its features 0, 1, 2, ... as a
    Shapefile does), with FIELDS {name: values}."""
    pyogrio.raw.write(str(path), shapely.to_wkb(geoms, output_dimension=4, flavor="iso"), list(fields.values()),
                      list(fields), driver=driver, geometry_type=geometry_type, crs="EPSG:32617")
    return str(path)


def corrected_missing_folder(d, geoms):
    return None, d / "nowhere" / "fixed.gpkg", f"the folder {d / 'nowhere'} does not exist: create it"


def corrected_folder_is_a_file(d, geoms):
    (d / "plain").write_text("a file\n")
    return None, d / "plain" / "fixed.gpkg", f"the folder {d / 'plain'} does not exist"


def corrected_read_only_folder(d, geoms):
    return None, "/proc/fixed.gpkg", "--corrected /proc/fixed.gpkg: cannot write into the folder /proc ("


def corrected_virtual(d, geoms):
    return None, f"/vsizip/{d}/a.zip/fixed.gpkg", "give a file on a disk (GDAL's virtual file systems are read here"


def corrected_geopackage_ids_to_shapefile(d, geoms):
    return None, d / "fixed.shp", "--corrected " + str(d / "fixed.shp") + ": a Shapefile numbers its features 0, 1, 2"


def corrected_long_names_to_shapefile(d, geoms):
    n = len(geoms)
    lines = lines_file(d / "drains.geojson", geoms, {"catchment_name": np.full(n, "x", dtype=object),
                                                     "rw_finding": np.full(n, "mine", dtype=object)})
    return lines, d / "fixed.shp", ("a Shapefile keeps field names of at most 10 characters, and GDAL would cut the "
                                    "lines' fields catchment_name: give a .gpkg or .geojson, or shorter names")


def corrected_own_rw_status(d, geoms):
    lines = lines_file(d / "drains.geojson", geoms, {"rw_status": np.full(len(geoms), "surveyed", dtype=object)})
    return lines, d / "fixed.gpkg", ("the lines have a field rw_status of their own (holding 'surveyed', which a "
                                     "corrected copy does not write there): rename it")


def corrected_m_to_geojson(d, geoms):
    m = shapely.from_wkt([shapely.to_wkt(g).replace("LINESTRING (", "LINESTRING M (").replace(",", " 1,")
                          .replace(")", " 1)") for g in geoms[:50]])
    lines = lines_file(d / "drains_m.gpkg", m, {}, "GPKG", "Measured LineString")
    return lines, d / "fixed.geojson", "GeoJSON holds no M values, and the lines of"


def corrected_over_another_layer(d, geoms):
    path = lines_file(d / "project.gpkg", geoms[:3], {}, "GPKG")  # a layer "project" of the user's own
    pyogrio.raw.write(path, shapely.to_wkb(geoms[:3]), [], [], layer="drains", driver="GPKG",
                      geometry_type="LineString", crs="EPSG:32617")
    return None, path, f"--corrected {path} holds a layer drains that no corrected copy wrote (it has no rw_status)"


def corrected_not_a_geopackage(d, geoms):
    (d / "fixed.gpkg").write_text("not a GeoPackage\n")
    return None, d / "fixed.gpkg", "exists and is no GeoPackage that GDAL reads: give another file, or remove it"


CORRECTED_REFUSALS = {name[10:]: f for name, f in globals().items() if name.startswith("corrected_") and
                      callable(f)}


@pytest.mark.parametrize("name", sorted(CORRECTED_REFUSALS))
def test_corrected_copy_refused_before_any_tile(tile, tmp_path, name):
    """Every refusal of --corrected comes before the plan (no tile runs), in one line, and leaves
    the user's files as they were."""
    d, rasters, source, geoms, _ = tile
    lines, path, gist = CORRECTED_REFUSALS[name](tmp_path, geoms)
    before = sorted(os.listdir(tmp_path))
    got, _, err = rillward("check", "--dem", *rasters, "--lines", lines or source, "--out", tmp_path / "o",
                           "--snap", "0.5", "--workers", "1", "--corrected", path)
    assert got == 1 and gist in err, err
    assert "tiles may hold lines" not in err and "Traceback" not in err and len(err.strip().splitlines()) == 1
    assert sorted(n for n in os.listdir(tmp_path) if n != "o") == before
    assert not (tmp_path / "o" / "network.gpkg").exists()


def first_verdict(tile):
    """The verdict of a plain check of the tile (checked once per process)."""
    net = tile[0] / "v" / "network.gpkg"
    if not net.exists():
        assert check(tile, "v")[0] == 0
    features, _, _ = read_layer(net, "features")
    found, _ = findings_of(net)
    against = np.where(np.isnan(features["against_flow"].astype(float)), -1, features["against_flow"])
    return features["source_fid"], against, found


@pytest.mark.filterwarnings("ignore:Measured")  # the reads of the source below, by GDAL's row reader
@pytest.mark.parametrize("wkt_kind, geometry_type", [("LINESTRING ZM", "Measured 3D LineString"),
                                                     ("LINESTRING M", "Measured LineString")])
@pytest.mark.parametrize("ext", [".gpkg", ".shp"])
def test_corrected_copy_keeps_z_and_m(tile, tmp_path, wkt_kind, geometry_type, ext):
    """A source with Z and M (or M alone) comes back with them: each vertex keeps its own Z where
    the line is reversed, its M recomputed from the new start (rising over the same range), every
    other feature as it was."""
    _, _, _, geoms, fids = tile
    fid, against, found = first_verdict(tile)
    xy = [np.asarray(g.coords) for g in geoms]
    dims = 4 if "ZM" in wkt_kind else 3
    coords = [np.column_stack([c] + [np.full(len(c), 100.0 + j)] * (dims - 3) + [np.arange(len(c)) + 10.0 * j])
              for j, c in enumerate(xy)]
    measured = shapely.from_wkt([f"{wkt_kind} (" + ", ".join(" ".join(f"{v:.17g}" for v in row) for row in c) + ")"
                                 for c in coords])
    # A GeoPackage numbers its rows 1, 2, ...; a Shapefile 0, 1, ...: the check's ids are the source's.
    driver, offset = ("ESRI Shapefile", 0) if ext == ".shp" else ("GPKG", 1)
    source = lines_file(tmp_path / f"drains_zm{ext}", measured, {}, driver, geometry_type)
    path = str(tmp_path / f"fixed{ext}")
    counts = corrected_copy.write_corrected(path, source, None, np.searchsorted(fids, fid) + offset, against,
                                            dict(found, source_fid=np.searchsorted(fids, found["source_fid"]) + offset),
                                            found["status"])
    assert counts["reversed"] > 0
    _, table = pyogrio.raw.read_arrow(path, columns=[])
    got = shapely.from_wkb(table.column(table.column_names[-1]).to_numpy(zero_copy_only=False))
    assert shapely.has_m(got).all() and (shapely.has_z(got) == (dims == 4)).all()
    meta, _, _, data = pyogrio.raw.read(path, read_geometry=False)
    status = dict(zip(meta["fields"], data))["rw_status"]
    turned = status == "reversed"
    assert turned.sum() == counts["reversed"]
    assert shapely.equals_exact(shapely.force_2d(got[turned]), shapely.force_2d(shapely.reverse(measured[turned])),
                                0).all()
    assert shapely.equals_exact(got[~turned], measured[~turned], 0).all()
    z = shapely.get_coordinates(got[turned], include_z=True)[:, 2]
    assert np.array_equal(z, shapely.get_coordinates(shapely.reverse(measured[turned]), include_z=True)[:, 2],
                          equal_nan=True)
    # M from the new start: rising along the line as it rose along the digitised order.
    for g, was in zip(got[turned], measured[turned]):
        m = shapely.get_coordinates(g, include_m=True)[:, -1]
        old = shapely.get_coordinates(was, include_m=True)[:, -1]
        assert (np.diff(m) > 0).all() and m[0] == old[0] and m[-1] == old[-1]


def test_corrected_copy_into_a_geopackage_of_other_layers(tile, tmp_path):
    """A GeoPackage holding the user's other layers keeps them: the copy adds its layer, and a
    re-run replaces only that layer."""
    _, _, source, geoms, fids = tile
    fid, against, found = first_verdict(tile)
    path = str(tmp_path / "project.gpkg")
    parcels = np.array([shapely.box(WEST, NORTH - 10, WEST + 10, NORTH)])
    pyogrio.raw.write(path, shapely.to_wkb(parcels), [np.array(["lot 1"], dtype=object)], ["owner"], layer="parcels",
                      driver="GPKG", geometry_type="Polygon", crs="EPSG:32617")
    for _ in range(2):
        counts = corrected_copy.write_corrected(path, source, "drains", fid, against, found, found["status"])
        assert counts["reversed"] > 0
        assert sorted(str(n) for n in pyogrio.list_layers(path)[:, 0]) == ["drains", "parcels"]
        _, got, _, _ = pyogrio.raw.read(path, layer="drains", return_fids=True)
        assert got.tolist() == fids.tolist()
        meta, _, wkb, data = pyogrio.raw.read(path, layer="parcels")
        assert data[0].tolist() == ["lot 1"] and shapely.equals(shapely.from_wkb(wkb), parcels).all()
    assert [n for n in os.listdir(tmp_path) if ".part" in n] == []


def test_corrected_shapefile_names(tile, tmp_path):
    """A Shapefile's copy names its fields rw_status and rw_kinds (10 characters at most), beside
    the user's own rw_finding kept whole; a copy checked again writes its own fields anew, and
    says so."""
    _, _, _, geoms, fids = tile
    fid, against, found = first_verdict(tile)
    n = len(geoms)
    source = lines_file(tmp_path / "drains.shp", geoms, {"rw_finding": np.full(n, "mine", dtype=object)},
                        "ESRI Shapefile")
    rank = np.searchsorted(fids, fid)
    by_rank = dict(found, source_fid=np.searchsorted(fids, found["source_fid"]))
    path = str(tmp_path / "fixed.shp")
    corrected_copy.write_corrected(path, source, None, rank, against, by_rank, found["status"])
    meta, _, _, data = pyogrio.raw.read(path, read_geometry=False)
    assert list(meta["fields"]) == ["rw_finding", "rw_status", "rw_kinds"]
    fields = dict(zip(meta["fields"], data))
    assert set(fields["rw_finding"].tolist()) == {"mine"} and "flip" in set(fields["rw_kinds"].tolist())
    said = []
    plan = corrected_copy.copy_plan(str(tmp_path / "again.shp"), path, None, say=said.append)
    assert plan.fields == ("rw_status", "rw_kinds") and plan.anew == ("rw_status", "rw_kinds")
    assert said == [f"--corrected {tmp_path / 'again.shp'}: the lines' fields rw_status, rw_kinds hold an earlier "
                    f"corrected copy's values: the copy writes them anew"]
    corrected_copy.write_corrected(str(tmp_path / "again.shp"), path, None, rank, against, by_rank, found["status"],
                                   plan)
    meta, _, _, again = pyogrio.raw.read(str(tmp_path / "again.shp"), read_geometry=False)
    assert list(meta["fields"]) == ["rw_finding", "rw_status", "rw_kinds"]


@pytest.mark.parametrize("given, absolute", [
    ("/vsizip//data/a.zip/x.shp", "/vsizip//data/a.zip/x.shp"),
    ("/vsizip/{/data/a.zip}/x.shp", "/vsizip/{/data/a.zip}/x.shp"),
    ("/vsicurl/https://example.org/x.tif", "/vsicurl/https://example.org/x.tif"),
    ("/vsizip/a.zip/x.shp", "/vsizip/{cwd}/a.zip/x.shp"),
    ("a/../x.shp", "{cwd}/x.shp")])
def test_virtual_path_forms(given, absolute):
    """GDAL's virtual paths reach every process as given (the slash after the prefix is GDAL's
    syntax); an archive's relative path is made absolute behind its prefix, as a file's is."""
    from rillward_cli import fs_paths

    assert fs_paths.absolute(given) == absolute.replace("{cwd}", os.getcwd())


def test_virtual_paths_pass_through(tile, tmp_path):
    """Rasters and lines read from a zip archive through /vsizip// (GDAL's own syntax, the slash
    after the prefix kept): checked as from the disk, and a re-run with nothing changed reuses
    the check; the archive rewritten, it runs again."""
    import zipfile

    d, rasters, source, _, _ = tile
    archive = tmp_path / "delivery.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for f in rasters + [source]:
            z.write(f, os.path.basename(f))
    inside = [f"/vsizip/{archive}/{os.path.basename(f)}" for f in rasters + [source]]
    assert inside[0].startswith("/vsizip//")
    args = ["--dem", *inside[:-1], "--lines", inside[-1], "--out", tmp_path / "o", "--snap", "0.5", "--workers", "1"]
    status, _, err = rillward("check", *args)
    assert status == 0, err
    features, _, _ = read_layer(tmp_path / "o" / "network.gpkg", "features")
    assert sorted(features["source_fid"].tolist()) == tile[4].tolist()
    status, _, err = rillward("check", *args)
    assert status == 0 and "nothing changed since the last complete check" in err, err
    os.utime(archive, ns=(time_ns := os.stat(archive).st_mtime_ns + 10**9, time_ns))
    status, _, err = rillward("check", *args)
    assert status == 0 and "nothing changed" not in err and "1 tiles: 1 done" in err, err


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


def places_file(path, driver, layers):
    """Places as a user keeps them: LAYERS {name: (geometries, geometry type)} in one file."""
    for name, (geoms, kind) in layers.items():
        pyogrio.raw.write(str(path), shapely.to_wkb(np.asarray(geoms)), [], [], driver=driver, geometry_type=kind,
                          crs="EPSG:32617", layer=name)
    return str(path)


WEST_HALF = shapely.box(WEST - 10, NORTH - 1010, WEST + 500, NORTH + 10)


@pytest.mark.parametrize("driver, name, more, layers_said", [
    ("OpenFileGDB", "culverts.gdb", (), "the places of the layers places (1), far (1)"),
    ("GPKG", "culverts.gpkg", ("--accept-layer", "places"), "the places of the layer places (1)")])
def test_accept_places(tile, driver, name, more, layers_said):
    """Places from a FileGDB (a folder) and from one layer of a GeoPackage of several: only the
    kinds they explain start accepted (here crossings, by --accept-kinds, of a line laid across
    the tile), never a flip, each note naming its place."""
    d, rasters, _, geoms, fids = tile
    far = shapely.Point(WEST + 900, NORTH - 900)
    places = places_file(d / name, driver, {"places": ([WEST_HALF], "Polygon"), "far": ([far], "Point")})
    out = f"accepted_{driver}"
    across = shapely.LineString([(WEST + 5.0, NORTH - 503.3), (WEST + 995.0, NORTH - 503.3)])
    source = d / "data" / f"across_{driver}.gpkg"
    write_source(source, np.r_[geoms, [across]], np.r_[fids, [fids.max() + 3]])
    status, _, err = rillward("check", "--dem", *rasters, "--lines", source, "--out", d / out, "--snap", "0.5",
                              "--workers", "1", "--accept", places, "--accept-kinds", "crossing", *more)
    assert status == 0, err
    assert f"--accept {places}: {layers_said} accept the findings of kind crossing within 5 m of them" in err
    found, xy = findings_of(d / out / "network.gpkg")
    inside = shapely.dwithin(WEST_HALF, shapely.points(xy), review_status.NEAR)
    crossing = found["kind"] == "crossing"
    assert (inside & crossing).any() and (inside & (found["kind"] == "flip")).any() and (~inside & crossing).any()
    assert (found["status"] == np.where(inside & crossing, "accepted", "open")).all()
    notes = set(found["note"][inside & crossing].tolist())
    assert len(notes) == 1 and notes.pop() == f"accepted by --accept: within 5 m of feature 1 of {name}, layer places"


@pytest.mark.parametrize("kind, accepted", [
    ("flip", False), ("climb", True), ("conflict", True), ("embankment", True), ("crossing", True),
    ("outlet", False), ("sink", False), ("rim_climb", False), ("isolated", False), ("improper_end", False)])
def test_what_a_place_accepts(kind, accepted):
    """By default a place explains a climb, a conflict, an embankment and a crossing (a culvert
    under a road), never a flip, nor a climb out of a depression (no culvert's doing); within 5 m
    of it, the nearest named."""
    from rillward_cli.output import accepted_places

    places = accepted_places.Places(np.array([shapely.Point(0, 0), shapely.Point(3, 0)]),
                                    np.array(["feature 1 of a", "feature 2 of a"], dtype=object),
                                    accepted_places.DEFAULT_KINDS)
    found = {"x": np.array([2.9, 8.1]), "y": np.zeros(2), "kind": np.array([kind, kind], dtype=object)}
    hit, note = accepted_places.accepted_by(found, places)
    assert hit.tolist() == [accepted, False]
    assert note.tolist() == (["accepted by --accept: within 5 m of feature 2 of a", ""] if accepted else ["", ""])


def accept_table_only(d):
    path = str(d / "table.gpkg")
    pyogrio.raw.write(path, None, [np.array([1, 2])], ["culvert"], layer="culverts", driver="GPKG",
                      geometry_type=None)
    return ("--accept", path), 1, (f"error: --accept {path} holds no geometry (its only layer (culverts) is a table "
                                   f"without one): give points, lines or polygons")


def accept_csv(d):
    path = d / "culverts.csv"
    path.write_text(f"x,y\n{WEST + 10},{NORTH - 10}\n")
    return ("--accept", path), 1, (f"error: --accept {path} holds no geometry (its only layer (culverts) is a table "
                                   f"without one): give points, lines or polygons of the places whose findings are "
                                   f"known; a table of x, y as points: ogr2ogr -oo X_POSSIBLE_NAMES=x")


def accept_no_such_layer(d):
    path = places_file(d / "one.gpkg", "GPKG", {"roads": ([WEST_HALF], "Polygon")})
    return ("--accept", path, "--accept-layer", "culverts"), 1, (f"error: --accept-layer culverts: {path} has no such "
                                                                f"layer (its layers: roads)")


def accept_a_flip(d):
    path = places_file(d / "one.gpkg", "GPKG", {"roads": ([WEST_HALF], "Polygon")})
    return ("--accept", path, "--accept-kinds", "climb,flip"), 2, ("error: --accept-kinds climb,flip: a place never "
                                                                  "accepts a flip (a line to reverse is no culvert's "
                                                                  "doing)")


def accept_unknown_kind(d):
    path = places_file(d / "one.gpkg", "GPKG", {"roads": ([WEST_HALF], "Polygon")})
    return ("--accept", path, "--accept-kinds", "culvert"), 2, "error: --accept-kinds culvert: no kind of finding culvert"


def accept_kinds_alone(d):
    return ("--accept-kinds", "climb"), 2, "error: --accept-kinds goes with --accept FILE"


ACCEPT_REFUSALS = {name[7:]: f for name, f in globals().items() if name.startswith("accept_")}


@pytest.mark.parametrize("name", sorted(ACCEPT_REFUSALS))
def test_accept_refused_before_any_tile(tile, tmp_path, name):
    args, status, gist = ACCEPT_REFUSALS[name](tmp_path)
    got, _, err = check(tile, tmp_path / "o", *args)
    assert got == status and gist in err, err
    assert "tiles may hold lines" not in err and "Traceback" not in err and len(err.strip().splitlines()) == 1
    assert not (tmp_path / "o" / "network.gpkg").exists()


@pytest.mark.parametrize("dx, kind, was, fid, carried", [
    (0.0, "flip", "flip", 7, True), (4.9, "flip", "flip", 7, True), (5.1, "flip", "flip", 7, False),
    (0.0, "sink", "flip", 7, False), (0.0, "flip", "flip", 8, False),
    # A climb out of a depression was a climb before it had a kind of its own: the same finding.
    (0.0, "rim_climb", "climb", 7, True), (4.9, "climb", "rim_climb", 7, True), (0.0, "rim_climb", "sink", 7, False),
    (0.0, "rim_climb", "climb", 8, False)])
def test_same_finding(dx, kind, was, fid, carried):
    """Same kind (a climb and a rim_climb alike), same source feature, within 5 m; the nearest of
    two old ones is the one."""
    new = {"x": np.array([100.0 + dx]), "y": np.array([50.0]), "kind": np.array([kind], dtype=object),
           "source_fid": np.array([fid])}
    old = {"x": np.array([100.0, 103.0 + 2 * dx + 3]), "y": np.array([50.0, 50.0]),
           "status": np.array(["false alarm", "accepted"], dtype=object), "note": np.array(["a", "b"], dtype=object),
           "columns": {"kind": np.array([was, was], dtype=object), "source_fid": np.array([7, 7])}}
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


def test_notes_off_by_default_come_last():
    """Among the notes, the kinds off by default in QGIS come after the others, however rare; the
    corrected copy lists them in rw_findings, but a feature with only such notes is kept, not
    one to check."""
    from rillward_cli.output.corrected_copy import feature_statuses
    from rillward_cli.output.working_order import working_order

    kind = np.array(["rim_climb", "climb", "climb", "climb", "dropped", "head_near", "flip", "climb"], dtype=object)
    severity = np.array([3, 3, 3, 3, 3, 3, 1, 2])
    order = working_order(severity, kind, np.arange(8.0) * 100, np.zeros(8))
    assert kind[order].tolist() == ["flip", "climb", "dropped", "climb", "climb", "climb", "head_near", "rim_climb"]
    found = {"kind": np.array(["rim_climb", "head_near", "rim_climb", "climb"], dtype=object),
             "severity": np.array([3, 3, 3, 3]), "source_fid": np.array([1, 2, 3, 3])}
    _, rw, listed = feature_statuses(np.array([1, 2, 3, 4]), np.zeros(4), found, np.full(4, "open", dtype=object))
    assert rw.tolist() == ["kept", "kept", "check", "kept"]
    assert listed.tolist() == ["rim_climb", "head_near", "climb,rim_climb", ""]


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
    """A tile refused this time (a cell of its DEM holds -9999, which nothing marks as missing):
    its findings were not checked, so they stay as they were, neither fixed nor withdrawn."""
    import rasterio

    d, rasters, source, _, _ = tile
    net = out / "network.gpkg"
    edit(net, "UPDATE findings SET status = 'accepted' WHERE rank <= 7")
    before, _ = findings_of(net)
    with rasterio.open(rasters[0]) as src:
        profile, z = src.profile, src.read(1)
    z[10, 10] = -9999.0
    marked = out.parent / "marked.tif"
    with rasterio.open(marked, "w", **dict(profile, nodata=None)) as dst:
        dst.write(z, 1)
    status, _, err = rillward("check", "--dem", marked, "--lines", source, "--out", out, "--snap", "0.5",
                              "--workers", "1")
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
