"""The full-size benchmark: a whole run beside its yardsticks, measured in one session,
alternating the commands, medians of REPEATS repetitions; then memory and the check that
the run's output is unchanged."""

import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(HERE, "data")
BUILD = os.path.join(ROOT, "build", "bench")
DEM = os.path.join(DATA, "DEMxyz.txt")
SDPS = os.path.join(DATA, "RawSDPs.txt")
REFERENCE = os.path.join(HERE, "reference.sha256")
REPEATS = int(os.environ.get("RILLWARD_BENCH_REPEATS", "7"))
OUTPUTS = ["LogFile.txt", "OrderedPlysFile.txt", "OrderedVtxsFile.txt", "DrainFeasNetwork.txt", "QueuedEdit.txt"]
TIMING = re.compile(rb"\n Executed in (\d+\.\d+) seconds wall time and (\d+\.\d+) CPU seconds$")

RUN = """
import sys, Rillward
dem, sdps, out, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
Rillward.setDEM(dem); Rillward.setRawSDPs(sdps)
for setter, name in [("setLogFile", "LogFile.txt"), ("setOrderedPlyFile", "OrderedPlysFile.txt"),
                     ("setOrderedVtxFile", "OrderedVtxsFile.txt"), ("setDrainFeatureFile", "DrainFeasNetwork.txt"),
                     ("setQueueEditFile", "QueuedEdit.txt")]:
    getattr(Rillward, setter)(out + "/" + name)
def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (__import__("os").sysconf("SC_PAGE_SIZE") // 1024)
status = Rillward.main()
after_one = rss_kb()
for _ in range(runs - 1):
    Rillward.main()
# The peak of this process's own memory: ru_maxrss would start from the bench's own
# peak, which a process started through vfork inherits.
with open("/proc/self/status") as f:
    peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
sys.stderr.write("memory %d %d %d status %d\\n" % (peak_kb, after_one, rss_kb(), status))
"""

PANDAS = """
import sys, time
import numpy as np, pandas as pd
start = time.perf_counter()
dem = pd.read_csv(sys.argv[1], sep="\\t", engine="c", usecols=[2], dtype=np.float64)
grid = np.zeros((1001, 1001)); grid[:1000, :1000] = dem.iloc[:, 0].to_numpy().reshape(1000, 1000)
sdps = pd.read_csv(sys.argv[2], sep="\\t", engine="c", usecols=[0, 1, 4, 6],
                   dtype={0: np.float64, 1: np.float64, 4: np.int32, 6: np.float64})
xyzd = np.zeros((250000, 4)); n = len(sdps)
xyzd[:n, 0] = sdps.iloc[:, 0]; xyzd[:n, 1] = sdps.iloc[:, 1]; xyzd[:n, 3] = sdps.iloc[:, 3]
print("%.6f" % (time.perf_counter() - start))
"""


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DRILLWARD_BUILD_BENCH=ON"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--parallel"], check=True, stdout=subprocess.DEVNULL)


def module_run(out, runs=1):
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", RUN, DEM, SDPS, out, str(runs)], capture_output=True)
    process = time.perf_counter() - start
    match = TIMING.search(proc.stdout)
    if not match:
        sys.exit(f"the run did not complete: {proc.stdout[-300:]!r} {proc.stderr[-300:]!r}")
    memory = [int(v) for v in re.search(rb"memory (\d+) (\d+) (\d+)", proc.stderr).groups()]
    return float(match.group(1)), process, proc.stdout[: match.start()], memory


def program(name, *args):
    out = subprocess.run([os.path.join(BUILD, name), *args], capture_output=True, text=True, check=True)
    return out.stdout.split(), out.stderr.split()


