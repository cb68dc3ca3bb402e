"""The Dask cluster of an area check: a LocalCluster of worker processes of one thread each (the
module keeps process-wide state) that listens on 127.0.0.1 only, on ports the system picks, with
no dashboard unless asked for; or the user's own cluster at --scheduler. Tasks whose worker dies
are tried once more."""

import logging
import os
import sys
import time

from .errors import CliError, need


def start(workers=None, scheduler=None, dashboard=False):
    """Returns (client, cluster or None)."""
    dask, distributed = need("gis", "dask", "distributed")
    dask.config.set({"distributed.scheduler.allowed-failures": 1, "distributed.admin.tick.limit": "60s",
                     "distributed.worker.daemon": False})
    if scheduler:
        try:
            return distributed.Client(scheduler, timeout="20s"), None
        except (OSError, TimeoutError) as e:
            raise CliError(f"cannot reach the Dask scheduler at {scheduler}: {e}; start one with  dask scheduler  "
                           f"and its workers with  dask worker {scheduler} --nthreads 1") from None
    cluster = distributed.LocalCluster(
        n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True, host="127.0.0.1",
        scheduler_port=0, dashboard_address="127.0.0.1:0" if dashboard else None, worker_dashboard_address=None,
        scheduler_kwargs={"dashboard": bool(dashboard), "dashboard_address": "127.0.0.1:0"},
        silence_logs=logging.CRITICAL)
    return distributed.Client(cluster), cluster


def start_beside(workers=None, scheduler=None, dashboard=False):
    """Starts the cluster in a thread while the caller goes on (the network's preparation); returns
    a function that waits for it and gives (client, cluster)."""
    import threading

    box = {}

    def work():
        try:
            box["value"] = start(workers, scheduler, dashboard)
        except BaseException as e:  # given to the caller when it waits
            box["error"] = e

    thread = threading.Thread(target=work, daemon=True)
    thread.start()

    def wait():
        thread.join()
        if "error" in box:
            raise box["error"]
        return box["value"]
    return wait


def stop(client, cluster):
    for thing in (client, cluster):
        if thing is not None:
            try:
                thing.close(timeout=10)
            except Exception:
                pass


class Progress:
    """Tiles done out of all and the time left, on stderr: a bar on a terminal, plain lines else."""

    def __init__(self, total, stream=sys.stderr):
        self.total, self.done, self.start = total, 0, time.perf_counter()
        self.stream = stream
        self.tty = stream.isatty()
        self.last_line = 0.0

    def step(self, name, status):
        self.done += 1
        elapsed = time.perf_counter() - self.start
        left = elapsed / self.done * (self.total - self.done)
        text = f"{self.done}/{self.total} tiles, about {left:.0f} s left"
        if self.tty:
            width = 30
            full = int(width * self.done / self.total)
            self.stream.write(f"\rrillward check: [{'#' * full}{'.' * (width - full)}] {text}   ")
            if self.done == self.total:
                self.stream.write("\n")
        elif self.done == self.total or time.perf_counter() - self.last_line > 1.0 or status != "done":
            self.stream.write(f"rillward check: {text} (tile {name}: {status})\n")
            self.last_line = time.perf_counter()
        self.stream.flush()
