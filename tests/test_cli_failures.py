"""The rillward command under bad input and interruptions: each case ends with one message and
status 1, no traceback, and leaves on disk the old complete set, the new one, or nothing."""

import json
import os
import re
import struct
import subprocess
import sys
import time

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pyogrio = pytest.importorskip("pyogrio")
pytest.importorskip("rasterio")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward, write_lines, write_raster  # noqa: E402

from rillward_cli import fs_paths  # noqa: E402

W, N = 600000.0, 5000000.0


def P(east, south):
    return (W + east, N - south)


def slope(east, south):
    return 300.0 - 0.02 * south + 0.0 * east


LINES = [[P(100.25, 100.25), P(100.25, 300.25)], [P(100.25, 300.25), P(100.25, 500.25)],
         [P(300.25, 100.25), P(350.25, 300.25)]]


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """Good inputs, and one complete prepared set and run to damage copies of."""
    d = tmp_path_factory.mktemp("data")
    raster = write_raster(d / "dem.tif", W, N, slope)
    lines = write_lines(d / "lines.gpkg", [shapely.LineString(p) for p in LINES])
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", d / "tile")
    assert status == 0, err
    status, _, err = rillward("run", "--dem", d / "tile" / "DEMxyz.txt", "--sdps", d / "tile" / "RawSDPs.txt",
                              "--out", d / "run")
    assert status == 0, err
    return d, raster, lines


def snapshot(folder):
    """Every file of a folder and its bytes; names of hidden leftovers beside it too."""
    if not os.path.isdir(folder):
        return None
    files = {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}
    leftovers = [n for n in os.listdir(os.path.dirname(folder)) if n.startswith(".")]
    return files, leftovers


def one_vertex_lines(d):
    path = d / "one.gpkg"
    bad = struct.pack("<BII2d", 1, 2, 1, W + 10.0, N - 10.0)
    good = shapely.to_wkb(shapely.LineString(LINES[0]))
    pyogrio.raw.write(str(path), np.array([bad, good], dtype=object), [], [], layer="l", driver="GPKG",
                      geometry_type="LineString", crs="EPSG:32617")
    return path


def copy_run(d, name):
    import shutil

    target = d / name
    shutil.copytree(d / "run", target)
    return target


def edit(path, old, new):
    text = open(path, "rb").read()
    stat = os.stat(path)
    with open(path, "wb") as f:
        f.write(text.replace(old, new, 1))
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))


# name -> (make the case in folder d: returns the command's arguments, exit status, gist of
# stderr, what is on disk afterwards: "nothing", "new" or "old" (the prepared set as it was)).
def case_one_vertex(d, raster, lines):
    return ["prepare", "--dem", raster, "--lines", one_vertex_lines(d), "--out", d / "out"], 0, \
        "dropped 1 lines with fewer than two distinct vertices", "new"


def case_unwritable_out(d, raster, lines):
    (d / "plain").write_text("a file\n")
    return ["prepare", "--dem", raster, "--lines", lines, "--out", d / "plain" / "sub"], 1, \
        "cannot write into", "nothing"


def case_unwritable_run(d, raster, lines):
    (d / "plain").write_text("a file\n")
    return ["run", "--dem", "x", "--sdps", "y", "--out", d / "plain" / "sub"], 1, "cannot use", "nothing"


def case_lines_without_crs(d, raster, lines):
    bare = write_lines(d / "bare.gpkg", [shapely.LineString(p) for p in LINES], crs=None)
    return ["prepare", "--dem", raster, "--lines", bare, "--out", d / "out"], 0, \
        "have no CRS: they are taken to be in the raster's EPSG:32617", "new"


def case_no_crs_at_all(d, raster, lines):
    plain = write_raster(d / "plain.tif", W, N, slope, crs=None)
    bare = write_lines(d / "bare.gpkg", [shapely.LineString(p) for p in LINES], crs=None)
    return ["prepare", "--dem", plain, "--lines", bare, "--out", d / "out"], 0, \
        "neither", "new"


