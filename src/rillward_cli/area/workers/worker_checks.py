"""The workers of a scheduler started apart, looked at before any tile runs on them: each must
have this package at the check's own version, and a memory limit that holds a tile with as many
tiles beside it as it has threads, below the share at which Dask pauses it. A cluster whose
workers are all paused is said in words too. Imported only where a cluster runs."""

from ...errors import CliError
from ...fs_paths import size_text
from .worker_probe import PACKAGE, package_version, probe

# What a worker's memory limit should allow: a tile at real density peaks near 300 MB in its
# worker and the overview's worker about twice that, and a nanny pauses its worker at 80 % of it.
TILE_MEMORY = 1 << 30
# What a worker holds at its peak running one tile at real density (its imports, the module's
# stores, the tile's arrays: 265-290 MB measured), and what each further thread running a tile
# beside it adds (372 MB with four): the module runs one tile at a time in a process.
TILE_PEAK = 300 << 20
THREAD_MORE = 32 << 20
PAUSE = 0.8  # Dask's own default share (distributed.worker.memory.pause)


def start_command(scheduler):
    return f"dask worker {scheduler} --nthreads 1 --memory-limit {size_text(TILE_MEMORY).replace(' ', '')}"


def probed(client, workers=None):
    """{worker address: what its probe said, or the exception it raised}."""
    try:
        return client.run(probe, workers=workers, on_error="return")
    except Exception:  # a scheduler that does not pass it on: nothing to say of its workers
        return {}


def version_text(said):
    if said.get("version") is None:
        return f"none ({said.get('missing')})"
    return said["version"]


def refuse_other_versions(client, scheduler, workers=None, said=None):
    """Ends the check, naming them and both versions, when workers of SCHEDULER (those WORKERS)
    do not have this package at the check's own version: every task they took would fail."""
    own, _ = package_version()
    said = probed(client, workers) if said is None else said
    # A worker that did not answer (it was ending) takes no task: the others are judged.
    other = {w: s for w, s in said.items() if isinstance(s, dict) and s.get("version") != own}
    if not other:
        return
    listed = ", ".join(f"{w} has {version_text(s)}" for w, s in sorted(other.items()))
    raise CliError(f"{len(other)} of the {len(said)} workers of the Dask scheduler at {scheduler} do not have "
                   f"{PACKAGE} {own}, the version of this check: {listed}; install {PACKAGE} {own} where those "
                   f"workers run (pip install \".[gis,report]\" in its source folder) and start them again")


def need_of(threads):
    """What a worker of THREADS threads holds at its peak, each thread running a tile."""
    return TILE_PEAK + max(0, int(threads or 1) - 1) * THREAD_MORE


def check_memory(client, scheduler, say):
    """Ends the check when a worker's memory limit cannot hold its tiles below the share at which
    Dask pauses it (it would wait paused for good); warns when workers have no limit, or one
    below what a tile at real density may need."""
    try:
        workers = client.scheduler_info(n_workers=-1)["workers"]
    except Exception:  # a scheduler that does not say: nothing to warn of
        return
    limits = [int(w.get("memory_limit") or 0) for w in workers.values()]
    command = start_command(scheduler)
    pauses = {w: s.get("pause") for w, s in probed(client, list(workers)).items() if isinstance(s, dict)}
    short = []
    for address, w in sorted(workers.items()):
        limit, threads = int(w.get("memory_limit") or 0), int(w.get("nthreads") or 1)
        pause = pauses.get(address, PAUSE)
        ceiling = limit * (pause if pause else 0.95)  # never paused: its nanny restarts it at 95 %
        if limit and need_of(threads) > ceiling:
            short.append((address, limit, threads, pause, ceiling))
    if short:
        address, limit, threads, pause, ceiling = short[0]
        each = (f" and {size_text(THREAD_MORE)} more for each further thread beside it: "
                f"{size_text(need_of(threads))} with its {threads} threads") if threads > 1 else ""
        stop = (f"Dask pauses it at {size_text(ceiling)}, {pause * 100:.0f} % of its memory limit of "
                f"{size_text(limit)}" if pause else
                f"its nanny restarts it at {size_text(ceiling)}, 95 % of its memory limit of {size_text(limit)}")
        others = f" (and {len(short) - 1} more)" if len(short) > 1 else ""
        raise CliError(f"{len(short)} of the {len(limits)} workers of the Dask scheduler at {scheduler} cannot hold "
                       f"a tile: the worker at {address}{others} would need about {size_text(TILE_PEAK)} for one "
                       f"tile at real density{each}, and {stop}; start them with  {command}")
    unlimited = sum(1 for m in limits if not m)
    if unlimited:
        say(f"warning: {unlimited} of the {len(limits)} workers of the Dask scheduler at {scheduler} have no memory "
            f"limit: one that runs out of memory is killed by the system, not restarted by its nanny; start them "
            f"with  {command}")
    low = [m for m in limits if 0 < m < TILE_MEMORY]
    if low:
        say(f"warning: {len(low)} of the {len(limits)} workers of the Dask scheduler at {scheduler} have a memory "
            f"limit below the {size_text(TILE_MEMORY)} a tile needs (the smallest {size_text(min(low))}): their "
            f"nannies may restart them in the middle of a tile; start them with  {command}")


def paused_message(paused, waited, scheduler=None):
    """Why the check ends when every worker has been paused for WAITED seconds: PAUSED, the
    scheduler's records of those workers."""
    address, w = max(paused.items(), key=lambda item: int(item[1].get("metrics", {}).get("memory") or 0))
    held, limit = int(w.get("metrics", {}).get("memory") or 0), int(w.get("memory_limit") or 0)
    of = f" of its memory limit of {size_text(limit)}" if limit else ""
    where = f"the Dask scheduler at {scheduler}" if scheduler else "the local cluster"
    fix = f"start them with  {start_command(scheduler)}" if scheduler else "give fewer --workers (each gets more memory)"
    return (f"every worker of {where} has been paused for {waited:g} s: Dask pauses a worker whose memory passes a "
            f"share of its limit (distributed.worker.memory.pause, 80 % unless set), and the worker at {address} "
            f"holds {size_text(held)}{of}; {fix}")
