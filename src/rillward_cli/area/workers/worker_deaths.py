"""Why a task's worker died, in words: every attempt at a task is noted in its folder before it
starts (nothing is lost when the worker dies a moment later), every worker's end is noted by its
nanny as an event on the scheduler (with the memory it last saw the worker hold, and its budget),
and the two meet at the worker's address. A worker that ends holding most of its budget ran out
of memory, whoever killed it. Imported only where a cluster runs (it imports distributed)."""

import os
import re
import signal
import time

from distributed import get_worker

from ...fs_paths import size_text
from ..planning.resume import ATTEMPTS
from .worker_probe import EXIT_TOPIC

MEMORY_TOPIC = "worker-restart-memory"  # the nanny's own event when a worker goes over its memory budget
# Names of the tasks whose worker kills itself when it starts them (NAME: each time; NAME:N: its
# first N times): for the tests of dying workers. Those of GROW_HOOK fill their worker's memory
# instead, until something kills it.
KILL_HOOK = "RILLWARD_TEST_KILL_TASK"
GROW_HOOK = "RILLWARD_TEST_GROW_TASK"
# Those of HOLD_HOOK, once done, fill it until Dask pauses it, and keep that memory.
HOLD_HOOK = "RILLWARD_TEST_HOLD_TASK"
HELD = []
# Those of FINISHED_HOOK kill their worker once their work is done (its result lost with it).
FINISHED_HOOK = "RILLWARD_TEST_KILL_FINISHED_TASK"
FINISHED = "finished"  # an attempt's second note in the task's folder: its work was done
# A worker that ends holding this share of its memory budget (its nanny's limit, else the
# machine's memory) died of running out of it; the nanny restarts one at 95 %.
NEAR_BUDGET = 0.8
# Each task runs at most this often, whatever the scheduler's own limit (a scheduler started apart
# keeps its own, 3 by default): the check counts the attempts itself.
TRIES = 2
RETRIED = "retried_after_deaths"  # in a task's result: how many workers died running it before
LOST = "lost_after_finishing"  # of those, how many had finished it: its result went with them


class DiedEachTime(Exception):
    """A task's workers died each of the TRIES times it ran."""


def died(why):
    """Whether a task's failure (its exception, or its text) is the death of its workers."""
    text = why if isinstance(why, str) else type(why).__name__
    return "KilledWorker" in text or DiedEachTime.__name__ in text


def notes(folder, key):
    """The task KEY's notes in FOLDER: (the workers that started it before, in order; the workers
    of those that finished it)."""
    started, finished = [], set()
    try:
        with open(os.path.join(folder, ATTEMPTS)) as f:
            for line in f:
                words = line.split()
                if len(words) == 2 and words[0] == key:
                    started.append(words[1])
                elif len(words) == 3 and words[0] == key and words[2] == FINISHED:
                    finished.add(words[1])
    except OSError:
        pass
    return started, finished


def earlier(folder, key):
    """The workers that started the task KEY before, in order."""
    return notes(folder, key)[0]


def killed_here(name, tries, hook=KILL_HOOK):
    for entry in os.environ.get(hook, "").split(","):
        hooked, _, times = entry.partition(":")
        if hooked == name and (not times or tries < int(times)):
            return True
    return False


def attempt(name, key, folder, work, *args, tries=TRIES):
    """Runs work(*args) on a worker, noted first in FOLDER/.rillward-attempts as KEY and the
    worker's address; refused once TRIES workers died running it (work the check can do without
    is tried once: a second death would count against the tiles queued on that worker too). A
    result (a dict) run again says how many died before."""
    try:
        address = get_worker().address
    except ValueError:
        address = "?"
    before, finished = notes(folder, key)
    # A worker that died holding the finished task's result did not die of the task.
    died_running = [w for w in before if w not in finished]
    if len(died_running) >= tries:
        raise DiedEachTime(f"its workers died the {len(died_running)} times it ran")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ATTEMPTS), "a") as f:
        f.write(f"{key} {address}\n")
    if killed_here(name, len(before)):
        os.kill(os.getpid(), signal.SIGKILL)
    if killed_here(name, len(before), GROW_HOOK):
        held = []
        while True:
            held.append(b"\1" * (32 << 20))
            time.sleep(0.02)
    result = work(*args)
    try:
        with open(os.path.join(folder, ATTEMPTS), "a") as f:
            f.write(f"{key} {address} {FINISHED}\n")
    except OSError:  # a full disk: the work is done, only a loss after it would go unnamed
        pass
    if killed_here(name, len(before), HOLD_HOOK):
        hold_until_paused()
    if killed_here(name, len(before), FINISHED_HOOK):
        os.kill(os.getpid(), signal.SIGKILL)
    if before and isinstance(result, dict):
        result[RETRIED] = len(before)
        result[LOST] = sum(w in finished for w in before)
    return result