def case_two_line_layers(d, raster, lines):
    path = write_lines(d / "two.gpkg", [shapely.LineString(LINES[0])], layer="streams")
    write_lines(path, [shapely.LineString(LINES[1])], layer="ditches", append=True)
    return ["prepare", "--dem", raster, "--lines", path, "--out", d / "out"], 1, \
        "has 2 layers (streams (Unknown), ditches (Unknown)); choose the line layer with --layer", "nothing"


def case_points_beside_lines(d, raster, lines):
    path = write_lines(d / "mixed.gpkg", [shapely.Point(P(5, 5))], layer="wells")
    write_lines(path, [shapely.LineString(p) for p in LINES], layer="streams", append=True)
    return ["prepare", "--dem", raster, "--lines", path, "--out", d / "out"], 0, "wrote 6 vertices", "new"


def case_layer_without_lines(d, raster, lines):
    path = write_lines(d / "mixed.gpkg", [shapely.Point(P(5, 5))], layer="wells")
    write_lines(path, [shapely.LineString(p) for p in LINES], layer="streams", append=True)
    return ["prepare", "--dem", raster, "--lines", path, "--out", d / "out", "--layer", "wells"], 1, \
        "holds no line features with two distinct vertices (1 features); its line layers: streams", "nothing"


def case_truncated_raster(d, raster, lines):
    cut = d / "cut.tif"
    cut.write_bytes(open(raster, "rb").read()[:200_000])
    return ["prepare", "--dem", cut, "--lines", lines, "--out", d / "out"], 1, "cannot read the raster", "nothing"


def case_all_nodata(d, raster, lines):
    empty = write_raster(d / "empty.tif", W, N, lambda e, s: -9999.0 + 0 * e + 0 * s)
    return ["prepare", "--dem", empty, "--lines", lines, "--out", d / "out"], 0, \
        "6 line ends lie on cells without data", "new"


def case_queue_not_parsing(d, raster, lines):
    run = copy_run(d, "damaged")
    with open(run / "QueuedEdit.txt", "a") as f:
        f.write("Mismatch what\n")
    return ["report", run], 1, "QueuedEdit.txt, line 4: a row that is not a mismatch row", "nothing"


def case_record_not_parsing(d, raster, lines):
    run = copy_run(d, "damaged")
    (run / "run.json").write_text('{"status": 0,')
    return ["report", run], 1, "run.json does not parse", "nothing"


def case_input_edited_in_place(d, raster, lines):
    import shutil

    shutil.copytree(d / "tile", d / "tile2")
    status, _, err = rillward("run", "--dem", d / "tile2" / "DEMxyz.txt", "--sdps", d / "tile2" / "RawSDPs.txt",
                              "--out", d / "run2")
    assert status == 0, err
    edit(d / "tile2" / "RawSDPs.txt", b"\t1\n", b"\t2\n")  # same size, same time
    return ["report", d / "run2"], 1, "has changed since the run", "nothing"


def case_stopped_run(d, raster, lines):
    sdps = d / "RawSDPs.txt"
    sdps.write_text("h\n308000.25 4408999.25 0 0 1 0 0 1\n308010.5 4408999.5 0 1 1 0 10 1\n"
                    "308000.75 4408999.75 0 2 1 0 0 1\n308020.5 4408999.5 0 3 1 0 20 1\n")
    return ["run", "--dem", d / "tile" / "DEMxyz.txt", "--sdps", sdps, "--out", d / "r"], 1, \
        "the run stopped: Something went wrong in NOD assigment at Polyline ID  1 and PLYEntityPtr ID 0.", "nothing"


def case_unexpected(d, raster, lines):
    return ["prepare", "--dem", raster, "--lines", lines, "--out", d / "out"], 1, \
        "unexpected error: RuntimeError: boom (give --debug to see where)", "nothing"


def raster_of(path, values, dtype="float32", nodata=None, bands=1, scale=None, alpha=False):
    """A GeoTIFF over the tile and 10 m around it: VALUES(z) of the slope's cell-centre elevations,
    in every band; band 1 an alpha band's companion where ALPHA."""
    import rasterio
    from rasterio.enums import ColorInterp
    from rasterio.transform import from_origin

    c = np.arange(1020) + 0.5 - 10.0
    z = values(slope(c[None, :], c[:, None]))
    with rasterio.open(path, "w", driver="GTiff", width=1020, height=1020, count=bands, dtype=dtype, crs="EPSG:32617",
                       transform=from_origin(W - 10.0, N + 10.0, 1.0, 1.0), nodata=nodata) as dst:
        for k in range(bands):
            dst.write((z if k == bands - 1 or alpha else np.full_like(z, 7.0)).astype(dtype), k + 1)
        if scale:
            dst.scales = [scale] * bands
        if alpha:
            dst.colorinterp = [ColorInterp.gray] + [ColorInterp.alpha] * (bands - 1)
    return path


