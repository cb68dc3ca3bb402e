"""rillward check on workers started as Dask users start them: threads in one worker process give
the layers of workers of one thread; workers without this package, with another version or with a
memory limit that cannot hold a tile are refused before any tile runs, named with the figures; a
worker that Dask pauses ends the check in words. Real `dask scheduler` and `dask worker` processes
(and a LocalCluster of threads), on a generated area of 2 x 2 tiles."""

import json
import os
import subprocess
import sys
import time

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("rasterio")
pytest.importorskip("pyogrio")
distributed = pytest.importorskip("distributed")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward  # noqa: E402

from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
LAYERS = ("tiles", "polylines", "features", "nodes", "findings", "mismatches")


@pytest.fixture(scope="module")
def area(tmp_path_factory):
    d = tmp_path_factory.mktemp("apart")
    rasters, lines = area_data.write_area(str(d / "data"), WEST, NORTH, 2, 2)
    return d, ["--dem", *rasters, "--lines", lines, "--snap", "0.5"]


@pytest.fixture(scope="module")
def single_threaded(area):
    """The layers of a check on the local cluster's workers of one thread each."""
    d, inputs = area
    status, _, err = rillward("check", *inputs, "--out", d / "single", "--workers", "2")
    assert status == 0, err
    return layers(d / "single")


def layers(out):
    got = {}
    for name in LAYERS:
        fields, geometry, _ = read_layer(out / "network.gpkg", name)
        fields.pop("seconds", None)  # a tile's time is no result
        got[name] = ({k: [same_nan(x) for x in v] for k, v in fields.items()}, list(geometry))
    return got


def same_nan(value):
    """A value as compared: NaN equal to NaN."""
    return "NaN" if isinstance(value, float) and value != value else value


def start_scheduler(tmp_path, workers=1, threads=1, env=None, limit=None):
    info = tmp_path / f"scheduler-{time.time_ns()}.json"
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    processes = [subprocess.Popen([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                   "--scheduler-file", str(info)], **quiet)]
    wait_for(lambda: info.exists() and info.read_text().strip())
    address = json.loads(info.read_text())["address"]
    processes += [start_worker(address, threads, env, limit) for _ in range(workers)]
    return address, processes


