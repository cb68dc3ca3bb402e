"""Why a task's worker died, in words: every attempt at a task is noted in its folder before it
starts (nothing is lost when the worker dies a moment later), every worker's end is noted by its
nanny as an event on the scheduler, and the two meet at the worker's address. Imported only where
a cluster runs (it imports distributed)."""

import os
import signal
import time

from distributed import get_worker
from distributed.diagnostics.plugin import NannyPlugin

from .resume import ATTEMPTS

EXIT_TOPIC = "rillward-worker-exit"
MEMORY_TOPIC = "worker-restart-memory"  # the nanny's own event when a worker goes over its memory budget
# Names of the tasks whose worker kills itself when it starts them (NAME: each time; NAME:N: its
# first N times): for the tests of dying workers.
KILL_HOOK = "RILLWARD_TEST_KILL_TASK"
# Each task runs at most this often, whatever the scheduler's own limit (a scheduler started apart
# keeps its own, 3 by default): the check counts the attempts itself.
TRIES = 2
RETRIED = "retried_after_deaths"  # in a task's result: how many workers died running it before


class DiedEachTime(Exception):
    """A task's workers died each of the TRIES times it ran."""


def died(why):
    """Whether a task's failure (its exception, or its text) is the death of its workers."""
    text = why if isinstance(why, str) else type(why).__name__
    return "KilledWorker" in text or DiedEachTime.__name__ in text


def earlier(folder, key):
    """The workers that started the task KEY before, in order."""
    try:
        with open(os.path.join(folder, ATTEMPTS)) as f:
            return [w for k, w in (line.split() for line in f if line.count(" ") == 1) if k == key]
    except OSError:
        return []


def killed_here(name, tries):
    for entry in os.environ.get(KILL_HOOK, "").split(","):
        hooked, _, times = entry.partition(":")
        if hooked == name and (not times or tries < int(times)):
            return True
    return False


def attempt(name, key, folder, work, *args):
    """Runs work(*args) on a worker, noted first in FOLDER/.rillward-attempts as KEY and the
    worker's address; refused once TRIES workers died running it. A result (a dict) run again
    says how many died before."""
    try:
        address = get_worker().address
    except ValueError:
        address = "?"
    before = earlier(folder, key)
    if len(before) >= TRIES:
        raise DiedEachTime(f"its workers died the {len(before)} times it ran")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ATTEMPTS), "a") as f:
        f.write(f"{key} {address}\n")
    if killed_here(name, len(before)):
        os.kill(os.getpid(), signal.SIGKILL)
    result = work(*args)
    if before and isinstance(result, dict):
        result[RETRIED] = len(before)
    return result


class ExitLog(NannyPlugin):
    """Notes each exit of the nanny's worker process (its address, the exit code)."""

    name = "rillward-exit-log"
    idempotent = True

    def setup(self, nanny):
        original = nanny._on_worker_exit

        async def on_exit(exitcode):
            if exitcode and nanny.worker_address:
                try:
                    nanny.log_event(EXIT_TOPIC, {"worker": nanny.worker_address, "exitcode": int(exitcode)})
                except Exception:  # a nanny that closes says nothing more
                    pass
            return await original(exitcode)

        nanny._on_worker_exit = on_exit


def how(exitcode, memory=None):
    """One worker's end in words."""
    if memory is not None:
        return (f"out of memory: it held {memory['rss'] / 2**30:.1f} GiB, over its budget, and its nanny "
                f"restarted it")
    if exitcode is None:
        return "its nanny gave no exit status"
    if exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        if -exitcode == signal.SIGKILL:
            return f"killed by {name}, which the system's out-of-memory killer sends when memory runs out"
        return f"killed by {name}"
    return f"exited with status {exitcode}"


def endings(client):
    """(exit code by worker address, memory event by worker address) as the scheduler has them."""
    try:
        exits = {m["worker"]: m["exitcode"] for _, m in client.get_events(EXIT_TOPIC)}
        memory = {m["worker"]: m for _, m in client.get_events(MEMORY_TOPIC)}
    except Exception:
        return {}, {}
    return exits, memory


def why_died(client, folder, key, wait=3.0, first=None):
    """Why the workers that ran the task KEY (its FIRST ones only, when given) died, in words: the
    nanny's note of the last one's end can come a moment after the scheduler gave up on the task."""
    workers = earlier(folder, key)[:first]
    deadline = time.monotonic() + wait
    while True:
        exits, memory = endings(client)
        if all(w in exits for w in workers) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    said = []
    for w in workers or [None]:
        text = how(exits.get(w), memory.get(w)) if w is not None else "its worker's end is unknown"
        if text not in said:
            said.append(text)
    return "; ".join(said)


def recent_endings(client, limit=2):
    """The last workers' ends in words (when the cluster has lost all its workers)."""
    exits, memory = endings(client)
    said = []
    for w, code in reversed(list(exits.items())):
        text = how(code, memory.get(w))
        if text not in said:
            said.append(text)
        if len(said) == limit:
            break
    return "; ".join(said)


def retry_note(client, folder, key, result):
    """What a task run again says of the deaths before it ('' when it ran once)."""
    times = result.get(RETRIED, 0) if isinstance(result, dict) else 0
    if not times:
        return ""
    return f"run again after its worker died ({why_died(client, folder, key, first=times)})"