def output_digest(console, out):
    h = hashlib.sha256(console)
    for name in OUTPUTS:
        with open(os.path.join(out, name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def command_rows():
    """rillward prepare (default options) on the full tile as a GeoTIFF and a GeoPackage of 50,000
    lines, and rillward report (no GeoJSON) of its run: wall time of each whole command, the
    interpreter's start included, the two taking turns."""
    subprocess.run([sys.executable, os.path.join(HERE, "make_gis_tile.py")], check=True, stdout=subprocess.DEVNULL)
    tif, gpkg = os.path.join(DATA, "dem.tif"), os.path.join(DATA, "drains.gpkg")
    times = {"prepare": [], "report": [], "yardstick": []}
    with tempfile.TemporaryDirectory() as d:
        tile, result = os.path.join(d, "tile"), os.path.join(d, "result")
        cli = [sys.executable, "-m", "rillward_cli"]

        def timed(key, args):
            start = time.perf_counter()
            proc = subprocess.run(cli + args, capture_output=True)
            if proc.returncode != 0:
                sys.exit(f"rillward {key} failed: {proc.stderr.decode()[-500:]}")
            times[key].append(time.perf_counter() - start)

        def yardstick():
            start = time.perf_counter()
            subprocess.run([sys.executable, "-c", COPY_LINES, gpkg, os.path.join(d, "copy.gpkg")], check=True)
            times["yardstick"].append(time.perf_counter() - start)

        for repetition in range(max(1, min(REPEATS, 5))):
            yardstick()
            timed("prepare", ["prepare", "--dem", tif, "--lines", gpkg, "--out", tile])
            if repetition == 0:
                subprocess.run(cli + ["run", "--dem", os.path.join(tile, "DEMxyz.txt"), "--sdps",
                                      os.path.join(tile, "RawSDPs.txt"), "--out", result], check=True,
                               capture_output=True)
            timed("report", ["report", result])
        verdict = subprocess.run([sys.executable, "-c", VERDICT_TIME, result], capture_output=True, text=True,
                                 check=True).stdout.split()
    print(f"\n  the rillward command on the full tile (GeoTIFF, GeoPackage of 50,000 lines), wall time of the "
          f"whole process, {len(times['prepare'])} turns")
    yard = statistics.median(times["yardstick"])
    print(f"  {'yardstick: the lines copied by GDAL row by row':<45} {yard:9.2f} s  {'':13}  "
          f"{min(times['yardstick']):6.2f} s   (pyogrio read and write, its interpreter's start included)")
    for key, target in (("prepare", 1.5), ("report", 2.5)):
        med, best = statistics.median(times[key]), min(times[key])
        print(f"  rillward {key:<36} {med:9.2f} s  {med / yard:5.2f} x yard  {best:6.2f} s   target <= {target:.1f} s "
              f"on the developers' machine")
    med, best = statistics.median(map(float, verdict)), min(map(float, verdict))
    print(f"  {'of report: verdict, profiles, findings':<45} {med:9.2f} s  {'':13}  {best:6.2f} s   target <= 0.5 s")


# The yardstick of the commands' rows: the GeoPackage of lines read and written again through GDAL's
# own row writer, in a process of its own (what any GIS tool pays for the same rows on this machine).
COPY_LINES = """
import os, sys, pyogrio
if os.path.exists(sys.argv[2]):
    os.remove(sys.argv[2])
meta, _, wkb, data = pyogrio.raw.read(sys.argv[1])
pyogrio.raw.write(sys.argv[2], wkb, data, list(meta["fields"]), driver="GPKG", geometry_type=meta["geometry_type"],
                  crs=meta["crs"], promote_to_multi=False)
"""

# The command's own analysis of a run (profiles, the network's verdict, the findings), timed in
# one process over five turns.
VERDICT_TIME = """
import sys, time
from rillward_cli.analysis import flow_analysis
from rillward_cli.analysis import run_rule as flow
from rillward_cli.commands import report
from rillward_cli.run import folder as run_folder
from rillward_cli.run import results as run_data
record = run_folder.load_run(sys.argv[1])
net = run_data.load_network(record)
d = run_data.endpoint_differences(net)
dirs = flow.directions(d, run_data.run_threshold(d, record["threshold"]))
for _ in range(5):
    start = time.perf_counter()
    checks = flow_analysis.geometry_checks(net.xy, net.first, net.cut, flow_analysis.no_crossings(net), 2)
    report.analysed(net, dirs, None, checks)
    print(time.perf_counter() - start)
"""

# One tile task of the area check in this process (its planning done first): the tile of the
# 100-tile area with the median count of features, forced to run again; seconds of each turn.
TILE_TASK = """
import glob, os, sys, tempfile, time
from rillward_cli.area import pipeline, tile_tasks
from rillward_cli.area.planning import plan
from rillward_cli.area.planning.line_rows import read_line_rows
from rillward_cli.area.planning.options import CheckOptions
from rillward_cli.area.tasks.task import run_tile
folder, turns, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lines, dems = os.path.join(folder, "drains.gpkg"), sorted(glob.glob(os.path.join(folder, "*.tif")))
rows = read_line_rows(lines, "drains", None)
rasters = plan.read_rasters(dems)
pieces = plan.line_pieces(lines, "drains", rows.fids, rows.bounds, rasters, rows.long_wkb)
tiles = plan.plan_tiles(rows.fids, rows.bounds, rasters, 0.7, pieces, rows.hashes)
area = pipeline.Plan(tiles, rows.fids, rasters, "drains", None, plan.edge_rules(rows.bounds, tiles, pieces))
tile = sorted(tiles, key=lambda t: len(t.fids))[len(tiles) // 2]
spec = tile_tasks.tile_spec(area, CheckOptions(dems=tuple(dems), lines=lines, out=out, snap=0.7, force=True), tile)
run_tile(spec)  # the process's first task pays for its imports and ready tables
for _ in range(turns):
    start = time.perf_counter()
    result = run_tile(spec)
    print(time.perf_counter() - start)
assert result["status"] == "done", result
"""


def tile_task_row():
    """One tile task of rillward check (--snap 0.7, the 100-tile area's tile of the median count of
    features) in one process, median of REPEATS, beside the commands' yardstick in the same run."""
    rasters, lines = area_folder(100)
    subprocess.run([sys.executable, os.path.join(HERE, "make_gis_tile.py")], check=True, stdout=subprocess.DEVNULL)
    gpkg = os.path.join(DATA, "drains.gpkg")
    yard, tasks = [], []
    with tempfile.TemporaryDirectory(dir=DATA) as d:
        for _ in range(3):
            start = time.perf_counter()
            subprocess.run([sys.executable, "-c", COPY_LINES, gpkg, os.path.join(d, "copy.gpkg")], check=True)
            yard.append(time.perf_counter() - start)
            got = subprocess.run([sys.executable, "-c", TILE_TASK, os.path.dirname(lines), str(REPEATS), d],
                                 capture_output=True, text=True, check=True).stdout.split()
            tasks += [float(v) for v in got]
    y, med = statistics.median(yard), statistics.median(tasks)
    print(f"\n  one tile task of rillward check (--snap 0.7, a tile of the 100-tile area), {len(tasks)} turns in 3 "
          f"processes")
    print(f"  {'yardstick: the lines copied by GDAL row by row':<45} {y:9.2f} s")
    print(f"  {'tile task':<45} {med:9.2f} s  {med / y:5.2f} x yard  {min(tasks):6.2f} s   target <= 0.5 s on the "
          f"developers' machine")


AREA = os.path.join(DATA, "area")
VERDICT_SUMMARY = re.compile(r"of which the verdict and findings (\S+) s")
# The verdict's time in the caller and on the workers, its batches of parts across tiles.
VERDICT_SPLIT = re.compile(r"verdict and findings (\S+) s here, (\S+) s on the workers; (\d+) batches of parts across "
                           r"tiles, (\d+) decided again")
AREA_SUMMARY = re.compile(r"in (\S+) s: (?:network preparation|planning) (\S+) s, cluster start (\S+) s, tile tasks (\S+) s "
                          r"\((\S+) s of work(?:; their results fetched in (\d+) batch(?:es)? in (\S+) s)?\), "
                          r"layers and map (\S+) s")
# The layers phase: the whole, the verdict here, the wait for the tiles' parts, the blocks or the
# assembly, the wait for the overview.
LAYERS_SUMMARY = re.compile(r"layers and map (\S+) s \(of which the verdict and findings (\S+) s here, .*?; waiting for "
                            r"the tiles' parts (\S+) s, then (for the blocks|the assembly) (\S+) s, waiting for the "
                            r"overview (\S+) s[,)]")
UNCHANGED_SUMMARY = re.compile(r"nothing changed since the last complete check: .* in (\S+) s")
# Areas of the scaling rows: tiles, (km east, km south).
AREA_SIZES = {25: (5, 5), 100: (10, 10), 130: (13, 10), 400: (20, 20), 1000: (25, 40)}
# The calling process's own high-water mark, written when it exits (its workers are processes of
# their own, started apart).
CHECK = """
import atexit, runpy, sys
record = sys.argv[1]
def peak():
    with open("/proc/self/status") as f:
        kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    with open(record, "w") as f:
        f.write(str(kb))
atexit.register(peak)
sys.argv = ["rillward"] + sys.argv[2:]
runpy.run_module("rillward_cli", run_name="__main__")
"""


def area_folder(tiles):
    """The generated area of TILES tiles under bench/data/ (made once): its rasters and lines."""
    sys.path.insert(0, os.path.join(ROOT, "src"))
    from rillward_cli.samples import area_data

    km_east, km_south = AREA_SIZES[tiles]
    folder = AREA if tiles == 25 else f"{AREA}_{tiles}"
    marker = os.path.join(folder, "drains.gpkg")
    if not os.path.exists(marker):
        start = time.perf_counter()
        area_data.write_area(folder + ".part", 513000.0, 4652000.0, km_east, km_south)
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.rename(folder + ".part", folder)
        print(f"  (generated the {tiles}-tile area in {time.perf_counter() - start:.0f} s)", flush=True)
    rasters = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".tif"))
    return rasters, marker


