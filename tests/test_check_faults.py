"""rillward check when things go wrong around it, on a generated area of two tiles and real Dask
processes: two checks into one folder, workers that die (killed through the tests' hook, or from
outside), a cluster that does not start or has no worker, Ctrl-C to the whole process group at
several moments, a full disk, and --scheduler addresses that are not ones."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("rasterio")
pytest.importorskip("pyogrio")
pytest.importorskip("distributed")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward  # noqa: E402

from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
TILES = ["513_4652", "514_4652"]
PNG = b"\x89PNG\r\n\x1a\n"


# Cheap to make, so each process running these tests makes its own and the tests spread over them.
@pytest.fixture(scope="session")
def area(tmp_path_factory):
    d = tmp_path_factory.mktemp("faults")
    rasters, lines = area_data.write_area(str(d / "data"), WEST, NORTH, 2, 1)
    return d, ["--dem", *rasters, "--lines", lines, "--snap", "0.5"]


def command(*args, prelude=""):
    """rillward check in a child process; PRELUDE runs first (a slower step, say)."""
    return [sys.executable, "-c", prelude + "import sys, runpy\nsys.argv = ['rillward', 'check'] + sys.argv[1:]\n"
            "runpy.run_module('rillward_cli', run_name='__main__')", *map(str, args)]


def leftovers(out):
    """Half-written files and notes of attempts left in the check's folder or its tiles."""
    return [os.path.join(root, n) for root, _, names in os.walk(out) for n in names
            if ".part" in n or n == ".rillward-attempts"]


def wait_for(condition, seconds=60):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "the condition did not come"
        time.sleep(0.01)


@pytest.fixture(scope="module")
def two_checks(area):
    """A check with --workers 100, and a second one into its folder while it runs."""
    d, inputs = area
    out = d / "shared"
    first = subprocess.Popen(command(*inputs, "--out", out, "--workers", "100"), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    lock = out / ".rillward-run.lock"
    wait_for(lambda: lock.exists() and lock.read_text())
    second = rillward("check", *inputs, "--out", out, "--workers", "2")
    err = first.communicate(timeout=120)[1].decode()
    return out, first, err, second


def test_second_check_into_one_folder_is_refused(two_checks):
    out, first, err, (status, _, second_err) = two_checks
    assert status == 1
    assert len(second_err.splitlines()) == 1
    assert f"is in use by another check (rillward check, process {first.pid}" in second_err
    # The first goes on undisturbed, and never starts more workers than there are tiles.
    assert first.returncode == 0, err
    assert "--workers 100: the lines lie on at most 2 tiles, so the local cluster starts 2 workers" in err
    fields, _, _ = read_layer(out / "network.gpkg", "tiles")
    assert dict(zip(fields["tile"], fields["status"])) == {t: "done" for t in TILES}
    assert leftovers(out) == []


@pytest.mark.parametrize("killed, status", [("513_4652", 1), ("overview", 0), ("hillshade", 0)])
def test_dying_workers(area, tmp_path, killed, status):
    """A tile whose worker dies each time it runs it fails with the reason and the check goes on;
    the overview is drawn in the calling process when the worker that drew it died, and over the
    DEMs it reads itself when the hillshade's did."""
    _, inputs = area
    got, _, err = rillward("check", *inputs, "--out", tmp_path / "o", "--workers", "2",
                           env=dict(os.environ, RILLWARD_TEST_KILL_TASK=killed))
    assert got == status, err
    assert "Traceback" not in err and "unexpected" not in err
    fields, _, _ = read_layer(tmp_path / "o" / "network.gpkg", "tiles")
    status_of = dict(zip(fields["tile"], fields["status"]))
    if killed == "overview":
        assert status_of == {t: "done" for t in TILES}
        assert "rillward check: the overview could not be drawn on a worker (" in err and "drawing it here" in err
    elif killed == "hillshade":
        assert status_of == {t: "done" for t in TILES}, err
        assert "overview could not be drawn" not in err, err
        assert not [n for n in os.listdir(tmp_path / "o" / "tiles" / "relief") if n.endswith(".npz")]
    else:
        assert status_of == {"513_4652": "failed", "514_4652": "done"}
        message = fields["message"][list(fields["tile"]).index("513_4652")]
        assert message.startswith("its worker died both times it ran it: killed by SIGKILL")
        assert "error: 1 tiles are not done: 513_4652" in err
    assert (tmp_path / "o" / "overview.png").read_bytes()[:8] == PNG
    assert leftovers(tmp_path / "o") == []


def test_cluster_that_does_not_start(area, tmp_path):
    _, inputs = area
    kill = tmp_path / "kill.py"
    kill.write_text("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n")
    status, _, err = rillward("check", *inputs, "--out", tmp_path / "o", "--workers", "2",
                              env=dict(os.environ, DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(kill)])))
    assert status == 1
    assert err.splitlines()[-1] == ("rillward check: error: the local Dask cluster did not start: a worker process "
                                    "ended while it started (killed by SIGKILL, which the system's out-of-memory "
                                    "killer sends when memory runs out); give fewer --workers")
    assert "Traceback" not in err


