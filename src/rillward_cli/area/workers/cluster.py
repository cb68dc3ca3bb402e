"""The Dask cluster of an area check: a LocalCluster of worker processes of one thread each (the
module keeps process-wide state), its scheduler in a process of its own (area/workers/
scheduler_apart), that listens on 127.0.0.1 only, on ports the system picks, with no dashboard
unless asked for; or the user's own cluster at --scheduler. Every task and the
cluster have a bounded life: a task whose worker dies is tried once more, then fails with the
reason its nanny saw; a cluster without a worker for --no-worker-timeout seconds ends the check.
The local workers never see Ctrl-C: the calling process stops them."""

import contextlib
import logging
import os
import re
import shutil
import signal
import sys
import threading
import time

from ...errors import CliError, UsageError, need, stop_if_signalled

SCRATCH = "rillward-dask-"
HOST = re.compile(r"[A-Za-z0-9_.-]+|[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*")


def scheduler_address(text):
    """TEXT when it is a scheduler's address (tcp://HOST:PORT, HOST:PORT, tls://..., ...); else a
    usage error that says what one looks like."""
    from distributed.comm.addressing import parse_address, parse_host_port
    from distributed.comm.registry import backends

    try:
        scheme, location = parse_address(text)
        known = scheme in backends
        if known and scheme in ("tcp", "tls", "ws", "wss"):
            host, port = parse_host_port(location)
            known = bool(HOST.fullmatch(host)) and 0 < int(port) < 65536
    except (ValueError, TypeError):
        known = False
    if not known:
        raise UsageError(f"--scheduler {text}: not the address of a Dask scheduler; give tcp://HOST:PORT, the "
                         f"address that  dask scheduler  prints")
    return text


@contextlib.contextmanager
def heard_deaths():
    """The nanny's words for workers that end while the local cluster starts (they are not shown)."""
    said = []

    class Keep(logging.Handler):
        def emit(self, record):
            text = record.getMessage()
            if text.startswith("Worker process"):
                said.append(text)

    log = logging.getLogger("distributed.nanny")
    keep, level, propagate = Keep(), log.level, log.propagate
    log.addHandler(keep)
    log.setLevel(logging.INFO)
    log.propagate = False
    try:
        yield said
    finally:
        log.removeHandler(keep)
        log.setLevel(level)
        log.propagate = propagate


def start_failure(e, said):
    """Why the local cluster did not start, in one line."""
    from ...errors import library_message
    from .worker_deaths import how

    codes = [int(m[2]) * (-1 if m[1] == "was killed by signal" else 1)
             for m in (re.search(r"(was killed by signal|exited with status) (\d+)", t) for t in said) if m]
    if codes:
        return (f"the local Dask cluster did not start: a worker process ended while it started "
                f"({how(codes[-1])}); give fewer --workers")
    return f"the local Dask cluster did not start: {library_message(e)}"


def connect(distributed, scheduler, timeout):
    """A client of the scheduler at SCHEDULER, or one line that says none answers there. Something
    else listening at that port (a web server, a silent one) can hold Dask's own connect for good:
    the client is made in a thread of its own, given up after TIMEOUT seconds."""
    box = {}

    def work():
        try:
            box["client"] = distributed.Client(scheduler, timeout=f"{timeout}s")
        except BaseException as e:  # whatever the other end made of Dask's handshake
            box["error"] = e

    thread = threading.Thread(target=work, daemon=True, name="rillward-connect")
    thread.start()
    thread.join(timeout + 1.0)
    if "client" in box:
        return box["client"]
    why = "" if thread.is_alive() or isinstance(box.get("error"), (OSError, TimeoutError)) else \
        f" ({type(box['error']).__name__} in Dask's handshake: not a Dask scheduler)"
    raise CliError(f"no Dask scheduler answers at {scheduler} within {timeout:g} s{why}: start one with  dask "
                   f"scheduler  and its workers with  dask worker {scheduler} --nthreads 1, or give "
                   f"--connect-timeout SECONDS to wait longer")