def hold_until_paused():
    """Fills this worker's memory past the share at which Dask pauses it, short of the nanny's
    restart, and waits until it is paused."""
    import psutil
    from distributed.core import Status

    worker = get_worker()
    manager = worker.memory_manager
    goal = (manager.memory_pause_fraction + 0.03) * manager.memory_limit
    while psutil.Process().memory_info().rss < goal:
        HELD.append(b"\1" * (8 << 20))
    deadline = time.monotonic() + 10
    while worker.status != Status.paused and time.monotonic() < deadline:
        time.sleep(0.05)


def signal_text(exitcode):
    try:
        name = signal.Signals(-exitcode).name
    except ValueError:
        name = f"signal {-exitcode}"
    return f"killed by {name}"


def how(exitcode, memory=None, note=None):
    """One worker's end in words: MEMORY the nanny's own event when it restarted the worker over
    its budget, NOTE the nanny's note of the end (the memory it last saw held, the budget)."""
    note = note or {}
    limit, held = note.get("limit"), note.get("rss")
    if memory is not None:  # the nanny restarts its worker a little below the budget (95 %)
        if limit and not note.get("machine"):
            return (f"out of memory: it held {size_text(memory['rss'])} of its {size_text(limit)} budget, and its "
                    f"nanny restarted it")
        return f"out of memory: it held {size_text(memory['rss'])}, over its budget, and its nanny restarted it"
    if exitcode and limit and held and held >= NEAR_BUDGET * limit:
        budget = f"the machine's {size_text(limit)}" if note.get("machine") else f"its {size_text(limit)} budget"
        end = f"was {signal_text(exitcode)}" if exitcode < 0 else f"exited with status {exitcode}"
        return f"out of memory: it held {size_text(held)} of {budget} when it {end}"
    if exitcode is None:
        return "its nanny gave no exit status"
    if exitcode < 0:
        if -exitcode == signal.SIGKILL:
            return f"{signal_text(exitcode)}, which the system's out-of-memory killer sends when memory runs out"
        return signal_text(exitcode)
    return f"exited with status {exitcode}"


def endings(client):
    """(the nanny's note of the end by worker address, memory event by worker address) as the
    scheduler has them."""
    try:
        exits = {m["worker"]: m for _, m in client.get_events(EXIT_TOPIC)}
        memory = {m["worker"]: m for _, m in client.get_events(MEMORY_TOPIC)}
    except Exception:
        return {}, {}
    return exits, memory


LAST_WORKER = re.compile(r"The last worker that attempt to run the task was (\S+?)\.(?:\s|$)")


def last_worker(error):
    """The worker the scheduler saw die last running a task, from its KilledWorker (or its text)."""
    address = getattr(getattr(error, "last_worker", None), "address", None)
    if address is None:
        match = LAST_WORKER.search(str(error))
        address = match[1] if match else None
    return address


def why_died(client, folder, key, wait=3.0, first=None, last=None):
    """Why the workers that ran the task KEY (its FIRST ones only, when given) died, in words: the
    nanny's note of the last one's end can come a moment after the scheduler gave up on the task.
    LAST: the worker the scheduler saw die last, for a task whose workers died before they could
    note it (while its data came to them)."""
    workers = earlier(folder, key)[:first] or ([last] if last else [])
    deadline = time.monotonic() + wait
    while True:
        exits, memory = endings(client)
        if all(w in exits for w in workers) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    said = []
    for w in workers or [None]:
        note = exits.get(w)
        text = how(note and note.get("exitcode"), memory.get(w), note) if w is not None else \
            "its worker's end is unknown"
        if text not in said:
            said.append(text)
    return "; ".join(said)


def recent_endings(client, limit=2):
    """The last workers' ends in words (when the cluster has lost all its workers)."""
    exits, memory = endings(client)
    said = []
    for w, note in reversed(list(exits.items())):
        text = how(note.get("exitcode"), memory.get(w), note)
        if text not in said:
            said.append(text)
        if len(said) == limit:
            break
    return "; ".join(said)


def retry_note(client, folder, key, result):
    """What a task run again says of the deaths before it ('' when it ran once): those of workers
    that were running it, and those of workers that had finished it (its result went with them)."""
    times = result.get(RETRIED, 0) if isinstance(result, dict) else 0
    if not times:
        return ""
    why = why_died(client, folder, key, first=times)
    lost = result.get(LOST, 0)
    if not lost:
        return f"run again after its worker died ({why})"
    if lost == times:
        return f"finished, then run again: its result was lost when its worker died ({why})"
    return f"run again after its workers died, {lost} of them after it had finished ({why})"
