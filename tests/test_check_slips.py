"""rillward check on real data's slips and a real cluster's faults, on a generated area of two
tiles: a table of line layers with one slip each (empty and NULL geometries, a stray vertex, lines
far from every raster, the nastiest field names, 64-bit ids, no lines at all), each checked
through the command and read back through pyogrio; the plan of a long line; a --scheduler where
no Dask scheduler answers, and one that goes away during the check."""

import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pyogrio = pytest.importorskip("pyogrio")
pytest.importorskip("rasterio")
pytest.importorskip("distributed")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward  # noqa: E402

from rillward_cli.area.planning import plan as area_plan  # noqa: E402
from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
TILES = ["513_4652", "514_4652"]
NASTY = ['a"b', "x'; DROP TABLE polylines; --", "select", 'tile"; "', "Größe ü", "[order]"]


# Cheap to make, so each process running these tests makes its own and the tests spread over them.
@pytest.fixture(scope="session")
def area(tmp_path_factory):
    d = tmp_path_factory.mktemp("slips")
    rasters = area_data.write_rasters(str(d), WEST, NORTH, 2, 1)
    lines, networks = area_data.network(WEST, NORTH, 2, 1)
    return d, rasters, [shapely.LineString(line) for line in lines], np.asarray(networks, np.int32)


def write(path, geoms, fields, geometry_type="LineString", spatial_index=True):
    wkb = np.array([None if g is None else shapely.to_wkb(g) for g in geoms], dtype=object)
    pyogrio.raw.write(str(path), wkb, list(fields.values()), list(fields), layer="drains", driver="GPKG",
                      geometry_type=geometry_type, crs=area_data.CRS,
                      layer_options=None if spatial_index else {"SPATIAL_INDEX": "NO"})
    return path


# Each case: the layer with one slip -> (exit status, texts of stderr, {source_fid: its features message}).
def case_empty_and_null(path, geoms, nets):
    geoms = list(geoms)
    geoms[3], geoms[5], geoms[8] = shapely.LineString(), None, shapely.from_wkt("MULTILINESTRING EMPTY")
    write(path, geoms, {"network": nets})
    no_line = "no line: an empty or NULL geometry, or every vertex at one point"
    return 0, ("warning: skipped 3 features without a line (an empty or NULL geometry, or every vertex at one "
               "point): features 4, 6, 9\n",), {4: no_line, 6: no_line, 9: no_line}


def case_stray_vertex(path, geoms, nets):
    geoms = list(geoms)
    geoms[7] = shapely.LineString(np.r_[np.asarray(geoms[7].coords), [[0.0, 0.0]]])
    write(path, geoms, {"network": nets})
    why = "its vertex 11 of 11 at (0.00, 0.00) lies 4679.2 km from every raster"
    return 0, (f"warning: left out 1 feature reaching beyond 10 km of every raster (a stray vertex, or lines of "
               f"another CRS or area): feature 8: {why}; mend those vertices, or give the rasters there\n",
               "2 tiles may hold lines"), {8: f"left out of the check: {why}"}


def case_far_lines(path, geoms, nets):
    far = shapely.LineString([(WEST + 50000, NORTH + 50000), (WEST + 50100, NORTH + 50050)])
    write(path, list(geoms) + [far], {"network": np.r_[nets, 0].astype(np.int32)})
    n = len(geoms) + 1
    return 0, (f"feature {n}: it lies 69.3 km from every raster", "2 tiles may hold lines"), {
        n: "left out of the check: it lies 69.3 km from every raster"}


def case_closed_ring(path, geoms, nets):
    t = np.linspace(0.0, 2 * np.pi, 25)
    ring = np.column_stack([WEST + 500 + 1.2 * np.cos(t), NORTH - 4 + 1.2 * np.sin(t)])
    ring[-1] = ring[0]
    write(path, list(geoms) + [shapely.LineString(ring)], {"network": np.r_[nets, 0].astype(np.int32)})
    return 0, ("2 tiles: 2 done",), {len(geoms) + 1: "a closed ring: its two ends are one node, so it has no "
                                                     "direction; split it where the water leaves it, or leave it out"}


