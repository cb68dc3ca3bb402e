"""One run from start to end: which files it opens in which order, what it writes
to them, what it prints, and its status."""

import os
import pathlib

import pytest

from conftest import DRAIN_HEADER, FILES, PLY_HEADER, VTX_HEADER, run_steps

OPEN_MESSAGES = [
    "Could not open the Raw SDP Vertices file \n",
    "Could not open the LiDAR DEM points file. \n",
    "Could not create the Log file. \n",
    "Could not create the output Ordered Surface Drainage PLY Features file. \n",
    "Could not create the output Ordered Surface Drainage VTX Features file. \n",
    "Could not create the Drain Lines file. \n",
    "Could not create the output Queued Edit Features file. \n",
]

EMPTY_RUN = (" Reached EOF on attempted read for Vertex 0"
             "\n Loaded 0 SDP vertices and 0 Polylines \n"
             "\n 0 Vertices read and processed for 0 polylines. \n"
             " For 0 gPolylines Mean = -nan Min = 99999.000000 Max = -99999.000000 and gThresholdDiff = -0.000000 \n"
             " \n Endpoint elevation differences successfully analyzed and a Threshold value of -0.000000 was developed. \n"
             "\n Congratulations! Overall monotonicity of the network has been validated by a cumulative piecewise procedure. \n"
             " \n 0 treated SDP polylines created. \n"
             " \n 0 treated polylines with monotonicity errors. \n"
             " \n Program 731ProcessB_Rillward_Checks successfully completed. \n")


def test_complete_run_writes_headers_and_ends_with_timing_line(tile):
    run = tile.run("header only\n")
    assert run.status == 0
    assert run.body() == EMPTY_RUN
    assert not run.console.endswith("\n")
    assert tile.read("log") == ""
    assert tile.read("ply") == PLY_HEADER
    assert tile.read("vtx") == VTX_HEADER
    assert tile.read("drain") == DRAIN_HEADER
    assert tile.read("queue") == ""


@pytest.mark.parametrize("k", range(7), ids=[key for key, _, _ in FILES])
@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_first_unopenable_file_stops_the_run(tile, tmp_path, k, kind):
    tile.write_sdps("header\n")
    for key, _, _ in FILES[2:]:
        pathlib.Path(tile.paths[key]).write_text("old\n")
    key = FILES[k][0]
    bad = str(tmp_path / "no such folder" / "file.txt") if kind == "missing" else str(tmp_path)
    # Every later file is unopenable too: only the first is reported.
    overrides = {key: bad}
    overrides.update({later: str(tmp_path / "nowhere" / later) for later, _, _ in FILES[k + 1:]})
    run = run_steps(tile.steps(**overrides) + ["main"])[0]
    assert (run.console, run.status) == (OPEN_MESSAGES[k], 1)
    for j, (other, _, _) in enumerate(FILES[2:], start=2):
        if j >= k:
            if j > k or kind == "missing":
                assert pathlib.Path(tile.paths[other]).read_text() == "old\n", other
            continue
        expected = DRAIN_HEADER if other == "drain" else ""
        assert pathlib.Path(tile.paths[other]).read_text() == expected, other


def test_defaults_resolve_in_working_directory(tmp_path, dem_path):
    os.symlink(dem_path, tmp_path / "DEMxyz.txt")
    (tmp_path / "RawSDPs.txt").write_text("header\n")
    run = run_steps(["main"], cwd=tmp_path)[0]
    assert run.status == 0 and run.body() == EMPTY_RUN
    for _, _, name in FILES[2:]:
        assert (tmp_path / name).exists(), name
    missing = run_steps(["main"], cwd=tmp_path / "..")[0]
    assert missing.console == OPEN_MESSAGES[0]


def test_second_run_in_process_repeats_the_first(tile):
    from conftest import sdp_lines, cell_centre
    tile.write_sdps(sdp_lines([[cell_centre(10, 10), cell_centre(10, 30)], [cell_centre(50, 50), cell_centre(60, 50)]]))
    first, second = run_steps(tile.steps() + ["main", "main"])
    assert first.status == second.status == 0
    assert first.body() == second.body()
    assert tile.read("queue").count("\n") == 2


@pytest.mark.parametrize("key,message", [
    ("queue", "\n Could not write the output Queued Edit Features file. \n"),
    ("drain", "\n Could not write the Drain Lines file. \n"),
    ("ply", "\n Could not write the output Ordered Surface Drainage PLY Features file. \n"),
    ("log", None),
])
def test_write_failure_on_full_device(tile, key, message):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    from conftest import sdp_lines, cell_centre
    tile.write_sdps(sdp_lines([[cell_centre(10, 10), cell_centre(10, 30)]]))
    run = tile.run(**{key: "/dev/full"})
    if message is None:  # nothing is ever written to the log file
        assert run.status == 0
        run.body()
        return
    assert run.status == 1
    assert run.console.endswith(message)
    head = run.console[: -len(message)]
    assert "\n Program 731ProcessB_Rillward_Checks successfully completed. \n" in head
    assert "\n Executed in " in head


def test_first_failed_output_in_opening_order_is_reported(tile):
    tile.write_sdps("header\n")
    run = tile.run(queue="/dev/full", drain="/dev/full")
    assert run.status == 1
    assert run.console.endswith("CPU seconds\n Could not write the Drain Lines file. \n")


THREADED_RUNS = r"""
import sys, threading
from rillward_cli.run import folder

dem, runs = sys.argv[1], sys.argv[2:]
sys.setswitchinterval(1e-6)  # threads take turns at almost every step: any shared state shows
said = {}

def work(out):
    for _ in range(3):
        status, message = folder.run(dem, out + "/RawSDPs.txt", out, echo=False, in_process=True,
                                     stamps={"dem": None, "sdps": None})
        with open(out + "/console.txt", encoding="latin-1") as f:
            match = folder.SUMMARY.search(f.read())
        said.setdefault(out, []).append((status, message, match and int(match[2])))

threads = [threading.Thread(target=work, args=(out,)) for out in runs]
for t in threads:
    t.start()
for t in threads:
    t.join()
for out in runs:
    print(out, *said[out])
"""


def test_runs_in_threads_of_one_process_keep_their_own_files(tmp_path, dem_path):
    """Tile tasks in the threads of one worker: each run reads its own vertices and prints its
    own console, however the threads interleave."""
    import subprocess
    import sys

    from conftest import cell_centre, sdp_lines

    runs = []
    for k in range(4):
        out = tmp_path / f"run{k}"
        out.mkdir()
        lines = [[cell_centre(10 + 20 * j, 10), cell_centre(10 + 20 * j, 30)] for j in range(k + 2)]
        (out / "RawSDPs.txt").write_text(sdp_lines(lines), newline="\n")
        runs.append(str(out))
    done = subprocess.run([sys.executable, "-c", THREADED_RUNS, str(dem_path), *runs], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # The process's own stdout is its own again after the runs, and each run read its own file.
    assert done.stdout.splitlines() == [f"{out} " + " ".join([f"(0, None, {k + 2})"] * 3)
                                        for k, out in enumerate(runs)]