def folder_bytes(path):
    total = 0
    for parent, _, names in os.walk(path):
        for name in names:
            total += os.lstat(os.path.join(parent, name)).st_size
    return total


def check_once(rasters, lines, out, workers=(), env=None):
    """One rillward check: (wall, summary figures, calling process peak MB, worker peaks MB, its
    stderr, the tasks' seconds of evidence)."""
    with tempfile.NamedTemporaryFile() as peak_file:
        start = time.perf_counter()
        proc = subprocess.run([sys.executable, "-c", CHECK, peak_file.name, "check", "--dem", *rasters, "--lines",
                               lines, "--out", out, "--snap", "0.7", *workers], capture_output=True, text=True,
                              env=env)
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"rillward check failed: {proc.stderr[-800:]}")
        caller = int(open(peak_file.name).read() or 0) / 1024
    found = AREA_SUMMARY.search(proc.stderr)
    # A re-run with nothing changed has no phases: it gives the last check's summary again.
    kept = None if found else UNCHANGED_SUMMARY.search(proc.stderr)
    # wall, planning, cluster, tasks, their work, layers, then the tiles' results' fetch and in how many
    # batches (0 when not said).
    figures = ([float(v or 0.0) for v in found.group(1, 2, 3, 4, 5, 8, 7, 6)] if found else
               [float(kept.group(1))] + [0.0] * 7)
    peaks, evidence = [], 0.0
    for name in os.listdir(os.path.join(out, "tiles")):
        try:
            with open(os.path.join(out, "tiles", name, "result.json")) as f:
                kept = json.load(f)
            peaks.append(kept["peak_kb"] / 1024)
            evidence += kept.get("evidence_seconds", 0.0)
        except (OSError, ValueError, KeyError):
            pass
    return wall, figures, caller, peaks, proc.stderr, evidence


def area_rows():
    """rillward check on a generated 5 x 5 km area (25 tiles, about 1,000 lines and 10,000
    vertices per km², moved ends and T-junctions): wall time from start to exit on the default
    local cluster, on 8 workers and on 1."""
    rasters, marker = area_folder(25)
    rows = []
    for label, workers in (("default local cluster", []), ("8 workers", ["--workers", "8"]),
                           ("1 worker", ["--workers", "1"])):
        with tempfile.TemporaryDirectory() as out:
            wall, figures, _, peaks, stderr, evidence = check_once(rasters, marker, out, workers)
            verdict = float(VERDICT_SUMMARY.search(stderr).group(1))
            rows.append((label, wall, figures, max(peaks), len(peaks), verdict, evidence))
    print(f"\n  rillward check on a generated 5 x 5 km area, {rows[0][4]} tiles, wall time from start to exit "
          f"({os.cpu_count()} cores here)")
    for label, wall, f, peak, tiles, verdict, evidence in rows:
        outside = (wall - f[3]) / wall
        print(f"  {label:<24} {wall:7.1f} s  {tiles / wall:5.2f} tiles/s  outside the tile tasks {outside:4.0%}"
              f"  (preparation {f[1]:.1f} s, cluster {f[2]:.1f} s, layers {f[5]:.1f} s)  peak per worker {peak:5.0f} MB")
        # The verdict's share: the area step in the caller, and the tiles' evidence spread over the tasks.
        share = (verdict + evidence * f[3] / max(f[4], 1e-9)) / wall
        print(f"  {'':24} verdict and findings {verdict:.1f} s in the caller, {evidence:.1f} s of the tasks' work: "
              f"{share:.0%} of the wall (target <= 10 %)")
    eight, one = rows[1][1], rows[2][1]
    print(f"  target: <= 15 s for 25 tiles on 16 cores: {rows[0][1]:.1f} s; parallel efficiency 1 worker / (8 x 8 "
          f"workers) >= 0.6: {one / (8 * eight):.2f}; peak <= 500 MB per worker: {max(r[3] for r in rows):.0f} MB")
    print(f"  tiles per hour per core, from the 1-worker run: {3600 * rows[2][4] / one:.0f}")