def holes(z):
    z = z.copy()
    z[100:400, 50:950] = -9999.0  # 27 % of the tile
    return z


def case_untagged_nodata(d, raster, lines):
    return ["prepare", "--dem", raster_of(d / "u.tif", holes), "--lines", lines, "--out", d / "out"], 1, \
        ("which does not say its nodata value, holds 270000 cells of -9999 in band 1", "give --nodata -9999"), "nothing"


def case_untagged_nodata_given(d, raster, lines):
    return ["prepare", "--dem", raster_of(d / "u.tif", holes), "--nodata", "-9999", "--lines", lines, "--out",
            d / "out"], 0, "270000 cells of the tile have no data", "new"


def case_type_extreme(d, raster, lines):
    low = float(np.finfo(np.float32).min)
    edge = write_raster(d / "x.tif", W, N, lambda e, s: np.where(s > 990, low, slope(e, s)))
    return ["prepare", "--dem", edge, "--lines", lines, "--out", d / "out"], 1, \
        "whose nodata value is -9999, holds 10000 cells of -3.40282e+38", "nothing"


def case_filled_much(d, raster, lines):
    return ["prepare", "--dem", raster_of(d / "u.tif", holes), "--nodata", "-9999", "--fill-nodata", "--lines", lines,
            "--out", d / "out"], 0, "warning: --fill-nodata: filled 270000 cells without data (27.0 % of the tile): " \
        "more than 10 % of the tile's elevations are invented", "new"


def case_bands_unclear(d, raster, lines):
    return ["prepare", "--dem", raster_of(d / "b.tif", lambda z: z, bands=2), "--lines", lines, "--out", d / "out"], \
        1, "has 2 bands (1: no description (float32, gray); 2: no description (float32, undefined)) and band 1 is " \
        "not plainly the elevation: give --band N", "nothing"


def case_band_missing(d, raster, lines):
    return ["prepare", "--dem", raster, "--band", "2", "--lines", lines, "--out", d / "out"], 1, \
        "has 1 band; --band 2 is not one of them", "nothing"


def case_duplicated_lines(d, raster, lines):
    doubled = write_lines(d / "doubled.gpkg", [shapely.LineString(p) for p in LINES + [LINES[0], LINES[2][::-1]]])
    return ["prepare", "--dem", raster, "--lines", doubled, "--out", d / "out"], 0, \
        ("warning: dropped 2 lines that repeat an earlier one vertex for vertex (in the same or the reverse order), "
         "of features 4 (as 1), 5 (as 3)", "wrote 6 vertices in 3 polylines"), "new"


def case_ends_within_snap(d, raster, lines):
    # The second line's start is 1.61 m from the first's end, and 0.61 m from its last segment: the
    # split puts the junction 0.68 m from that end, in its cell.
    near = write_lines(d / "near.gpkg", [shapely.LineString([P(885.25, 510.25), P(913.365, 537.69),
                                                             P(915.409, 542.679)]),
                                         shapely.LineString([P(916.5, 541.5), P(947.75, 572.75)])])
    # The stub beyond the junction is left out, and said: the tile is not lost.
    return ["prepare", "--dem", raster, "--lines", near, "--out", d / "out", "--snap", "1.5"], 0, \
        ("warning: 1 line end lies apart from another in one cell of 1 m", "0.677 m from its other end",
         "left out 1 piece whose two ends lie in one such cell", "a split put a junction less than a cell from an "
         "end", "give --no-split"), "written"