def case_crowded_confluence(path, geoms, nets):
    # A tributary's end 0.55 m from its confluence, in the confluence's 1 m cell, beyond --snap 0.5.
    geoms = list(geoms)
    xy = np.asarray(geoms[71].coords)
    assert tuple(xy[-1]) == (WEST + 322.75, NORTH - 10.25)
    xy[-1] = (WEST + 322.20, NORTH - 10.25)
    geoms[71] = shapely.LineString(xy)
    write(path, geoms, {"network": nets})
    return 0, ("2 tiles: 2 done", "1 join"), {72: ""}


def case_nastiest_names(path, geoms, nets):
    write(path, geoms, {name: np.arange(len(geoms)) + k for k, name in enumerate(NASTY)})
    return 0, ("2 tiles: 2 done",), {}


def case_64_bit_ids(path, geoms, nets):
    write(path, geoms, {"network": nets}, spatial_index=False)
    db = sqlite3.connect(path)
    db.execute("UPDATE drains SET fid = fid + 5000000000")
    db.commit()
    db.close()
    return 0, ("2 tiles: 2 done",), {}


def case_points(path, geoms, nets):
    write(path, [shapely.Point(g.coords[0]) for g in geoms], {"network": nets}, "Point")
    return 1, (f"error: the layer drains of {path} holds no lines (its geometry type is Point): give the file of "
               f"the lines\n",), None


def case_polygons_as_geometry(path, geoms, nets):
    write(path, [shapely.box(WEST + 100, NORTH - 300, WEST + 300, NORTH - 100)], {"network": nets[:1]}, "Unknown")
    return 1, (f"error: the layer drains of {path} holds no lines: no tile found one among its features; give the "
               f"file of the lines, or its line layer with --layer NAME\n",), None


def case_fields_beyond_sqlite(path, geoms, nets):
    write(path, geoms[:20], {f"f{k}": np.zeros(20, np.int32) for k in range(1994)})
    return 1, (f"error: the layer drains of {path} has 1994 fields: with the 8 columns of its own, the features "
               f"layer of network.gpkg would pass SQLite's limit of 2000 columns a table; give a copy with at most "
               f"1992 fields (ogr2ogr -select NAME,...)\n",), None


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


@pytest.mark.parametrize("name", sorted(CASES))
def test_slips_of_real_lines(area, tmp_path, name):
    d, rasters, geoms, nets = area
    lines = tmp_path / "drains.gpkg"
    status, said, messages = CASES[name](lines, geoms, nets)
    out = tmp_path / "o"
    got, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", out, "--snap", "0.5",
                           "--workers", "2")
    assert got == status, err
    for text in said:
        assert text in err
    assert "Traceback" not in err and "unexpected" not in err
    if messages is None:  # refused: nothing written
        assert not (out / "network.gpkg").exists() and not (out / "overview.png").exists()
        return
    tiles, _, _ = read_layer(out / "network.gpkg", "tiles")
    assert sorted(tiles["tile"]) == TILES and set(tiles["status"]) == {"done"}
    fields, _, _ = read_layer(out / "network.gpkg", "features")
    assert len(fields["source_fid"]) == len(pyogrio.read_bounds(lines)[0])
    message = dict(zip(fields["source_fid"].tolist(), fields["message"]))
    assert {f: message[f] for f in messages} == messages
    assert not any(m.startswith(("no line", "left out")) for f, m in message.items() if f not in messages)
    found, _, _ = read_layer(out / "network.gpkg", "findings")
    # Nothing found on what is left out.
    assert not {f for f, m in messages.items() if m} & set(found["source_fid"].tolist())
    if name == "nastiest_names":

        for k, n in enumerate(NASTY):  # each field carried over whole, under its own name
            assert fields[n].tolist() == (fields["source_fid"] - 1 + k).tolist()
    if name == "crowded_confluence":  # the tile checked whole; the slip costs one finding
        join = found["kind"] == "join"
        assert found["source_fid"][join].tolist() == [72] and found["value"][join] == pytest.approx([0.55])
        assert found["message"][join][0].startswith("join the end of feature 72 to feature 10 here: they lie 0.55 "
                                                    "m apart in one 1 m cell (--snap 0.5)")
        assert not {"dangle", "outlet", "sink"} & set(found["kind"][found["source_fid"] == 72])
    if name == "64_bit_ids":
        assert fields["source_fid"].min() == 5000000001
        assert (found["source_fid"][found["source_fid"] >= 0] > 5000000000).all()