REUSED = re.compile(r"\((\d+) reused from an earlier check\)")


def move_middle_feature(lines):
    """The feature nearest the middle of the area's lines moved east by 0.4 m, in place."""
    sys.path.insert(0, os.path.join(ROOT, "src"))
    import numpy as np
    import pyogrio

    from rillward_cli.samples import area_data

    fids, bounds = pyogrio.read_bounds(lines)
    middle = (bounds[:2].mean(axis=1) + bounds[2:].mean(axis=1)) / 2
    centre = (bounds[:2] + bounds[2:]) / 2
    nearest = int(np.argmin(np.hypot(*(centre - middle[:, None]))))
    area_data.move_feature(lines, int(fids[nearest]), 0.4)


def scaling_rows(sizes, workers=()):
    """rillward check on generated areas of SIZES tiles on the default local cluster (or with
    WORKERS, the check's --workers option), each phase apart, then again with nothing changed; the
    tile folders' disk kept."""
    cluster = f"local cluster of {workers[1]}" if workers else "default local cluster"
    print(f"\n  rillward check at scale (generated areas, --snap 0.7, {cluster}, {os.cpu_count()} cores): "
          f"wall from start to exit; phases as the check reports them")
    print(f"  {'tiles':>5} {'wall':>7} {'prep':>6} {'cluster':>7} {'tasks':>7} {'per tile':>8} {'layers':>6} "
          f"{'serial':>6} {'caller':>7} {'worker':>7} {'re-run':>7} {'disk/tile':>9}")
    callers = []
    for tiles in sizes:
        rasters, generated = area_folder(tiles)
        with tempfile.TemporaryDirectory(dir=DATA) as out, tempfile.TemporaryDirectory(dir=DATA) as lines_dir:
            # The lines copied beside: one of their features is moved for the last re-run.
            marker = os.path.join(lines_dir, "drains.gpkg")
            shutil.copyfile(generated, marker)
            wall, f, caller, peaks, first_err, _ = check_once(rasters, marker, out, workers)
            disk = folder_bytes(os.path.join(out, "tiles")) / max(1, len(os.listdir(os.path.join(out, "tiles"))))
            again, g, _, _, _, _ = check_once(rasters, marker, out, workers)
            move_middle_feature(marker)
            moved, m, _, _, moved_err, _ = check_once(rasters, marker, out, workers)
        done = len(peaks)
        serial = (wall - f[3]) / wall
        print(f"  {tiles:>5} {wall:6.1f}s {f[1]:5.1f}s {f[2]:6.1f}s {f[3]:6.1f}s {f[4] / max(1, done):7.2f}s "
              f"{f[5]:5.1f}s {serial:6.0%} {caller:5.0f}MB {max(peaks, default=0):5.0f}MB {again:6.1f}s "
              f"{disk / 1e6:7.2f}MB", flush=True)
        print(f"  {'':>5} {layers_line(first_err)}", flush=True)
        print(f"  {'':>5} re-run {again / wall:.1%} of the first (preparation {g[1]:.1f} s, tasks {g[3]:.1f} s, "
              f"layers {g[5]:.1f} s; the check's own time {g[0]:.1f} s)", flush=True)
        # The caller's memory: its peak per tile, and its growth per tile over the next smaller area.
        callers.append((tiles, caller))
        growth = (f"{(caller - callers[-2][1]) / (tiles - callers[-2][0]):.3f} MB per tile more than at "
                  f"{callers[-2][0]} tiles" if len(callers) > 1 else "")
        print(f"  {'':>5} caller peak {caller:.0f} MB, {caller / tiles:.3f} MB per tile; {growth}", flush=True)
        split, moved_split = VERDICT_SPLIT.search(first_err), VERDICT_SPLIT.search(moved_err)
        if split and moved_split:
            print(f"  {'':>5} verdict {float(split[1]):.1f} s in the caller, {float(split[2]):.1f} s on the workers "
                  f"({split[3]} batches of parts across tiles); one feature moved: {float(moved_split[1]):.1f} s in the "
                  f"caller, {float(moved_split[2]):.1f} s on the workers ({moved_split[4]} of {moved_split[3]} batches "
                  f"decided again)", flush=True)
        reused = REUSED.search(moved_err)
        print(f"  {'':>5} one feature moved: {moved:.1f} s, {moved / wall:.1%} of the first ({reused.group(1) if reused else 0}"
              f" tiles reused; planning {m[1]:.1f} s, tasks {m[3]:.1f} s ({m[4]:.1f} s of work), layers {m[5]:.1f} s)",
              flush=True)
    print("  targets: 1,000 tiles <= 300 s, 100 <= 30 s; serial <= 10 %; caller <= 1 GB, worker <= 500 MB; "
          "re-run <= 5 %; disk <= 1 MB per tile; <= 0.5 s of a worker per tile")


BLOCKS_WRITTEN = re.compile(r"\((\d+) blocks, (\d+) of them written")


def mtimes(folder, pattern):
    import glob

    return {p: os.stat(p).st_mtime_ns for p in glob.glob(os.path.join(folder, pattern))}


def changed(before, after):
    return sum(after.get(p) != t for p, t in before.items()) + len(set(after) - set(before))


def raise_dem(path, metres=1.0):
    """The raster's elevations raised by METRES, in place (its nodata cells left as they are)."""
    import numpy as np
    import rasterio

    with rasterio.open(path, "r+") as dst:
        z = dst.read(1)
        keep = z == dst.nodata if dst.nodata is not None else np.zeros(z.shape, bool)
        dst.write(np.where(keep, z, z + metres).astype(z.dtype), 1)