def start_scheduler(tmp_path, workers, nanny=False, env=None, limit=None):
    info = tmp_path / "scheduler.json"
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    processes = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                   "--scheduler-file", str(info)], **quiet)]
    wait_for(lambda: info.exists() and info.read_text().strip())
    address = json.loads(info.read_text())["address"]
    processes += [subprocess.Popen([dask, "worker", address, "--nthreads", "1", "--host", "127.0.0.1",
                                    "--no-dashboard", "--nanny" if nanny else "--no-nanny"]
                                   + (["--memory-limit", limit] if limit else []), env=env, **quiet)
                  for _ in range(workers)]
    return address, processes


def stop_all(processes):
    for p in reversed(processes):  # a nanny stops its worker when asked to end
        p.terminate()
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def check_on(cluster, inputs, tmp_path, env):
    """The check into TMP_PATH/o on a local cluster of two workers, or on a scheduler and two
    nannies started apart: (exit status, stderr)."""
    processes = []
    try:
        if cluster == "apart":
            address, processes = start_scheduler(tmp_path, 2, nanny=True, env=env)
            where = ["--scheduler", address]
        else:
            where = ["--workers", "2"]
        got, _, err = rillward("check", *inputs, "--out", tmp_path / "o", *where, env=env)
    finally:
        stop_all(processes)
    return got, err


@pytest.mark.parametrize("cluster, killed, status, message", [
    # Once: the tile is run again and says why.
    ("local", "513_4652:1", "done", "run again after its worker died (killed by SIGKILL, which the system's "
                                    "out-of-memory killer sends when memory runs out)"),
    # A scheduler started apart would try it four times (its own limit): the check stops at two
    # (a third try would be done).
    ("apart", "513_4652:2", "failed", "its worker died both times it ran it: killed by SIGKILL"),
])
def test_retries_counted_by_the_check(area, tmp_path, cluster, killed, status, message):
    _, inputs = area
    env = dict(os.environ, RILLWARD_TEST_KILL_TASK=killed)
    got, err = check_on(cluster, inputs, tmp_path, env)
    assert "Traceback" not in err
    assert got == (0 if status == "done" else 1), err
    fields, _, _ = read_layer(tmp_path / "o" / "network.gpkg", "tiles")
    row = list(fields["tile"]).index("513_4652")
    assert fields["status"][row] == status
    assert fields["message"][row].startswith(message), fields["message"][row]
    # The other tile is done; run again too when the killed worker held its result, and named so.
    assert fields["status"][1 - row] == "done"
    lost = "finished, then run again: its result was lost when its worker died (killed by SIGKILL"
    other = fields["message"][1 - row]
    assert other == "" or other.startswith(lost) or (other == message if status == "done" else
                                                     other.startswith("run again after its worker died ("))
    assert leftovers(tmp_path / "o") == []


