"""Work the check hands to the cluster's workers, a task per item, and does itself where a
worker died or none was left; a full disk, here or there, ends the check in one line."""

import os
import shutil
import time

from ... import fs_paths
from ...errors import CliError, library_message
from . import cluster


def disk_full_message(out, what):
    try:
        free = f"{shutil.disk_usage(out).free / 2**20:.0f} MB free"
    except OSError:
        free = "no room"
    return (f"the disk of {os.path.abspath(out)} is full ({free}) while writing {what}: free some space, or give an "
            f"--out on a disk with room; the finished tiles are kept, and a re-run reuses them")


def here(work, out, what):
    """work() in this process; a failure to write WHAT is said in one line."""
    try:
        return work()
    except CliError:
        raise
    except Exception as e:
        if fs_paths.disk_full(out, e):
            raise CliError(disk_full_message(out, what)) from None
        raise CliError(f"cannot write {what}: {library_message(e)}") from None


def submitted(client, kind, names, folders, work, args):
    """work(*ARGS[n]) a task each on the cluster, its try noted in FOLDERS[n] under KIND-NAMES[n];
    {future: n}."""
    from . import worker_deaths

    futures = {}
    for n, (name, folder, a) in enumerate(zip(names, folders, args)):
        key = f"rillward-{kind}-{name}-{time.time_ns()}"
        futures[client.submit(worker_deaths.attempt, f"{kind}-{name}", key, folder, work, *a, key=key,
                              pure=False)] = n
    return futures


def gathered(futures, count, watch, out, folders, whats, redo):
    """The COUNT results of FUTURES ({future: n}) in order, as they come; redo(n) here where a
    worker could not do it. FOLDERS[n], WHATS[n]: where each writes and what, for a full disk."""
    from .batch_results import batch_results

    done = [None] * count
    for batch in cluster.completed(dict(futures), watch, give_up=True, batches=True):
        for future, (gave, got) in batch_results(batch[0].client, batch).items():
            n = futures[future]
            if gave:
                done[n] = got
            elif fs_paths.disk_full(folders[n], got):
                raise CliError(disk_full_message(out, whats[n])) from None
    for n in [n for n, d in enumerate(done) if d is None]:  # its worker died, or none was left
        done[n] = here(lambda: redo(n), out, whats[n])
    return done