def rerun_rows(tiles, workers=4, per=5):
    """rillward check --layout blocks on the generated area of TILES tiles (a local cluster of
    WORKERS, blocks of PER x PER tiles), then again after one feature moved 0.4 m, after one
    tile's DEM raised 1 m, and with nothing changed: each re-run's wall against the first's, the
    tiles run again, the blocks and the relief's pieces written again; and the first run's serial
    share and the caller's time per tile fetching the tiles' results."""
    rasters, generated = area_folder(tiles)
    env = dict(os.environ, RILLWARD_BLOCK_TILES=str(per))
    flags = ["--workers", str(workers), "--layout", "blocks"]
    print(f"\n  rillward check --layout blocks on a generated area of {tiles} tiles (--snap 0.7, --workers {workers}, "
          f"blocks of {per} x {per} tiles): local re-runs against the first run")
    with tempfile.TemporaryDirectory(dir=DATA) as out, tempfile.TemporaryDirectory(dir=DATA) as copies:
        marker = os.path.join(copies, "drains.gpkg")
        shutil.copyfile(generated, marker)
        # The middle tile's raster copied beside: it is the one raised.
        middle = sorted(rasters)[len(rasters) // 2]
        raised = os.path.join(copies, os.path.basename(middle))
        shutil.copyfile(middle, raised)
        given = [raised if r == middle else r for r in rasters]

        def state():
            return (mtimes(out, "tiles/*/result.json"), mtimes(out, "network/blocks/*.gpkg"),
                    mtimes(out, "tiles/relief/*.npz"))

        wall, f, caller, _, err, _ = check_once(given, marker, out, flags, env)
        done = len(state()[0])
        print(f"  first run {wall:6.1f} s: serial share {(wall - f[3]) / wall:.0%} (the wall outside the tile tasks), "
              f"the caller fetching the tiles' results {1000 * f[6] / max(1, done):.2f} ms per tile "
              f"({f[6] / max(f[3], 1e-9):.1%} of the tile tasks' wall; {done / max(1.0, f[7]):.1f} tiles a batch), "
              f"caller peak {caller:.0f} MB "
              f"({caller / max(1, done):.3f} MB per tile); {BLOCKS_WRITTEN.search(err).group(0)[1:]}", flush=True)
        for label, change in (("one feature moved 0.4 m", lambda: move_middle_feature(marker)),
                              ("one tile's DEM raised 1 m", lambda: raise_dem(raised)),
                              ("nothing changed", lambda: None)):
            before = state()
            change()
            again, g, _, _, err, _ = check_once(given, marker, out, flags, env)
            after = state()
            blocks = BLOCKS_WRITTEN.search(err)
            print(f"  {label:<26} {again:6.1f} s, {again / wall:6.1%} of the first: {changed(before[0], after[0])} of "
                  f"{done} tiles run again, {changed(before[1], after[1])} of {len(after[1])} blocks written again"
                  f"{' (' + blocks.group(2) + ' said)' if blocks else ''}, {changed(before[2], after[2])} of "
                  f"{len(after[2])} pieces of the relief read again", flush=True)
            if g[1]:
                print(f"  {'':<26} planning {g[1]:.1f} s, cluster start {g[2]:.1f} s, tile tasks {g[3]:.1f} s (their "
                      f"results fetched in {g[6]:.1f} s, {done / max(1.0, g[7]):.1f} tiles a batch), layers and map "
                      f"{g[5]:.1f} s; {layers_line(err)}", flush=True)
    print("  targets: one feature moved <= 5 % of the first; only the changed tiles' blocks written again")


def layers_line(stderr):
    """The layers phase as the check times it; the rest (the verdict's batches on the workers among
    it) is what no figure holds."""
    found = LAYERS_SUMMARY.search(stderr)
    if not found:
        return "of the layers: no figures"
    whole, verdict, parts, then, after, overview = (float(v) if n != 3 else v for n, v in enumerate(found.groups()))
    rest = whole - verdict - parts - after - overview
    return (f"of the layers: the verdict {verdict:.1f} s, waiting for the tiles' parts {parts:.1f} s, then {then} "
            f"{after:.1f} s, waiting for the overview {overview:.1f} s; the rest {rest:.1f} s")


def layout_rows(sizes):
    """rillward check on generated areas of SIZES tiles, --layout single beside --layout blocks
    (the default local cluster): the serial share, the calling process's time outside the tile
    tasks over the wall."""
    print(f"\n  rillward check, one network.gpkg against blocks of 10 x 10 tiles (generated areas, --snap 0.7, default "
          f"local cluster, {os.cpu_count()} cores): wall from start to exit")
    print(f"  {'tiles':>5} {'layout':<7} {'wall':>7} {'prep':>6} {'cluster':>7} {'tasks':>7} {'layers':>7} {'serial':>6} "
          f"{'caller':>7}")
    for tiles in sizes:
        rasters, lines = area_folder(tiles)
        for layout in ("single", "blocks"):
            with tempfile.TemporaryDirectory(dir=DATA) as out:
                wall, f, caller, _, stderr, _ = check_once(rasters, lines, out, ["--layout", layout])
            print(f"  {tiles:>5} {layout:<7} {wall:6.1f}s {f[1]:5.1f}s {f[2]:6.1f}s {f[3]:6.1f}s {f[5]:6.1f}s "
                  f"{(wall - f[3]) / wall:6.0%} {caller:5.0f}MB", flush=True)
            print(f"  {'':>5} {'':<7} {layers_line(stderr)}", flush=True)
    print("  target: serial <= 10 %")


def corrected_rows(tiles=130):
    """The corrected copy of the user's layer (about 1,000 features a tile: 130,000 on 130 tiles)
    beside the check that gives its verdict: the copy written from the check's network.gpkg as
    the check writes it, its time against the check's wall (target <= 10 %)."""
    sys.path.insert(0, os.path.join(ROOT, "src"))
    import numpy as np
    import pyogrio

    from rillward_cli.output.corrected_copy import write_corrected

    rasters, marker = area_folder(tiles)
    with tempfile.TemporaryDirectory(dir=DATA) as out:
        wall, _, _, _, _, _ = check_once(rasters, marker, out)
        net = os.path.join(out, "network.gpkg")
        meta, _, _, data = pyogrio.raw.read(net, layer="features", read_geometry=False,
                                            columns=["source_fid", "against_flow"])
        fids, against = data[0], np.where(np.isnan(data[1].astype(float)), -1, data[1])
        meta, _, _, found = pyogrio.raw.read(net, layer="findings", read_geometry=False,
                                             columns=["kind", "source_fid", "status", "severity"])
        table = {"kind": found[0], "source_fid": found[1], "severity": found[3]}
        times = []
        for _ in range(3):
            start = time.perf_counter()
            counts = write_corrected(os.path.join(out, "corrected.gpkg"), marker, None, fids, against, table, found[2])
            times.append(time.perf_counter() - start)
    copy = sorted(times)[1]
    print(f"\n  corrected copy of {len(fids):,} features ({', '.join(f'{n} {s}' for s, n in counts.items())}): "
          f"{copy:.2f} s (median of 3) beside the check's {wall:.1f} s: {copy / wall:.1%} of it (target <= 10 %)")


def corrected_3d_rows(tiles=130, workers=4):
    """The corrected copy in 3D (--z monotonic, and --z dem) of the same 130,000 features beside
    the check that gives its verdict (run with the copy's samples of the DEM, on WORKERS
    workers), against the copy that keeps the lines' Z: each its time against the check's wall
    (target <= 15 %)."""
    sys.path.insert(0, os.path.join(ROOT, "src"))
    import numpy as np
    import pyogrio

    from rillward_cli.area.tasks.tile_z import gathered
    from rillward_cli.output.corrected_copy import copy_plan, write_corrected

    rasters, marker = area_folder(tiles)
    with tempfile.TemporaryDirectory(dir=DATA) as out:
        plain, _, _, _, _, _ = check_once(rasters, marker, out, ["--workers", str(workers)])
    with tempfile.TemporaryDirectory(dir=DATA) as out:
        first = os.path.join(out, "first.gpkg")
        wall, _, _, _, _, _ = check_once(rasters, marker, out, ["--workers", str(workers), "--corrected", first,
                                                                "--z", "monotonic"])
        net = os.path.join(out, "network.gpkg")
        meta, _, _, data = pyogrio.raw.read(net, layer="features", read_geometry=False,
                                            columns=["source_fid", "against_flow"])
        fids, against = data[0], np.where(np.isnan(data[1].astype(float)), -1, data[1])
        meta, _, _, found = pyogrio.raw.read(net, layer="findings", read_geometry=False,
                                             columns=["kind", "source_fid", "status", "severity"])
        table = {"kind": found[0], "source_fid": found[1], "severity": found[3]}
        folders = [os.path.join(out, "tiles", n) for n in sorted(os.listdir(os.path.join(out, "tiles")))]
        print(f"\n  the corrected copy of {len(fids):,} features beside the check's {wall:.1f} s ({workers} workers; "
              f"{plain:.1f} s without the copy's samples of the DEM):")
        for z in ("keep", "dem", "monotonic"):
            path = os.path.join(out, f"corrected_{z}.gpkg")
            times = []
            for _ in range(3):
                start = time.perf_counter()
                plan = copy_plan(path, marker, None, fids, z=z, snap=0.7)
                write_corrected(path, marker, None, fids, against, table, found[2], plan,
                                (lambda: gathered(folders)) if z != "keep" else None)
                times.append(time.perf_counter() - start)
            copy = sorted(times)[1]
            print(f"    --z {z:<9} {copy:6.2f} s (median of 3): {copy / wall:.1%} of the check (target <= 15 %)",
                  flush=True)


def cluster_row(label, wall, f, caller):
    print(f"  {label:<34} {wall:6.1f}s {f[1]:5.1f}s {f[2]:6.1f}s {f[3]:6.1f}s {f[4] / max(1.0, f[3]):5.1f}x "
          f"{f[5]:6.1f}s {(wall - f[3]) / wall:6.0%} {caller:5.0f}MB", flush=True)


CLUSTER_HEAD = (f"  {'':<34} {'wall':>7} {'prep':>6} {'cluster':>7} {'tasks':>7} {'busy':>6} {'layers':>7} "
                f"{'serial':>6} {'caller':>7}")


def workers_rows(tiles):
    """rillward check on the same generated area of TILES tiles on a local cluster of 5 workers,
    then of 15, side by side: 'busy' is the tasks' work over their wall (how many workers were
    kept busy), 'serial' the share of the wall outside the tile tasks."""
    rasters, lines = area_folder(tiles)
    print(f"\n  rillward check on a generated area of {tiles} tiles (--snap 0.7), local clusters of 5 and 15 workers "
          f"({os.cpu_count()} cores here): wall from start to exit")
    print(CLUSTER_HEAD)
    walls = {}
    for n in (5, 15):
        with tempfile.TemporaryDirectory(dir=DATA) as out:
            wall, f, caller, _, _, _ = check_once(rasters, lines, out, ["--workers", str(n)])
        walls[n] = wall
        cluster_row(f"--workers {n}", wall, f, caller)
    print(f"  15 workers against 5: {walls[5] / walls[15]:.2f}x as fast (target >= 2.4; 3.0 would be all parallel)")


def start_machines(count, workers, memory):
    """A Dask scheduler and COUNT worker processes apart (each a machine of WORKERS single-threaded
    workers under nannies, MEMORY each), on this host; returns (address, processes)."""
    import json

    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    folder = tempfile.mkdtemp(dir=DATA)
    info = os.path.join(folder, "scheduler.json")
    processes = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                   "--scheduler-file", info], **quiet)]
    try:
        for _ in range(600):
            if os.path.exists(info) and open(info).read().strip():
                break
            time.sleep(0.1)
        address = json.load(open(info))["address"]
        processes += [subprocess.Popen([dask, "worker", address, "--nworkers", str(workers), "--nthreads", "1",
                                        "--memory-limit", memory, "--host", "127.0.0.1", "--no-dashboard"], **quiet)
                      for _ in range(count)]
        import distributed

        with distributed.Client(address, timeout="60s") as client:
            client.wait_for_workers(count * workers, timeout=300)
    except BaseException:
        stop_machines(processes)
        raise
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return address, processes