@pytest.mark.parametrize("cluster, killed", [
    ("local", "513_4652:1"),
    # Twice on a scheduler apart: deaths after the tile finished do not count against it.
    ("apart", "513_4652:2"),
])
def test_finished_tiles_lost_with_their_worker_are_named(area, tmp_path, cluster, killed):
    """A worker that dies holding a finished tile's result: the tile is run again (its result read
    back from its folder) and its row in the tiles layer says so, and why."""
    _, inputs = area
    env = dict(os.environ, RILLWARD_TEST_KILL_FINISHED_TASK=killed)
    got, err = check_on(cluster, inputs, tmp_path, env)
    assert got == 0, err
    assert "Traceback" not in err
    fields, _, _ = read_layer(tmp_path / "o" / "network.gpkg", "tiles")
    assert list(fields["status"]) == ["done", "done"]
    said = fields["message"][list(fields["tile"]).index("513_4652")]
    assert said.startswith("finished, then run again: its result was lost when its worker died (killed by "
                           "SIGKILL"), said
    assert f"rillward check: tile 513_4652: {said}\n" in err
    assert leftovers(tmp_path / "o") == []


@pytest.mark.parametrize("limit, hook, killed, status, message", [
    # Over its nanny's budget, once or twice: out of memory, and not tried a third time.
    ("700MB", "GROW", "513_4652:1", "done", "run again after its worker died (out of memory: it held "),
    ("700MB", "GROW", "513_4652:2", "failed", "its worker died both times it ran it: out of memory: it held "),
    # Without a budget another death keeps its words.
    ("0", "KILL", "513_4652:1", "done", "run again after its worker died (killed by SIGKILL, which the system's "
                                        "out-of-memory killer sends when memory runs out)"),
])
def test_worker_memory_on_a_scheduler_apart(area, tmp_path, limit, hook, killed, status, message):
    """Workers started apart: their memory limits read and warned of, a death over the budget said
    as out of memory in the tile's message and on the console."""
    distributed = pytest.importorskip("distributed")
    _, inputs = area
    env = dict(os.environ, **{f"RILLWARD_TEST_{hook}_TASK": killed})
    address, processes = start_scheduler(tmp_path, 2, nanny=True, env=env, limit=limit)
    try:
        with distributed.Client(address, timeout="30s") as client:
            client.wait_for_workers(2, timeout=60)
        got, _, err = rillward("check", *inputs, "--out", tmp_path / "o", "--scheduler", address, env=env)
    finally:
        stop_all(processes)
    assert "Traceback" not in err
    assert got == (0 if status == "done" else 1), err
    command = f"start them with  dask worker {address} --nthreads 1 --memory-limit 1.0GiB\n"
    if limit == "0":
        assert (f"rillward check: warning: 2 of the 2 workers of the Dask scheduler at {address} have no memory "
                f"limit: one that runs out of memory is killed by the system, not restarted by its nanny; "
                + command) in err
    else:
        assert (f"rillward check: warning: 2 of the 2 workers of the Dask scheduler at {address} have a memory "
                f"limit below the 1.0 GiB a tile needs (the smallest 668 MiB): their nannies may restart them in "
                f"the middle of a tile; " + command) in err
    fields, _, _ = read_layer(tmp_path / "o" / "network.gpkg", "tiles")
    said = fields["message"][list(fields["tile"]).index("513_4652")]
    assert fields["status"][list(fields["tile"]).index("513_4652")] == status
    assert said.startswith(message), said
    if hook == "GROW":
        assert "MiB of its 668 MiB budget, and its nanny restarted it" in said, said
    assert f"rillward check: tile 513_4652: {said}\n" in err
    assert leftovers(tmp_path / "o") == []


@pytest.mark.parametrize("exitcode, note, said", [
    (-9, {"rss": 950 << 20, "limit": 1 << 30}, "out of memory: it held 950 MiB of its 1.0 GiB budget when it was "
                                               "killed by SIGKILL"),
    (-9, {"rss": 15 << 30, "limit": 16 << 30, "machine": True}, "out of memory: it held 15.0 GiB of the machine's "
                                                                "16.0 GiB when it was killed by SIGKILL"),
    (1, {"rss": 900 << 20, "limit": 1 << 30}, "out of memory: it held 900 MiB of its 1.0 GiB budget when it exited "
                                              "with status 1"),
    # Far below its budget: not a death of memory.
    (-9, {"rss": 200 << 20, "limit": 1 << 30}, "killed by SIGKILL, which the system's out-of-memory killer sends when "
                                               "memory runs out"),
    (-15, {"rss": None, "limit": 1 << 30}, "killed by SIGTERM"),
])
def test_death_near_the_budget(exitcode, note, said):
    """A worker that ended holding most of its budget ran out of memory, whoever killed it."""
    from rillward_cli.area.workers.worker_deaths import how

    assert how(exitcode, None, note) == said