def case_report_on_a_check(d, raster, lines):
    (d / "area" / "tiles" / "600_5000").mkdir(parents=True)
    (d / "area" / "network.gpkg").write_bytes(b"")
    return ["report", d / "area"], 1, (f"{d / 'area'} is the folder of an area check (rillward check): its layers are "
                                       f"in {d / 'area' / 'network.gpkg'} already; rillward report "
                                       f"{d / 'area' / 'tiles' / '600_5000'} reports one of its tiles"), "nothing"


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}
BOOM = "import rillward_cli.tile.cuts as t\ndef boom(*a):\n    raise RuntimeError('boom')\nt.place_cuts = boom\n"


@pytest.mark.parametrize("name", sorted(CASES))
def test_bad_input(data, tmp_path, name):
    _, raster, lines = data
    d = tmp_path
    os.symlink(data[0] / "tile", d / "tile")
    os.symlink(data[0] / "run", d / "run")
    args, status, gist, disk = CASES[name](d, raster, lines)
    got, out, err = rillward(*args, env_code=BOOM if name == "unexpected" else None)
    assert got == status, err
    for text in gist if isinstance(gist, tuple) else (gist,):
        assert text in err
    assert "Traceback" not in err
    if args[0] == "prepare":
        out_dir = args[args.index("--out") + 1]
        if disk == "nothing":
            assert not os.path.exists(out_dir)
        else:
            assert sorted(os.listdir(out_dir)) == ["DEMxyz.txt", "RawSDPs.txt", "features.gpkg", "network.npz",
                                                   "tile.json"]
        assert [n for n in os.listdir(d) if n.startswith(".")] == []
    if args[0] == "report":
        assert not os.path.exists(os.path.join(args[1], "report.gpkg"))


def test_debug_shows_the_traceback(data, tmp_path):
    _, raster, lines = data
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "o", "--debug",
                              env_code=BOOM)
    assert status == 1 and "Traceback" in err and "RuntimeError: boom" in err


# Where prepare is stopped, and what the folder holds afterwards: the old set or the new one.
STOPS = {
    "reading": ("rillward_cli.tile.raster_window", "read_window", "old"),
    "writing the DEM": ("rillward_cli.tile.input_files", "dem_bytes", "old"),
    "writing the set": ("rillward_cli.tile.input_files", "sdp_bytes", "old"),
    "taking its place": ("rillward_cli.tile.input_set", "_exchange", "new"),
}
# The signal goes to the command's main process, as Ctrl-C or a kill would, even where the step
# runs in one of its children.
STOP = """
import importlib, os, signal
MAIN = os.getpid()
module = importlib.import_module({module!r})
original = getattr(module, {name!r})
def stopped(*a, **k):
    os.kill(MAIN, signal.{sig})
    return original(*a, **k)
setattr(module, {name!r}, stopped)
"""


@pytest.mark.parametrize("where", sorted(STOPS))
@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM"])
def test_interrupted_prepare(data, tmp_path, where, sig):
    import shutil

    d, raster, lines = data
    shutil.copytree(d / "tile", tmp_path / "tile")
    before = snapshot(str(tmp_path / "tile"))
    module, name, after = STOPS[where]
    moved = write_lines(tmp_path / "moved.gpkg", [shapely.LineString(p) for p in LINES[:2]])
    status, _, err = rillward("prepare", "--dem", raster, "--lines", moved, "--out", tmp_path / "tile",
                              env_code=STOP.format(module=module, name=name, sig=sig))
    now = snapshot(str(tmp_path / "tile"))
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []
    if after == "old":
        assert status == 1 and "interrupted" in err, err
        assert now == before
    else:
        # The signal waits until the new set has taken the old one's place.
        assert now != before and json.loads(now[0]["tile.json"])["polylines"] == 2
        assert status == 1 and "interrupted" in err, err