def stop_machines(processes):
    for p in reversed(processes):  # each worker process stops its nannies and their workers
        p.terminate()
    for p in reversed(processes):
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def machines_rows(tiles, workers=5, memory="1.5GiB"):
    """rillward check --scheduler on the same generated area of TILES tiles: one simulated machine
    (a dask worker process of WORKERS workers of one thread, MEMORY each, apart from the check),
    then three, each against a scheduler of its own started apart."""
    rasters, lines = area_folder(tiles)
    print(f"\n  rillward check --scheduler on a generated area of {tiles} tiles (--snap 0.7): simulated machines, "
          f"each  dask worker --nworkers {workers} --nthreads 1 --memory-limit {memory}  apart, on this host "
          f"({os.cpu_count()} cores)")
    print(CLUSTER_HEAD)
    walls = {}
    for count in (1, 3):
        address, processes = start_machines(count, workers, memory)
        try:
            with tempfile.TemporaryDirectory(dir=DATA) as out:
                wall, f, caller, _, _, _ = check_once(rasters, lines, out, ["--scheduler", address])
        finally:
            stop_machines(processes)
        walls[count] = wall
        cluster_row(f"{count} machine{'s' if count > 1 else ''} of {workers} workers", wall, f, caller)
    print(f"  three machines against one: {walls[1] / walls[3]:.2f}x as fast (target >= 2.5)")


