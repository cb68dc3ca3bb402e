"""What the check sends to a worker or its nanny by value, so that one without this package, or
with another version of it, still runs it and can be named: the probe of its package and of the
memory share at which Dask pauses it, and the nanny's note of each exit of its worker. Nothing
here may need this package on the worker: every import is inside the functions, from the
standard library or Dask's own."""

import sys

import cloudpickle
from distributed.diagnostics.plugin import NannyPlugin

PACKAGE = "rillward"
EXIT_TOPIC = "rillward-worker-exit"
SAMPLED = 0.1  # seconds between the nanny's looks at its worker's memory


def package_version():
    """This package's version as installed here: (version or None, why none)."""
    import importlib
    import importlib.metadata

    try:
        importlib.import_module("rillward_cli")
        importlib.import_module("Rillward")
        return importlib.metadata.version(PACKAGE), None
    except Exception as e:  # not installed, or its module does not load
        return None, f"{type(e).__name__}: {e}"


def probe(dask_worker):
    """A worker's package version (None and why, when it has none) and the share of its memory
    limit at which Dask pauses it (False: never)."""
    version, missing = package_version()
    manager = getattr(dask_worker, "memory_manager", None)
    return {"version": version, "missing": missing, "pause": getattr(manager, "memory_pause_fraction", 0.8)}


def budget_of(nanny):
    """The nanny's memory limit for its worker, else the machine's memory (as distributed reads it,
    within a container's limit); and whether it is the machine's."""
    limit = getattr(getattr(nanny, "memory_manager", None), "memory_limit", None)
    if limit:
        return int(limit), False
    from distributed.system import MEMORY_LIMIT

    return int(MEMORY_LIMIT), True


class ExitLog(NannyPlugin):
    """Notes each exit of the nanny's worker process: its address, the exit code, the memory the
    nanny last saw it hold (looked at every SAMPLED seconds) and its budget."""

    name = "rillward-exit-log"
    idempotent = True

    def setup(self, nanny):
        import psutil
        from tornado.ioloop import PeriodicCallback

        original = nanny._on_worker_exit
        seen = {}  # the running worker's memory, as last seen (its process is gone when it ends)

        def look():
            process = getattr(nanny.process, "process", None)
            try:
                seen["rss"] = psutil.Process(process.pid).memory_info().rss
            except Exception:  # no worker process just now
                pass

        async def on_exit(exitcode):
            if exitcode and nanny.worker_address:
                try:
                    limit, machine = budget_of(nanny)
                    nanny.log_event(EXIT_TOPIC, {"worker": nanny.worker_address, "exitcode": int(exitcode),
                                                 "rss": seen.pop("rss", None), "limit": limit, "machine": machine})
                except Exception:  # a nanny that closes says nothing more
                    pass
            return await original(exitcode)

        nanny._on_worker_exit = on_exit
        looking = PeriodicCallback(look, SAMPLED * 1000)
        nanny.periodic_callbacks["rillward-memory"] = looking  # stopped with the nanny
        looking.start()


cloudpickle.register_pickle_by_value(sys.modules[__name__])