def start(workers=None, scheduler=None, dashboard=False, connect_timeout=20.0):
    """Returns (client, cluster or None). The worker processes are started with Ctrl-C blocked: it
    is the calling process's to handle, and it stops them."""
    dask, distributed = need("gis", "dask", "distributed")
    # distributed sets its loggers' levels when imported; what matters is said by the tool itself.
    for name in ("distributed", "distributed.client", "distributed.gc"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    dask.config.set({"distributed.scheduler.allowed-failures": 1, "distributed.admin.tick.limit": "60s",
                     "distributed.worker.daemon": False})
    # The cluster's threads inherit this thread's signal mask, and the processes they start theirs.
    # multiprocessing's resource tracker, started the first time a worker is, unblocks Ctrl-C in the
    # thread that starts it: started here, it is running by then.
    from multiprocessing import resource_tracker

    if scheduler is None:
        resource_tracker.ensure_running()
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        if scheduler:
            client, cluster = connect(distributed, scheduler, connect_timeout), None
        else:
            from ...fs_paths import owned_folder
            from .scheduler_apart import LocalClusterApart

            # Dask's scratch space in a folder of this check's own, removed when the cluster stops
            # (or, after a kill -9, by the next check).
            scratch = owned_folder(SCRATCH)
            dask.config.set({"temporary-directory": scratch})  # the scheduler's: its process is given this
            with heard_deaths() as said:
                try:
                    cluster = LocalClusterApart(local_directory=scratch,
                        n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                        host="127.0.0.1", scheduler_port=0, dashboard_address="127.0.0.1:0" if dashboard else None,
                        worker_dashboard_address=None,
                        scheduler_kwargs={"dashboard": bool(dashboard), "dashboard_address": "127.0.0.1:0"},
                        silence_logs=logging.CRITICAL)
                except Exception as e:
                    shutil.rmtree(scratch, ignore_errors=True)
                    raise CliError(start_failure(e, said)) from None
            cluster.rillward_scratch = scratch
            client = distributed.Client(cluster)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    from .worker_probe import ExitLog

    if scheduler:
        from .worker_checks import refuse_other_versions

        try:
            refuse_other_versions(client, scheduler)  # before anything of this package reaches them
        except CliError:
            client.close()
            raise
    try:
        client.register_plugin(ExitLog())
    except Exception:  # a scheduler that does not take it: its workers' ends go unexplained
        pass
    return client, cluster


def check_budgets(client, scheduler, say):
    """Ends the check when workers of the scheduler started apart cannot hold a tile below the
    share at which Dask pauses them; warns when they have no memory limit, or a low one: the check
    cannot set their limit, only read it."""
    from .worker_checks import check_memory

    check_memory(client, scheduler, say)


def start_beside(workers=None, scheduler=None, dashboard=False, connect_timeout=20.0):
    """Starts the cluster in a thread while the caller goes on (the network's preparation); returns
    a function that waits for it and gives (client, cluster)."""
    box = {}

    def work():
        try:
            box["value"] = start(workers, scheduler, dashboard, connect_timeout)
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
    if cluster is not None and getattr(cluster, "rillward_scratch", None):
        shutil.rmtree(cluster.rillward_scratch, ignore_errors=True)


@contextlib.contextmanager
def signals_held():
    """Ctrl-C and SIGTERM wait while the cluster stops and partial files go (the check ends
    anyway); gives the list of those that came."""
    came = []
    if threading.current_thread() is not threading.main_thread():
        yield came
        return
    old = {s: signal.signal(s, lambda signum, frame: came.append(signum)) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield came
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)


class Watch:
    """Ends the check when the cluster has had no worker for TIMEOUT seconds, or only paused ones
    for PAUSED seconds (looked at about once a second; a scheduler that does not answer counts as
    one without workers); a worker that joins a scheduler started apart is probed first."""

    PAUSED = 15.0  # a worker paused this long holds its memory for good

    def __init__(self, client, timeout, scheduler=None):
        self.client, self.timeout, self.scheduler = client, timeout, scheduler
        self.since, self.looked = None, 0.0
        self.paused, self.known = {}, set()

    def workers(self):
        """The workers that can take a task (neither gone nor paused)."""
        try:
            info = self.client.sync(self.client.scheduler.identity, n_workers=-1, callback_timeout=5)
            found = info["workers"] if self.client.status == "running" else {}
        except Exception:
            return 0
        if self.scheduler and set(found) - self.known:
            from .worker_checks import refuse_other_versions

            new = sorted(set(found) - self.known)
            self.known.update(new)
            refuse_other_versions(self.client, self.scheduler, new)
        paused = {a: w for a, w in found.items() if w.get("status") == "paused"}
        self.paused = paused if len(paused) == len(found) else {}
        return len(found) - len(paused)

    def idle(self):
        """For how many seconds the cluster has had no worker (0 while it has one)."""
        now = time.monotonic()
        if now - self.looked >= 1.0:
            self.looked = now
            if self.workers():
                self.since = None
            elif self.since is None:
                self.since = now
        return 0.0 if self.since is None else now - self.since

    def look(self):
        idle = self.idle()
        if self.paused and idle >= min(self.timeout, self.PAUSED):
            from .worker_checks import paused_message

            raise CliError(paused_message(self.paused, min(self.timeout, self.PAUSED), self.scheduler))
        if idle >= self.timeout:
            raise CliError(self.message())

    def message(self):
        wait = f"{self.timeout:g} s"
        if self.scheduler:
            return (f"the Dask scheduler at {self.scheduler} has had no worker for {wait}: start workers with  dask "
                    f"worker {self.scheduler} --nthreads 1  (they must see the same files), or give "
                    f"--no-worker-timeout SECONDS to wait longer")
        from .worker_deaths import recent_endings

        said = recent_endings(self.client)
        return (f"the local cluster (scheduler {self.client.scheduler.address}) has had no worker for {wait}: its "
                f"workers ended{' (' + said + ')' if said else ''} and did not start again; give fewer --workers")


def scheduler_lost(client, error):
    """Whether ERROR of a task says that the client lost its scheduler (not that the task failed)."""
    return "scheduler-connection-lost" in str(error) or (type(error).__name__ == "FutureCancelledError" and
                                                        client.status not in ("running", "connecting"))


def lost_message(address, finished):
    return (f"the Dask scheduler at {address} went away during the check: {finished} finished tile"
            f"{'s are' if finished != 1 else ' is'} kept in {'their folders' if finished != 1 else 'its folder'}, "
            f"and a re-run reuses {'them' if finished != 1 else 'it'}; start the scheduler again, or run without "
            f"--scheduler")


def completed(futures, watch, give_up=False, more=None, until=None, batches=False):
    """Yields the futures as they finish; the watch looks at the cluster while none does. With
    GIVE_UP, a cluster without a worker for a few seconds ends the wait instead (the rest cancelled:
    the caller does their work itself). MORE: a list of futures the caller submits meanwhile, waited
    for too; UNTIL(): the wait ends once it holds, those left unyielded. BATCHES: yields lists of
    those finished since the last look instead (their results fetched together: batch_results)."""
    from distributed import as_completed

    if not futures and not more:
        return
    finished = as_completed(futures)
    while True:
        if more:
            for future in more:
                finished.add(future)
            more.clear()
        if finished.is_empty():
            return
        stop_if_signalled()  # a Ctrl-C whose exception a finaliser of distributed's swallowed
        batch = finished.next_batch(block=False)
        if not batch:
            if not give_up:
                watch.look()
            elif watch.idle() > 3.0:  # a nanny restarts its worker in a second or two
                finished.clear()
                for future in futures:
                    if not future.done():
                        future.cancel()
                return
            time.sleep(0.05)
        if batches:
            if batch:
                yield batch
        else:
            yield from batch
        if until is not None and until():
            return


def settled(future, watch):
    """Waits for one future: None when it gave its result, else why not (it failed, or the
    cluster has had no worker for a few seconds)."""
    for _ in completed({future: None}, watch, give_up=True):
        pass
    if not future.done() or future.cancelled():
        return "the cluster has no worker"
    try:
        future.result()
        return None
    except Exception as e:
        return f"{type(e).__name__}: {e}"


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