def test_two_runs_into_one_folder(data, tmp_path):
    d, _, _ = data
    slow = "import time, rillward_cli.run.folder as f\nrun = f.locked_run\nf.locked_run = lambda *a: (time.sleep(4), run(*a))[1]\n"
    cmd = [sys.executable, "-c", slow + "import sys, runpy\nsys.argv = ['rillward'] + sys.argv[1:]\n"
           "runpy.run_module('rillward_cli', run_name='__main__')", "run", "--dem", str(d / "tile" / "DEMxyz.txt"),
           "--sdps", str(d / "tile" / "RawSDPs.txt"), "--out", str(tmp_path / "r")]
    first = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lock = tmp_path / "r" / ".rillward-run.lock"
    for _ in range(200):
        if lock.exists() and lock.read_text():
            break
        time.sleep(0.05)
    status, _, err = rillward("run", "--dem", d / "tile" / "DEMxyz.txt", "--sdps", d / "tile" / "RawSDPs.txt",
                              "--out", tmp_path / "r")
    assert status == 1 and f"is in use by another run (rillward run, process {first.pid}" in err
    assert first.wait() == 0
    assert json.loads((tmp_path / "r" / "run.json").read_text())["status"] == 0
    # Once it has ended, the folder is free again, and an earlier report goes first.
    (tmp_path / "r" / "report.png").write_text("old")
    status, _, err = rillward("run", "--dem", d / "tile" / "DEMxyz.txt", "--sdps", d / "tile" / "RawSDPs.txt",
                              "--out", tmp_path / "r")
    assert status == 0 and not (tmp_path / "r" / "report.png").exists()


def test_nan_threshold_through_run_and_report(data, tmp_path):
    d, _, lines = data
    holes = write_raster(tmp_path / "holes.tif", W, N, slope, nodata_cells=[(300, 100)])
    status, _, err = rillward("prepare", "--dem", holes, "--lines", lines, "--out", tmp_path / "t")
    assert status == 0 and "2 line ends lie on cells without data" in err
    status, out, err = rillward("run", "--dem", tmp_path / "t" / "DEMxyz.txt", "--sdps", tmp_path / "t" / "RawSDPs.txt",
                                "--out", tmp_path / "r")
    assert status == 1
    assert "threshold is not a number, so it oriented no line: 2 line ends lie on cells without data" in err
    assert "prepare --fill-nodata" in err
    assert re.search(r"gThresholdDiff = -?nan", out)  # the module keeps its own console
    status, _, err = rillward("report", tmp_path / "r")
    assert status == 0 and "WARNING: the run's threshold is not a number" in err


def cell_of_slope(row):
    return 300.0 - 0.02 * (row + 0.5)


# name -> (the raster in folder d, options, gist of stderr): the DEM prepare writes holds the slope.
RASTERS = {
    "scaled centimetres": (lambda d: raster_of(d / "cm.tif", lambda z: np.rint(z * 100), "int32", scale=0.01), [],
                           "applied the raster's scale 0.01 and offset 0 to its values"),
    "the band given": (lambda d: raster_of(d / "b.tif", lambda z: z, bands=2), ["--band", "2"],
                       "elevations from band 2 of the 2 bands of"),
    "beside alpha bands": (lambda d: raster_of(d / "a.tif", lambda z: z, bands=3, alpha=True), [],
                           "elevations from band 1 of the 3 bands of"),
}


@pytest.mark.parametrize("name", sorted(RASTERS))
def test_raster_values(data, tmp_path, name):
    _, _, lines = data
    make, options, gist = RASTERS[name]
    status, _, err = rillward("prepare", "--dem", make(tmp_path), "--lines", lines, "--out", tmp_path / "t", *options)
    assert status == 0 and gist in err, err
    dem = (tmp_path / "t" / "DEMxyz.txt").read_text().splitlines()
    for row in (0, 377, 999):
        assert float(dem[1 + 1000 * row + 500].split()[2]) == pytest.approx(cell_of_slope(row), abs=0.006)


# name -> (make the case in folder d, given the prepared set and run copied there: the command's
# arguments, and the input that must stay as it was).
def over_features(d, raster, lines):
    return ["prepare", "--dem", raster, "--lines", d / "tile" / "features.gpkg", "--out", d / "tile"], \
        d / "tile" / "features.gpkg"


def over_a_link(d, raster, lines):
    os.symlink(d / "tile" / "features.gpkg", d / "link.gpkg")
    return ["prepare", "--dem", raster, "--lines", d / "link.gpkg", "--out", d / "tile"], d / "tile" / "features.gpkg"


def over_the_queue(d, raster, lines):
    os.link(d / "run" / "QueuedEdit.txt", d / "queue.txt")  # the same file by another name
    return ["run", "--dem", d / "tile" / "DEMxyz.txt", "--sdps", d / "queue.txt", "--out", d / "run"], \
        d / "run" / "QueuedEdit.txt"


