"""Many runs in one process: identical results, steady memory, failing runs that leave no
open file behind; and runs from several threads, which never interleave."""

import json
import os
import re
import subprocess
import sys

from conftest import FILES, TIMING, cell_centre, sdp_lines

OUTPUTS = [key for key, _, _ in FILES[2:]]

# The child performs the runs and reports, per run, its status, a digest of its five
# outputs, its open descriptors, and its resident memory.
REPEATER = r"""
import hashlib, json, os, sys, Rillward
plan = json.load(open(sys.argv[1]))  # a file: 200 runs of paths exceed one argument's limit
def open_fds():
    return sorted(os.listdir("/proc/self/fd"))
def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
report = []
for settings in plan["runs"]:
    for setter, path in settings:
        getattr(Rillward, setter)(path)
    before = open_fds()
    status = Rillward.main()
    os.write(1, b"<end of run>")
    digest = hashlib.sha256()
    for path in plan["outputs"]:
        digest.update(open(path, "rb").read() if os.path.exists(path) else b"absent")
    report.append({"status": status, "digest": digest.hexdigest(), "fds": before == open_fds(),
                   "rss": resident_bytes()})
with open(plan["report"], "w") as f:
    json.dump(report, f)
"""


def mid_sized_network():
    """2,000 polylines in chains along rows 200 to 219 and 500 to 519, with nodes on the
    session's nan cells: every run writes mismatch rows."""
    lines = []
    for r in list(range(200, 220)) + list(range(500, 520)):
        for k in range(50):
            lines.append([cell_centre(r, 10 * k + 1), cell_centre(r, 10 * k + 6), cell_centre(r, 10 * k + 11)])
    return lines


def test_two_hundred_runs(tmp_path, dem_nan_path):
    good = tmp_path / "good.txt"
    good.write_text(sdp_lines(mid_sized_network()))
    no_match = tmp_path / "no_match.txt"
    no_match.write_text(sdp_lines([[cell_centre(3, 3), cell_centre(3, 9)],
                                   [(308003.25, 4408996.25), cell_centre(5, 9)]]))
    outputs = {key: str(tmp_path / name) for key, _, name in FILES[2:]}
    base = [(setter, outputs[key]) for key, setter, _ in FILES[2:]] + [("setDEM", str(dem_nan_path))]
    runs, kinds = [], []
    for k in range(200):
        kind = {37: "missing", 101: "no-match", 150: "missing", 151: "no-match"}.get(k, "good")
        sdps = {"good": good, "no-match": no_match, "missing": tmp_path / "absent.txt"}[kind]
        runs.append(base + [("setRawSDPs", str(sdps))])
        kinds.append(kind)
    plan = {"runs": runs, "outputs": list(outputs.values()), "report": str(tmp_path / "report.json")}
    plan_path = tmp_path / "plan.json"
    plan_path.write_text(json.dumps(plan))
    proc = subprocess.run([sys.executable, "-c", REPEATER, str(plan_path)], capture_output=True)
    assert proc.returncode == 0, proc.stderr.decode()
    consoles = proc.stdout.decode("latin-1").split("<end of run>")[:-1]
    report = json.loads((tmp_path / "report.json").read_text())

    good_runs = [k for k, kind in enumerate(kinds) if kind == "good"]
    bodies = {TIMING.sub("", consoles[k]) for k in good_runs}
    assert len(bodies) == 1 and " 2000 treated SDP polylines created" in bodies.pop()
    assert len({report[k]["digest"] for k in good_runs}) == 1
    assert all(report[k]["status"] == 0 for k in good_runs)
    for k, kind in enumerate(kinds):
        assert report[k]["fds"], f"run {k} ({kind}) left a file open"
        if kind == "missing":
            assert (consoles[k], report[k]["status"]) == ("Could not open the Raw SDP Vertices file \n", 1)
        if kind == "no-match":
            assert report[k]["status"] == 1 and consoles[k].endswith("No match in x and y. \n STOP. \n")
    # The queue file holds 2,000 statistics rows and the mismatch rows at the nan cells.
    rows = open(outputs["queue"]).read().splitlines()
    assert len(rows) > 2000 and rows[2000].startswith("Mismatch 1 for downstream ID = ")
    if not os.environ.get("RILLWARD_SANITIZED"):  # the sanitizer keeps freed memory in quarantine
        growth = report[-1]["rss"] - report[0]["rss"]
        assert growth < 2 * 1024 * 1024, f"resident memory grew by {growth} bytes over 200 runs"


THREADS = r"""
import json, os, sys, threading, Rillward
plan = json.loads(sys.argv[1])
statuses = []
def runner(settings, times):
    for _ in range(times):
        for setter, path in settings:
            getattr(Rillward, setter)(path)
        statuses.append(Rillward.main())
def meddler(paths, stop):
    # changes the settings all the time while runs go on in the other threads
    while not stop.is_set():
        for setter, path in paths:
            getattr(Rillward, setter)(path)
stop = threading.Event()
threads = [threading.Thread(target=runner, args=(s, plan["times"])) for s in plan["configs"]]
noise = threading.Thread(target=meddler, args=(plan["noise"], stop))
noise.start()
for t in threads: t.start()
for t in threads: t.join()
stop.set(); noise.join()
sys.stderr.write(json.dumps(statuses))
"""

RUN_BLOCK = re.compile(r" Reached EOF on attempted read for Vertex (\d+)\n Loaded \1 SDP vertices and (\d+) Polylines \n"
                       r"\n \1 Vertices read and processed for \2 polylines\. \n [^\n]*\n \n [^\n]*\n"
                       r"\n Congratulations![^\n]*\n \n \2 treated SDP polylines created\. \n"
                       r" \n 0 treated polylines with monotonicity errors\. \n"
                       r" \n Program 731ProcessB_Rillward_Checks successfully completed\. \n"
                       r"\n Executed in \d+\.\d{6} seconds wall time and \d+\.\d{6} CPU seconds")


def test_runs_from_several_threads(tmp_path, dem_path):
    counts = [3, 5, 7]
    configs = []
    for n in counts:
        folder = tmp_path / f"p{n}"
        folder.mkdir()
        (folder / "RawSDPs.txt").write_text(sdp_lines([[cell_centre(k, 0), cell_centre(k, 4)] for k in range(n)]))
        configs.append([(setter, str(dem_path) if key == "dem" else str(folder / name)) for key, setter, name in FILES])
    # The meddler sets whole configurations too, so every run has seven valid paths.
    noise = [pair for config in configs for pair in config]
    plan = {"configs": configs, "times": 6, "noise": noise}
    proc = subprocess.run([sys.executable, "-c", THREADS, json.dumps(plan)], capture_output=True)
    assert proc.returncode == 0, proc.stderr.decode()
    assert json.loads(proc.stderr) == [0] * 18
    console = proc.stdout.decode()
    blocks = list(RUN_BLOCK.finditer(console))
    # each run's console is whole and alone: the blocks follow one another and fill it all
    assert "".join(m[0] for m in blocks) == console and len(blocks) == 18
    for match in blocks:
        n = int(match[2])
        assert n in counts and int(match[1]) == 2 * n
    for n in counts:  # each file holds what one whole run wrote
        rows = (tmp_path / f"p{n}" / "QueuedEdit.txt").read_text().splitlines()
        assert len(rows) in counts and set(rows) == {"0.500000\t 4.000000 \t 0.125000 "}
        assert (tmp_path / f"p{n}" / "OrderedPlysFile.txt").read_text().count("\n") == 1