def test_a_long_line_plans_the_squares_it_passes_through(tmp_path):
    """100 km of diagonal line: its tiles are the squares its segments pass through, not its box,
    and a raster of 1 km cells over 120 km keeps it near every raster."""
    import rasterio
    from rasterio.transform import from_origin

    with rasterio.open(tmp_path / "coarse.tif", "w", driver="GTiff", width=120, height=120, count=1,
                       dtype="float32", crs=area_data.CRS, transform=from_origin(500000, 4700000, 1000, 1000)) as dst:
        dst.write(np.zeros((1, 120, 120), np.float32))
    line = shapely.LineString([(500400.5, 4699700.25), (570900.25, 4628900.75), (571200.0, 4628900.75)])
    short = shapely.LineString([(501100.0, 4698100.0), (501150.0, 4698120.0)])
    path = write(tmp_path / "l.gpkg", [line, short], {"n": np.arange(2)})
    fids, bounds = area_plan.read_line_bounds(str(path), "drains")
    rasters = area_plan.read_rasters([str(tmp_path / "coarse.tif")])
    pieces = area_plan.line_pieces(str(path), "drains", fids, bounds, rasters)
    tiles = area_plan.plan_tiles(fids, bounds, rasters, 0.5, pieces)
    # The oracle: every square of the box, tested against the whole line.
    c, r = np.meshgrid(np.arange(500, 572), np.arange(4628, 4700))
    squares = shapely.box(c.ravel() * 1000, r.ravel() * 1000, c.ravel() * 1000 + 1000, r.ravel() * 1000 + 1000)
    reached = shapely.intersects(line, squares) | shapely.intersects(short, squares)
    expected = {f"{a}_{b + 1}" for a, b in zip(c.ravel()[reached].tolist(), r.ravel()[reached].tolist())}
    assert {t.name for t in tiles} == expected and len(expected) < 200
    # Each tile reads the long line; the short one only where it lies.
    assert all(0 in t.rows.tolist() for t in tiles)
    assert [t.name for t in tiles if 1 in t.rows.tolist()] == ["501_4699"]
    assert pieces.no_line.tolist() == [] and pieces.far == {}