def map_over_output(d, raster, lines):
    return ["report", d / "run", "--png", d / "run" / "QueuedEdit.txt"], d / "run" / "QueuedEdit.txt"


def geojson_over_features(d, raster, lines):
    return ["report", d / "run", "--geojson", d / "tile" / "features.gpkg"], d / "tile" / "features.gpkg"


def over_the_network(d, raster, lines):
    (d / "area").mkdir()
    (d / "area" / "network.gpkg").write_bytes(open(lines, "rb").read())
    return ["check", "--dem", raster, "--lines", d / "area" / "network.gpkg", "--out", d / "area"], \
        d / "area" / "network.gpkg"


def inside_the_tiles(d, raster, lines):
    (d / "area" / "tiles" / "600_5000").mkdir(parents=True)
    (d / "area" / "tiles" / "600_5000" / "dem.tif").write_bytes(open(raster, "rb").read())
    return ["check", "--dem", d / "area" / "tiles" / "600_5000" / "dem.tif", "--lines", lines, "--out", d / "area"], \
        d / "area" / "tiles" / "600_5000" / "dem.tif"


OVER = [over_features, over_a_link, over_the_queue, map_over_output, geojson_over_features, over_the_network,
        inside_the_tiles]


@pytest.mark.parametrize("case", OVER, ids=[f.__name__ for f in OVER])
def test_output_never_over_input(data, tmp_path, case):
    import shutil

    d, raster, lines = data
    shutil.copytree(d / "tile", tmp_path / "tile")
    shutil.copytree(d / "run", tmp_path / "run")
    record = json.loads((tmp_path / "run" / "run.json").read_text())
    for key, name in (("dem", "DEMxyz.txt"), ("sdps", "RawSDPs.txt")):
        record[key]["path"] = str(tmp_path / "tile" / name)
    (tmp_path / "run" / "run.json").write_text(json.dumps(record))
    args, kept = case(tmp_path, raster, lines)
    before = snapshot(str(tmp_path / "run")), snapshot(str(tmp_path / "tile")), open(kept, "rb").read()
    status, _, err = rillward(*args)
    assert status == 1 and ("would be overwritten by this command's output" in err or "which this command rewrites"
                            in err), err
    assert len(err.splitlines()) == 1
    assert (snapshot(str(tmp_path / "run")), snapshot(str(tmp_path / "tile")), open(kept, "rb").read()) == before


@pytest.mark.parametrize("args,gist", [
    (["prepare", "--snap", "-1"], "argument --snap: -1: give a distance in metres greater than 0"),
    (["prepare", "--snap", "nan"], "argument --snap: nan: give a distance"),
    (["check", "--snap", "50"], "argument --snap: 50 m is more than --snap-max 5 m"),
    (["prepare", "--snap", "8", "--snap-max", "0"], "argument --snap-max: 0: give a distance"),
    (["prepare", "--tile", "6e5"], "argument --tile: give the north-west corner as EASTING,NORTHING"),
    (["prepare", "--tile", "600500,5000000"], "argument --tile: the squares of the 1 km grid have their corners at "
     "multiples of 1000 m, for example --tile 600000,5000000"),
    (["report", "--png", "r/x.png", "--geojson", "r/x.png"], "the report's files must be different files"),
    (["check", "--workers", "0"], "argument --workers: 0: give a whole number of at least 1"),
    (["prepare", "--band", "0"], "argument --band: 0: give a whole number of at least 1"),
    (["check", "--nodata", "none"], "argument --nodata: none: give the value of the cells without data"),
])
def test_usage_errors(tmp_path, args, gist):
    needed = {"prepare": ["--dem", "d.tif", "--lines", "l.gpkg", "--out", "o"],
              "check": ["--dem", "d.tif", "--lines", "l.gpkg", "--out", "o"], "report": ["r"]}[args[0]]
    status, _, err = rillward(*args, *needed, cwd=tmp_path)
    assert status == 2 and f"rillward {args[0]}: error: {gist}" in err, err
    assert os.listdir(tmp_path) == []