# The plan's parts, timed alone in a process of their own: GDAL's read of every row (ids,
# geometries, the network field) through Arrow with nothing worked out, the boxes as GDAL's
# envelopes (how the plan read them before), the one pass (boxes, hashes, the long lines' WKB),
# the rasters' headers, and the plan from them.
PLANNING = """
import glob, os, sys, time, warnings
import pyogrio
from rillward_cli.area.planning import plan
from rillward_cli.area.planning.line_rows import read_line_rows
warnings.simplefilter("ignore")
folder = sys.argv[1]
lines, dems = os.path.join(folder, "drains.gpkg"), sorted(glob.glob(os.path.join(folder, "*.tif")))
def timed(f):
    start = time.perf_counter()
    value = f()
    return value, time.perf_counter() - start
def arrow():
    with pyogrio.raw.open_arrow(lines, return_fids=True, batch_size=32768, use_pyarrow=True,
                                columns=["network"]) as (_, reader):
        return sum(len(b) for b in reader)
_, floor = timed(arrow)
_, envelopes = timed(lambda: pyogrio.read_bounds(lines))
rows, one_pass = timed(lambda: read_line_rows(lines, "drains", "network"))
rasters, headers = timed(lambda: plan.read_rasters(dems))
def planned():
    pieces = plan.line_pieces(lines, "drains", rows.fids, rows.bounds, rasters, rows.long_wkb)
    tiles = plan.plan_tiles(rows.fids, rows.bounds, rasters, 0.7, pieces, rows.hashes)
    return plan.edge_rules(rows.bounds, tiles, pieces)
_, tiles = timed(planned)
print(floor, envelopes, one_pass, headers, tiles, len(rows.fids))
"""


def planning_rows(sizes):
    """The planning of rillward check (its 'planned in' figure, the command's start included) beside
    its parts and its floor, reading the lines' rows once through GDAL, on generated areas of SIZES
    tiles; medians of three."""
    print("\n  rillward check's planning against reading the lines' rows (generated areas, --snap 0.7, medians of 3)")
    print(f"  {'tiles':>5} {'features':>9} {'planning':>9} {'floor':>7} {'one pass':>9} {'rasters':>8} {'plan':>6} "
          f"{'envelopes':>9}")
    for tiles in sizes:
        rasters, lines = area_folder(tiles)
        parts, planned = [], []
        for _ in range(3):
            got = subprocess.run([sys.executable, "-c", PLANNING, os.path.dirname(lines)], capture_output=True,
                                 text=True, check=True).stdout.split()
            parts.append([float(v) for v in got[:5]])
            features = int(got[5])
            with tempfile.TemporaryDirectory(dir=DATA) as out:
                planned.append(planned_in(rasters, lines, out))
        floor, envelopes, one_pass, headers, plan = (statistics.median(p[k] for p in parts) for k in range(5))
        print(f"  {tiles:>5} {features:>9,} {statistics.median(planned):8.2f}s {floor:6.2f}s {one_pass:8.2f}s "
              f"{headers:7.2f}s {plan:5.2f}s {envelopes:8.2f}s", flush=True)
    print("  floor: GDAL reading every row through Arrow, nothing worked out; one pass: that read with every row's box, "
          "content hash and the long lines' WKB; rasters: their headers; plan: the tiles, their features and edge "
          "rules from those; envelopes: GDAL's boxes alone (read_bounds)")


PLANNED = re.compile(r"tiles may hold lines; planned in (\S+) s")