def silent_port(answer):
    """A port where something that is no Dask scheduler listens: silent, or a web server's reply."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    held = []

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            held.append(conn)
            if answer:
                conn.recv(100)
                conn.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

    threading.Thread(target=serve, daemon=True).start()
    return server, held


@pytest.mark.parametrize("answer", [False, True], ids=["silent", "web server"])
def test_scheduler_that_does_not_answer(area, tmp_path, answer):
    d, rasters, geoms, nets = area
    lines = write(tmp_path / "drains.gpkg", geoms[:50], {"network": nets[:50]})
    server, held = silent_port(answer)
    address = f"tcp://127.0.0.1:{server.getsockname()[1]}"
    try:
        status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "o",
                                  "--scheduler", address, "--connect-timeout", "2")
    finally:
        server.close()
        for conn in held:
            conn.close()
    assert status == 1, err
    last = err.splitlines()[-1]
    assert last.startswith(f"rillward check: error: no Dask scheduler answers at {address} within 2 s")
    assert last.endswith(f": start one with  dask scheduler  and its workers with  dask worker {address} --nthreads "
                         f"1, or give --connect-timeout SECONDS to wait longer")
    assert "Traceback" not in err and not (tmp_path / "o" / "network.gpkg").exists()


def test_scheduler_lost_during_the_check(area, tmp_path):
    """The scheduler killed while its worker runs the second tile: one line, the finished tile kept."""
    d, rasters, geoms, nets = area
    lines = write(tmp_path / "drains.gpkg", geoms, {"network": nets})
    info = tmp_path / "scheduler.json"
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scheduler = subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                  "--scheduler-file", str(info)], **quiet)
    worker = None
    out = tmp_path / "o"
    # The second tile's task waits long enough to lose its scheduler.
    slow = ("import time, rillward_cli.area.tasks.task as t\nrun = t.run_tile\n"
            "t.run_tile = lambda s: (time.sleep(30) if s['name'] == '514_4652' else None, run(s))[1]\n")
    try:
        end = time.monotonic() + 60
        while not (info.exists() and info.read_text().strip()):
            assert time.monotonic() < end
            time.sleep(0.05)
        address = json.loads(info.read_text())["address"]
        worker = subprocess.Popen([sys.executable, "-c", slow + "from distributed.cli.dask_worker import main\n"
                                   f"main(['{address}', '--nthreads', '1', '--host', '127.0.0.1', '--no-dashboard', "
                                   "'--no-nanny'])"], **quiet)
        check = subprocess.Popen([sys.executable, "-m", "rillward_cli", "check", "--dem", *rasters, "--lines",
                                  str(lines), "--out", str(out), "--snap", "0.5", "--scheduler", address],
                                 stderr=subprocess.PIPE)
        said = []
        reader = threading.Thread(target=lambda: said.extend(line.decode() for line in check.stderr))
        reader.start()
        while not any("1/2 tiles" in line for line in said):
            assert check.poll() is None and time.monotonic() < end + 60, "".join(said)
            time.sleep(0.05)
        scheduler.kill()
        check.wait(timeout=120)
        reader.join()
        err = "".join(said)
    finally:
        for p in (scheduler, worker):
            if p is not None:
                p.kill()
                p.wait()
    assert check.returncode == 1, err
    assert err.splitlines()[-1] == (f"rillward check: error: the Dask scheduler at {address} went away during the "
                                    f"check: 1 finished tile is kept in its folder, and a re-run reuses it; start the "
                                    f"scheduler again, or run without --scheduler")
    assert "FutureCancelledError" not in err and "Traceback" not in err
    # The tile that finished first (the scheduler may hand the slow one out first on a busy machine).
    kept = [json.loads(p.read_text())["status"] for p in (out / "tiles").glob("*/result.json")]
    assert kept and set(kept) == {"done"}, kept
    assert not (out / "network.gpkg").exists()


@pytest.mark.parametrize("prefix", ["rillward-tile-", "rillward-dask-"], ids=["tile inputs", "dask scratch space"])
def test_temporary_folders_of_a_dead_process_are_removed(tmp_path, prefix):
    """A tile's temporary inputs and a local cluster's scratch space name their process; those of
    a process that no longer runs (kill -9) go when the next makes its own, those of a live one
    and anything else stay."""
    from rillward_cli import fs_paths
    from rillward_cli.area.workers import cluster
    from rillward_cli.area.tasks import task

    assert {task.SCRATCH, cluster.SCRATCH} == {"rillward-tile-", "rillward-dask-"}
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    for pid in (dead.pid, os.getpid()):
        (tmp_path / f"{prefix}{pid}-x1" / "DEMxyz.txt").parent.mkdir()
        (tmp_path / f"{prefix}{pid}-x1" / "DEMxyz.txt").write_text("1 2 3\n")
    (tmp_path / f"{prefix}notes").mkdir()
    made = fs_paths.owned_folder(prefix, str(tmp_path))
    assert os.path.basename(made).startswith(f"{prefix}{os.getpid()}-")
    assert sorted(os.listdir(tmp_path)) == sorted([f"{prefix}{os.getpid()}-x1", f"{prefix}notes",
                                                   os.path.basename(made)])


@pytest.fixture(scope="module")
def checked(area, tmp_path_factory):
    """A complete check of the area, on rasters of its own (the tests change them)."""
    import shutil

    d, rasters, geoms, nets = area
    here = tmp_path_factory.mktemp("checked")
    own = [shutil.copy(r, here) for r in rasters]
    lines = write(here / "drains.gpkg", geoms, {"network": nets})
    args = ["check", "--dem", *own, "--lines", lines, "--out", here / "o", "--snap", "0.5", "--workers", "2"]
    status, _, err = rillward(*args)
    assert status == 0, err
    return here, own, args


def test_verify_compares_contents(checked):
    """A DEM changed in place with its size and time kept: the stamps say nothing changed, and say
    that they compared stamps only; --verify runs the tiles whose window changed (the raster's own
    and its neighbour, whose margin reads it)."""
    import rasterio

    here, rasters, args = checked
    st = os.stat(rasters[1])
    with rasterio.open(rasters[1], "r+") as dst:
        z = dst.read(1)
        dst.write(z[:, ::-1], 1)
    os.utime(rasters[1], ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(rasters[1]).st_size == st.st_size
    status, _, err = rillward(*args)
    assert status == 0, err
    assert ("(compared the path, size and modification time of every file it read and wrote, not their contents: "
            "--verify compares those)") in err
    status, _, err = rillward(*args, "--verify")
    assert status == 0, err
    assert "2 tiles: 2 done" in err and "reused" not in err and "nothing changed" not in err, err
    status, _, err = rillward(*args)
    assert status == 0 and "nothing changed since the last complete check" in err, err


def test_a_failed_rerun_keeps_the_last_pair(checked):
    """network.gpkg and overview.png stay one check's: a re-run that cannot write the layers
    leaves both of the last check as they were, and no file of its own."""
    here, _, args = checked
    out = here / "o"
    before = {n: (out / n).read_bytes() for n in ("network.gpkg", "overview.png")}
    fail = ("import rillward_cli.area.writing.assembly as a\ndef fail(*args, **kw):\n    raise OSError(5, 'Input/output "
            "error')\na.assemble = fail\n")
    status, _, err = rillward(*args, "--force", env_code=fail)
    assert status == 1 and err.splitlines()[-1].startswith(f"rillward check: error: cannot write {out}"), err
    assert {n: (out / n).read_bytes() for n in before} == before
    assert not [n for n in os.listdir(out) if ".part" in n]


LOCAL_METRES = ('LOCAL_CS["site grid",LOCAL_DATUM["site",32767],UNIT["metre",1],AXIS["Easting",EAST],'
                'AXIS["Northing",NORTH]]')


@pytest.mark.parametrize("dem_crs, lines_crs, warned", [
    # A compound CRS (horizontal + vertical in metres) is compared by its horizontal part.
    ("EPSG:32617+5703", "EPSG:32617", None),
    ("EPSG:32617", "EPSG:32617+5703", None),
    # A local (engineering) CRS in metres on both sides: taken, and said.
    (LOCAL_METRES, LOCAL_METRES, "is in a local CRS"),
], ids=["compound DEM", "compound lines", "local CRS in metres"])
def test_crss_that_agree_on_the_ground(area, tmp_path, dem_crs, lines_crs, warned):
    import rasterio

    d, rasters, geoms, nets = area
    dems = []
    for k, path in enumerate(rasters):
        with rasterio.open(path) as src:
            profile, values = src.profile, src.read()
        profile["crs"] = rasterio.crs.CRS.from_user_input(dem_crs)
        dems.append(tmp_path / f"dem{k}.tif")
        with rasterio.open(dems[-1], "w", **profile) as dst:
            dst.write(values)
    lines = tmp_path / "drains.gpkg"
    wkb = np.array([shapely.to_wkb(g) for g in geoms], dtype=object)
    pyogrio.raw.write(str(lines), wkb, [nets], ["network"], layer="drains", driver="GPKG",
                      geometry_type="LineString", crs=lines_crs)
    status, _, err = rillward("check", "--dem", *dems, "--lines", lines, "--out", tmp_path / "o", "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    said = [line for line in err.splitlines() if "local CRS" in line]
    if warned:
        tail = (") in metres: taken as it is; its lines and rasters must share that CRS, and the tiles are its 1 km "
                "squares")
        assert [line.split(" (LOCAL_CS[")[0] for line in said] == [
            f"rillward check: warning: the raster {dems[0]} {warned}",
            f"rillward check: warning: the line features {lines} {warned}"], err
        assert all(line.endswith(tail) for line in said), err
    else:
        assert said == [] and "warning" not in err, err


    """GEOS gives a closed ring no ends: a line that touches it only at its closing point is no
    crossing; one that passes through it elsewhere is."""
    from rillward_cli.analysis.line_checks import crossings

    t = np.linspace(0.0, 2 * np.pi, 30)
    ring = shapely.LineString(np.column_stack([10 + 5 * np.cos(t), 5 * np.sin(t)]))  # closes at (15, 0)
    touching = shapely.LineString([(15, -10), (15, 10)])
    through = shapely.LineString([(0, 0), (20, 0.5)])
    geoms = np.array([ring, touching, through])
    a, b, _ = crossings(shapely.STRtree(geoms), geoms, np.arange(6))
    assert sorted(zip(a.tolist(), b.tolist())) == [(0, 2), (1, 2)]