@pytest.mark.parametrize("workers", [0, 1])
def test_no_worker_ends_the_check(area, tmp_path, workers):
    """A scheduler without workers, or whose only worker is killed while it runs a tile."""
    _, inputs = area
    address, processes = start_scheduler(tmp_path, workers)
    try:
        check = subprocess.Popen(command(*inputs, "--out", tmp_path / "o", "--scheduler", address,
                                         "--no-worker-timeout", "2"), stderr=subprocess.PIPE)
        if workers:
            wait_for(lambda: any((tmp_path / "o" / "tiles" / t / ".rillward-attempts").exists() for t in TILES))
            processes[1].kill()
        err = check.communicate(timeout=120)[1].decode()
    finally:
        for p in processes:
            p.kill()
            p.wait()
    assert check.returncode == 1, err
    assert err.splitlines()[-1] == (f"rillward check: error: the Dask scheduler at {address} has had no worker for "
                                    f"2 s: start workers with  dask worker {address} --nthreads 1  (they must see "
                                    f"the same files), or give --no-worker-timeout SECONDS to wait longer")
    assert not (tmp_path / "o" / "network.gpkg").exists() and leftovers(tmp_path / "o") == []


def child_commands(pid):
    """The command lines of the processes whose parent is PID."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    with open(f"/proc/{entry}/cmdline", "rb") as c:
                        found.append(c.read().decode(errors="replace"))
        except (OSError, ValueError, IndexError):
            continue
    return found


def alive_in_group(group):
    """Processes of the process group that have not ended (zombies have)."""
    alive = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) == group and fields[0] != "Z":
                alive.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return alive


# When Ctrl-C comes: a worker process being started, a tile's task under way, the layers being
# written (made slower, so that the check is still there when the signal comes).
SLOW_LAYERS = ("import time, rillward_cli.area.writing.assembly as layers\nwrite = layers.assemble\n"
               "layers.assemble = lambda *a, **k: (time.sleep(10), write(*a, **k))[1]\n")
# A library that words the signal's exception as an error of its own (numpy can).
MASKED = ("import time, rillward_cli.area.verdict.step as step\nverdict = step.area_step\n"
          "def masked(*a, **k):\n    try:\n        time.sleep(10)\n    except KeyboardInterrupt:\n"
          "        raise TypeError('Cannot compare structured arrays') from None\n    return verdict(*a, **k)\n"
          "step.area_step = masked\n")
MOMENTS = {
    "cluster start": (lambda p, out, lines: any("spawn_main" in c for c in child_commands(p.pid)), ""),
    "tile tasks": (lambda p, out, lines: any((out / "tiles" / t / ".rillward-attempts").exists() for t in TILES), ""),
    "layers": (lambda p, out, lines: any("2/2 tiles" in line for line in lines), SLOW_LAYERS),
    "verdict, the signal worded as another error": (lambda p, out, lines: any("2/2 tiles" in line for line in lines),
                                                     MASKED),
}


def scheduler_of(pid):
    """The process id of the local cluster's scheduler that the check PID started, else None."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as c:
                line = c.read().decode(errors="replace")
        except (OSError, ValueError, IndexError):
            continue
        if int(fields[1]) == pid and "scheduler_apart" in line:
            return int(entry)
    return None


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def test_scheduler_in_a_process_of_its_own_ends_with_the_check(area, tmp_path):
    """The local cluster's scheduler runs beside the check, not in it; killed with kill -9 during
    the tile tasks, the check takes its scheduler with it."""
    _, inputs = area
    out = tmp_path / "o"
    check = subprocess.Popen(command(*inputs, "--out", out, "--workers", "1"), stderr=subprocess.DEVNULL,
                             process_group=0)
    try:
        wait_for(lambda: any((out / "tiles" / t / ".rillward-attempts").exists() for t in TILES) or
                 check.poll() is not None)
        scheduler = scheduler_of(check.pid)
        assert check.poll() is None and scheduler is not None
        os.kill(check.pid, signal.SIGKILL)
        check.wait(timeout=60)
        wait_for(lambda: ended(scheduler), seconds=20)
    finally:
        try:
            os.killpg(check.pid, signal.SIGKILL)  # the workers the killed check left
        except ProcessLookupError:
            pass