def test_any_bytes_in_paths(data, tmp_path):
    """Names from an old file server, in Latin-1: prepare, run, report and check through them."""
    _, raster, lines = data
    d = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(d)
    dem, drains = os.path.join(d, b"d\xe9m.tif"), os.path.join(d, b"dr\xe4ins.gpkg")
    with open(dem, "wb") as f:
        f.write(open(raster, "rb").read())
    with open(drains, "wb") as f:
        f.write(open(lines, "rb").read())
    tile, run, area = (os.path.join(d, name) for name in (b"t\xe9", b"r\xe9", b"\xe4rea"))
    two_bands = raster_of(tmp_path / "b.tif", lambda z: z, bands=2)
    steps = [["prepare", "--dem", dem, "--lines", drains, "--out", tile],
             ["run", "--dem", os.path.join(tile, b"DEMxyz.txt"), "--sdps", os.path.join(tile, b"RawSDPs.txt"),
              "--out", run],
             ["report", run, "--geojson", os.path.join(d, b"\xe9.geojson")],
             ["check", "--dem", two_bands, "--band", "2", "--lines", drains, "--out", area, "--workers", "1"]]
    said = []
    for args in steps:
        proc = subprocess.run([sys.executable, "-m", "rillward_cli", *args], capture_output=True)
        said.append(proc.stderr.decode())
        assert proc.returncode == 0 and "Traceback" not in said[-1], said[-1]
    assert "caf\\xe9/t\\xe9" in said[0]  # a byte that is not UTF-8 shown as the shell takes it back
    assert {b"report.gpkg", b"report.png"} <= set(os.listdir(run))
    assert os.path.getsize(os.path.join(d, b"\xe9.geojson")) > 0
    with fs_paths.for_gdal(os.path.join(run, b"report.gpkg")) as name:
        fields, _, _ = read_layer(name, "polylines")
    assert len(fields["source_fid"]) == 3
    with fs_paths.for_gdal(os.path.join(area, b"network.gpkg")) as name:
        fields, _, _ = read_layer(name, "tiles")
    assert list(fields["status"]) == ["done"]
    assert os.path.exists(os.path.join(area, b"overview.png"))


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 40 MB of its own (tmpfs), to be filled; skipped where this may not mount."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=40m", "tmpfs", str(disk)], capture_output=True).returncode:
        pytest.skip("mounting a tmpfs needs root")

    def fill(leave_kb):
        st = os.statvfs(disk)
        with open(disk / "filler", "wb") as f:
            f.truncate(0)
            f.write(b"\0" * max(0, st.f_bavail * st.f_frsize - leave_kb * 1024))
    yield disk, fill
    subprocess.run(["umount", str(disk)], check=True)


# command -> (its arguments, given the data and the disk; room left in KB; what must not be there).
FULL = {
    "prepare": (lambda d, disk: ["prepare", "--dem", d[1], "--lines", d[2], "--out", disk / "t"], 100, ["t"]),
    "prepare, its DEM": (lambda d, disk: ["prepare", "--dem", d[1], "--lines", d[2], "--out", disk / "t"], 20000,
                         ["t"]),
    "run": (lambda d, disk: ["run", "--dem", d[0] / "tile" / "DEMxyz.txt", "--sdps", d[0] / "tile" / "RawSDPs.txt",
                             "--out", disk / "r"], 8, ["r/run.json"]),
    "report": (lambda d, disk: ["report", disk / "r"], 200, ["r/report.gpkg", "r/report.png", "r/report.part.gpkg",
                                                               "r/report.png.part.png"]),
}


@pytest.mark.parametrize("command", sorted(FULL))
def test_full_disk(data, small_disk, command):
    disk, fill = small_disk
    if command == "report":
        status, _, err = rillward("run", "--dem", data[0] / "tile" / "DEMxyz.txt", "--sdps",
                                  data[0] / "tile" / "RawSDPs.txt", "--out", disk / "r")
        assert status == 0, err
    make, room, absent = FULL[command]
    fill(room)
    status, _, err = rillward(*make(data, disk))
    assert status == 1 and "Traceback" not in err, err
    said = [line for line in err.splitlines() if "error" in line]
    assert len(said) == 1 and said[0].startswith(f"rillward {command.split(',')[0]}: error: cannot write"), err
    assert "free some space" in said[0]
    for name in absent:
        assert not (disk / name).exists(), name
    assert [n for n in os.listdir(disk) if n.startswith(".")] == []