def planned_in(rasters, lines, out):
    """The check's own 'planned in' figure; the check is interrupted once it says it."""
    import signal

    proc = subprocess.Popen([sys.executable, "-m", "rillward_cli", "check", "--dem", *rasters, "--lines", lines,
                             "--out", out, "--snap", "0.7"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    found = None
    for line in proc.stderr:
        found = PLANNED.search(line)
        if found:
            proc.send_signal(signal.SIGINT)
            break
    proc.communicate(timeout=600)
    if not found:
        sys.exit("rillward check did not plan the area")
    return float(found.group(1))


def main():
    if "--corrected-3d" in sys.argv:  # the corrected copy in 3D alone
        corrected_3d_rows()
        return
    if "--corrected" in sys.argv:  # the corrected copy's row alone
        os.makedirs(DATA, exist_ok=True)
        corrected_rows()
        return 0
    for flag, rows in (("--worker-counts", workers_rows), ("--machines", machines_rows),
                       ("--planning", planning_rows)):
        if flag in sys.argv:  # not run by default: minutes each
            os.makedirs(DATA, exist_ok=True)
            value = sys.argv[sys.argv.index(flag) + 1]
            rows([int(v) for v in value.split(",")] if rows is planning_rows else int(value))
            return 0
    if "--reruns" in sys.argv:  # local re-runs at this size
        os.makedirs(DATA, exist_ok=True)
        rerun_rows(int(sys.argv[sys.argv.index("--reruns") + 1]))
        return 0
    if "--tile-task" in sys.argv:  # one tile task alone
        os.makedirs(DATA, exist_ok=True)
        tile_task_row()
        return 0
    if "--layouts" in sys.argv:  # single beside blocks alone, at these sizes
        os.makedirs(DATA, exist_ok=True)
        layout_rows([int(v) for v in sys.argv[sys.argv.index("--layouts") + 1].split(",")])
        return 0
    sizes = [int(v) for v in sys.argv[sys.argv.index("--areas") + 1].split(",")] if "--areas" in sys.argv else None
    if sizes:  # the scaling rows alone
        os.makedirs(DATA, exist_ok=True)
        workers = ["--workers", sys.argv[sys.argv.index("--workers") + 1]] if "--workers" in sys.argv else []
        scaling_rows(sizes, workers)
        return 0
    subprocess.run([sys.executable, os.path.join(HERE, "make_tile.py")], check=True, stdout=subprocess.DEVNULL)
    build()
    samples = {k: [] for k in ["run", "process", "floor", "plain", "plain_dem", "pandas", "dem", "sdp", "stats",
                               "nodes", "validate"]}
    with tempfile.TemporaryDirectory() as out:
        console = None

        def run_module():
            nonlocal console
            own, process, console, _ = module_run(out)
            samples["run"].append(own)
            samples["process"].append(process)

        def run_floor():
            samples["floor"].append(float(program("read_floor", DEM, SDPS)[0][0]))

        def run_plain():
            plain = program("plain_loaders", DEM, SDPS)[0]
            samples["plain"].append(float(plain[0]))
            samples["plain_dem"].append(float(plain[1]))

        def run_pandas():
            pandas = subprocess.run([sys.executable, "-c", PANDAS, DEM, SDPS], capture_output=True, text=True,
                                    check=True)
            samples["pandas"].append(float(pandas.stdout))

        def run_steps():
            steps = program("step_times", DEM, SDPS)[1]
            figures = dict(zip(steps[0:12:2], map(float, steps[1:12:2])))
            samples["dem"].append(figures["dem"])
            samples["sdp"].append(figures["sdp"])
            samples["stats"].append(figures["stats"])
            samples["nodes"].append(figures["nodeprep"] + figures["assign"])
            samples["validate"].append(figures["validate"])

        # Alternating, so that drift and noise fall on every command alike. The
        # pandas load comes last in each repetition and the others turn: a command
        # that follows the pandas load gets memory that load has just given back,
        # which this kind of machine hands out again slowly, and that should not
        # always be the same command.
        others = [run_module, run_floor, run_plain, run_steps]
        for repetition in range(REPEATS):
            turn = repetition % len(others)
            for command in others[turn:] + others[:turn] + [run_pandas]:
                command()
        digest = output_digest(console, out)
        _, _, _, memory = module_run(out, runs=50)
    med = {k: statistics.median(v) for k, v in samples.items()}
    best = {k: min(v) for k, v in samples.items()}
    loaders = med["dem"] + med["sdp"]
    def row(name, key, note=""):
        seconds = med[key]
        print(f"  {name:<44} {seconds * 1000:9.1f} ms  {seconds / med['floor']:6.1f} x floor  "
              f"{best[key] * 1000:8.1f} ms  {note}")

    print(f"\nFull tile: 1,000,001 DEM lines, 249,998 vertices in 50,000 polylines; medians of {REPEATS}"
          f" (and the best, which shared machines disturb least)\n")
    print(f"  {'':<44} {'median':>12}  {'':>13}  {'best':>8}")
    row("read floor (memchr over both files)", "floor")
    row("whole run, the run's own timing line", "run", f"target <= 5 x floor: {med['run'] / med['floor']:.1f}")
    row("whole run, the whole Python process", "process")
    row("  DEM load (loadDEMGrid)", "dem")
    row("  vertex load (loadSDPVertices)", "sdp")
    row("  statistics and their 50,000 rows", "stats", f"{med['stats'] / med['dem']:.2f} of DEM load")
    row("  node stores and node assignment", "nodes", f"{med['nodes'] / med['dem']:.2f} of DEM load")
    row("  validation", "validate")
    row("straightforward loaders (fgets, sscanf, atof)", "plain",
        f"target >= 8 x our loaders: {med['plain'] / loaders:.1f}")
    row("  of which the DEM", "plain_dem", f"{med['plain_dem'] / med['dem']:.1f} x our DEM load")
    row("pandas.read_csv + NumPy, load alone", "pandas",
        f"target >= 6 x whole run: {med['pandas'] / med['run']:.1f}")
    peak, one, fifty = memory
    print(f"\n  peak resident memory of the process   {peak / 1024:7.1f} MB  (target <= 90)")
    print(f"  resident after 1 run / after 50 runs  {one / 1024:7.1f} / {fifty / 1024:.1f} MB"
          f"  (growth {(fifty - one) / 1024:+.1f} MB, target <= 2)")
    command_rows()
    area_rows()
    scaling_rows(sorted(AREA_SIZES))
    corrected_rows()
    if not os.path.exists(REFERENCE):
        with open(REFERENCE, "w") as f:
            f.write(digest + "\n")
        print(f"\n  output digest recorded as the reference: {digest}")
        return 0
    with open(REFERENCE) as f:
        reference = f.read().strip()
    same = digest == reference
    print(f"\n  console and output files {'unchanged' if same else 'CHANGED'} (sha256 {digest[:16]})")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