@pytest.mark.parametrize("moment", sorted(MOMENTS))
def test_ctrl_c(area, tmp_path, moment):
    """SIGINT to the whole process group, as a terminal sends it: one line, exit 1, no process left."""
    _, inputs = area
    out = tmp_path / "o"
    came, prelude = MOMENTS[moment]
    check = subprocess.Popen(command(*inputs, "--out", out, "--workers", "2", prelude=prelude),
                             stderr=subprocess.PIPE, process_group=0)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(line.decode(errors="replace") for line in check.stderr))
    reader.start()
    try:
        wait_for(lambda: came(check, out, lines) or check.poll() is not None)
        assert check.poll() is None, "the check ended before the moment came"
        os.killpg(check.pid, signal.SIGINT)
        status = check.wait(timeout=60)
    finally:
        if check.poll() is None:
            os.killpg(check.pid, signal.SIGKILL)
        reader.join()
    assert status == 1, "".join(lines)
    assert all(line.startswith("rillward check: ") for line in lines), "".join(lines)
    assert [line for line in lines if "interrupted" in line] == [lines[-1]], "".join(lines)
    assert lines[-1] == ("rillward check: interrupted: every finished tile is kept in its folder, and a re-run "
                         "reuses it\n")
    wait_for(lambda: alive_in_group(check.pid) == [], seconds=10)
    assert leftovers(out) == []


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 100 MB, for a full disk."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a small file system needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m", "tmpfs", str(disk)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield disk
    subprocess.run(["umount", "-l", str(disk)])


def fill(disk, leave):
    free = shutil.disk_usage(disk).free
    with open(disk / "filler", "wb") as f:
        f.truncate(0)
        f.write(b"\0" * max(0, free - leave))


@pytest.mark.parametrize("when", ["tile", "network.gpkg"])
def test_full_disk(area, two_checks, small_disk, when):
    _, inputs = area
    out = small_disk / "o"
    if when == "network.gpkg":  # the tiles are there, and are reused; the layers find no room
        shutil.copytree(two_checks[0], out)
        os.remove(out / "network.gpkg")
        os.remove(out / "overview.png")
        fill(small_disk, 300_000)
    else:
        fill(small_disk, 100_000)
    status, _, err = rillward("check", *inputs, "--out", out, "--workers", "2")
    assert status == 1
    last = err.splitlines()[-1]
    assert last.startswith(f"rillward check: error: the disk of {out} is full (0 MB free) while writing ")
    assert ("network.gpkg: free some space" if when == "network.gpkg" else "the tile 51") in last
    assert "Traceback" not in err and "unexpected" not in err
    assert leftovers(out) == [] and not (out / "network.gpkg").exists()


@pytest.mark.parametrize("address", ["tcp//10.0.0.1:8786", "tcp://10.0.0.1", "tcp://10.0.0.1:port",
                                     "http://10.0.0.1:8786", "10.0.0.1:99999"])
def test_scheduler_address_that_is_none(area, tmp_path, address):
    _, inputs = area
    status, _, err = rillward("check", *inputs, "--out", tmp_path / "o", "--scheduler", address)
    assert status == 2
    assert err == (f"rillward check: error: --scheduler {address}: not the address of a Dask scheduler; give "
                   f"tcp://HOST:PORT, the address that  dask scheduler  prints\n")
    assert not (tmp_path / "o").exists()