def start_worker(address, threads=1, env=None, limit=None):
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    return subprocess.Popen([dask, "worker", address, "--nthreads", str(threads), "--host", "127.0.0.1",
                             "--no-dashboard"] + (["--memory-limit", limit] if limit else []), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for(condition, seconds=60):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "the condition did not come"
        time.sleep(0.05)


def stop_all(processes):
    for p in reversed(processes):
        p.terminate()
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def wait_for_workers(address, count):
    with distributed.Client(address, timeout="30s") as client:
        client.wait_for_workers(count, timeout=60)


def tiles_run(out):
    return [t for t in (os.listdir(out / "tiles") if (out / "tiles").is_dir() else ())
            if (out / "tiles" / t / ".rillward-attempts").exists() or (out / "tiles" / t / "result.json").exists()]


@pytest.mark.parametrize("cluster", ["dask worker --nthreads 4", "LocalCluster(threads_per_worker=4)"])
def test_threads_of_one_worker_give_the_same_layers(area, single_threaded, tmp_path, cluster):
    """Four tiles at once in the threads of one worker process: each run of the module keeps its
    own paths, stores and console, so every layer is that of workers of one thread."""
    _, inputs = area
    processes, local = [], None
    try:
        if cluster.startswith("dask worker"):
            address, processes = start_scheduler(tmp_path, threads=4)
        else:
            local = distributed.LocalCluster(n_workers=1, threads_per_worker=4, processes=True, host="127.0.0.1",
                                             dashboard_address=None)
            address = local.scheduler_address
        wait_for_workers(address, 1)
        status, _, err = rillward("check", *inputs, "--out", tmp_path / "o", "--scheduler", address)
    finally:
        stop_all(processes)
        if local is not None:
            local.close()
    assert status == 0, err
    got = layers(tmp_path / "o")
    for name in LAYERS:
        assert got[name][0] == single_threaded[name][0], name
        assert got[name][1] == single_threaded[name][1], name


@pytest.mark.parametrize("worker, said", [
    # Without the package (its import fails, as where it is not installed).
    ({"PYTHONPATH": "nopkg"}, "1 of the 1 workers of the Dask scheduler at {address} do not have rillward 0.1.0, the "
                              "version of this check: {worker} has none (ModuleNotFoundError: No module named "
                              "'rillward_cli'); install rillward 0.1.0 where those workers run (pip install "
                              "\".[gis,report]\" in its source folder) and start them again"),
    # Another version of it.
    ({"PYTHONPATH": "oldpkg"}, "1 of the 1 workers of the Dask scheduler at {address} do not have rillward 0.1.0, "
                               "the version of this check: {worker} has 0.0.9; install rillward 0.1.0 where those "
                               "workers run (pip install \".[gis,report]\" in its source folder) and start them "
                               "again"),
    # A memory limit a tile does not fit in below the share at which Dask pauses the worker.
    ({"limit": "300MB"}, "1 of the 1 workers of the Dask scheduler at {address} cannot hold a tile: the worker at "
                         "{worker} would need about 300 MiB for one tile at real density, and Dask pauses it at "
                         "229 MiB, 80 % of its memory limit of 286 MiB; start them with  dask worker {address} "
                         "--nthreads 1 --memory-limit 1.0GiB"),
    ({"limit": "600MB", "threads": 8}, "1 of the 1 workers of the Dask scheduler at {address} cannot hold a tile: "
                                       "the worker at {worker} would need about 300 MiB for one tile at real "
                                       "density and 32 MiB more for each further thread beside it: 524 MiB with "
                                       "its 8 threads, and Dask pauses it at 458 MiB, 80 % of its memory limit of "
                                       "572 MiB; start them with  dask worker {address} --nthreads 1 "
                                       "--memory-limit 1.0GiB"),
    # Another version, joining once the check waits for workers: named as it joins.
    ({"PYTHONPATH": "oldpkg", "later": True}, "1 of the 1 workers of the Dask scheduler at {address} do not have "
                                              "rillward 0.1.0, the version of this check: {worker} has 0.0.9; "
                                              "install rillward 0.1.0 where those workers run (pip install "
                                              "\".[gis,report]\" in its source folder) and start them again"),
])
def test_workers_refused_before_any_tile(area, tmp_path, worker, said):
    _, inputs = area
    env = dict(os.environ)
    if "PYTHONPATH" in worker:
        env["PYTHONPATH"] = str(fake_install(tmp_path, worker["PYTHONPATH"]))
    later = worker.get("later")
    address, processes = start_scheduler(tmp_path, workers=0)
    try:
        if not later:
            processes.append(start_worker(address, worker.get("threads", 1), env, worker.get("limit")))
            wait_for_workers(address, 1)
        check = subprocess.Popen([sys.executable, "-m", "rillward_cli", "check", *map(str, inputs), "--out",
                                  str(tmp_path / "o"), "--scheduler", address, "--no-worker-timeout", "120"],
                                 stderr=subprocess.PIPE, text=True)
        if later:
            wait_for(lambda: (tmp_path / "o" / "tiles").is_dir())
            processes.append(start_worker(address, env=env))
        err = check.communicate(timeout=180)[1]
        with distributed.Client(address, timeout="30s") as client:
            workers = list(client.scheduler_info(n_workers=-1)["workers"])
    finally:
        stop_all(processes)
    assert check.returncode == 1, err
    assert "Traceback" not in err
    assert len(workers) == 1, "the refused worker is left running"
    assert err.splitlines()[-1] == "rillward check: error: " + said.format(address=address, worker=workers[0])
    assert not (tmp_path / "o" / "network.gpkg").exists()
    if not later:  # one that joins later may take a tile before the check looks at it
        assert tiles_run(tmp_path / "o") == []


def fake_install(tmp_path, kind):
    """A folder for PYTHONPATH: NOPKG hides this package from imports, OLDPKG gives it another
    version's record."""
    folder = tmp_path / kind
    if kind == "nopkg":
        folder.mkdir()
        (folder / "sitecustomize.py").write_text(
            "import sys\n"
            "class Hide:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name.split('.')[0] in ('rillward_cli', 'Rillward'):\n"
            "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
            "sys.meta_path.insert(0, Hide())\n")
    else:
        (folder / "rillward-0.0.9.dist-info").mkdir(parents=True)
        (folder / "rillward-0.0.9.dist-info" / "METADATA").write_text(
            "Metadata-Version: 2.1\nName: rillward\nVersion: 0.0.9\n")
    return folder


def test_paused_worker_ends_the_check(area, tmp_path):
    """The only worker fills its memory in its first tile (the tests' hook) until Dask pauses it:
    the tiles left would wait for good; the check ends in words instead."""
    _, inputs = area
    env = dict(os.environ, RILLWARD_TEST_HOLD_TASK="513_4652")
    address, processes = start_scheduler(tmp_path, env=env, limit="1GiB")
    try:
        wait_for_workers(address, 1)
        status, _, err = rillward("check", *inputs, "--out", tmp_path / "o", "--scheduler", address,
                                  "--no-worker-timeout", "3", env=env)
        with distributed.Client(address, timeout="30s") as client:
            (worker,) = client.scheduler_info(n_workers=-1)["workers"]
    finally:
        stop_all(processes)
    assert status == 1, err
    assert "Traceback" not in err
    last = err.splitlines()[-1]
    assert last.startswith(f"rillward check: error: every worker of the Dask scheduler at {address} has been paused "
                           f"for 3 s: Dask pauses a worker whose memory passes a share of its limit "
                           f"(distributed.worker.memory.pause, 80 % unless set), and the worker at {worker} holds "), last
    assert last.endswith(f" of its memory limit of 1.0 GiB; start them with  dask worker {address} --nthreads 1 "
                         f"--memory-limit 1.0GiB"), last
    assert not (tmp_path / "o" / "network.gpkg").exists()
