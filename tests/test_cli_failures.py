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

from gis_data import rillward, write_lines, write_raster  # noqa: E402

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


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}
BOOM = "import rillward_cli.tile_cuts as t\ndef boom(*a):\n    raise RuntimeError('boom')\nt.place_cuts = boom\n"


@pytest.mark.parametrize("name", sorted(CASES))
def test_bad_input(data, tmp_path, name):
    _, raster, lines = data
    d = tmp_path
    os.symlink(data[0] / "tile", d / "tile")
    os.symlink(data[0] / "run", d / "run")
    args, status, gist, disk = CASES[name](d, raster, lines)
    got, out, err = rillward(*args, env_code=BOOM if name == "unexpected" else None)
    assert got == status, err
    assert gist in err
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
    "reading": ("rillward_cli.raster_window", "read_window", "old"),
    "writing the DEM": ("rillward_cli.tile_files", "dem_bytes", "old"),
    "writing the set": ("rillward_cli.prepare", "sdp_bytes", "old"),
    "taking its place": ("rillward_cli.input_set", "_exchange", "new"),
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
    slow = "import time, rillward_cli.run_folder as f\nrun = f.locked_run\nf.locked_run = lambda *a: (time.sleep(4), run(*a))[1]\n"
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
