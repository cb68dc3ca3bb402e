"""The local cluster's scheduler in a process of its own, so that the calling process holds only
the check's own state, not the scheduler's record of every tile task. The caller sends the
scheduler's options and Dask's settings on the process's stdin and keeps that pipe open: when it
closes (the cluster stops, or the caller dies, even by kill -9) the scheduler ends. The process
never sees Ctrl-C or SIGTERM: the calling process handles them and stops the cluster."""

import asyncio
import base64
import json
import os
import pickle
import select
import subprocess
import sys
import threading
import time

from distributed.deploy.local import LocalCluster
from distributed.deploy.spec import ProcessInterface

STARTED = 60.0  # seconds the scheduler's process may take to say its address
STOPPED = 5.0  # seconds it may take to end once its pipe is closed


class SchedulerProcess(ProcessInterface):
    """A Dask scheduler in a child process, started with OPTIONS (those LocalCluster gives its own)."""

    def __init__(self, **options):
        super().__init__()
        self.options = options
        self.process = None

    async def start(self):
        import dask

        payload = base64.b64encode(pickle.dumps({"options": self.options, "config": dask.config.config}))
        # This file run as it is: the process needs Dask, not this package on its path.
        run = f"import runpy; runpy.run_path({os.path.abspath(__file__)!r}, run_name='__main__')"
        self.process = subprocess.Popen([sys.executable, "-c", run], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        # The task graphs are unpickled by the scheduler: it finds the modules the caller finds, as
        # the workers do (multiprocessing gives them the caller's path).
        self.process.stdin.write(base64.b64encode(json.dumps(sys.path).encode()) + b"\n" + payload + b"\n")
        self.process.stdin.flush()
        # Read without a thread: the cluster may be closed at the interpreter's exit, when none starts.
        line, deadline = b"", time.monotonic() + STARTED
        while not line.endswith(b"\n") and time.monotonic() < deadline and self.process.poll() is None:
            if select.select([self.process.stdout], [], [], 0)[0]:
                got = os.read(self.process.stdout.fileno(), 4096)
                line += got
                if got:
                    continue
            await asyncio.sleep(0.02)
        address = line.decode().strip()
        if not address:
            ended = self.process.poll()
            await self.close()
            raise RuntimeError("the scheduler's process did not start" +
                               (f" (it ended with status {ended})" if ended is not None else ""))
        self.address = address
        await super().start()

    async def close(self):
        process, self.process = self.process, None
        if process is not None:
            try:
                process.stdin.close()
            except OSError:
                pass
            deadline = time.monotonic() + STOPPED
            while process.poll() is None and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()
        await super().close()


class LocalClusterApart(LocalCluster):
    """A LocalCluster whose scheduler runs in a process of its own (SchedulerProcess)."""

    async def _start(self):
        if self.scheduler is None and self.scheduler_spec is not None:
            self.scheduler_spec = {"cls": SchedulerProcess, "options": dict(self.scheduler_spec.get("options", {}))}
        await super()._start()


async def serve(options, lifeline):
    from distributed import Scheduler

    scheduler = Scheduler(**options)
    await scheduler
    sys.stdout.write(scheduler.address + "\n")
    sys.stdout.flush()
    ended = asyncio.Event()
    loop = asyncio.get_running_loop()

    def wait_for_eof():
        try:
            lifeline.read()
        finally:
            loop.call_soon_threadsafe(ended.set)

    threading.Thread(target=wait_for_eof, daemon=True).start()
    finished = asyncio.ensure_future(scheduler.finished())
    waiting = asyncio.ensure_future(ended.wait())
    await asyncio.wait([finished, waiting], return_when=asyncio.FIRST_COMPLETED)
    try:
        await asyncio.wait_for(scheduler.close(), STOPPED)
    except Exception:  # it ends with the process anyway
        pass


def main():
    import logging
    import os
    import signal

    # Its life is the pipe's: the calling process handles Ctrl-C and SIGTERM, and stops the cluster.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    import dask

    lifeline = sys.stdin.buffer
    sys.path[:] = json.loads(base64.b64decode(lifeline.readline()))
    payload = pickle.loads(base64.b64decode(lifeline.readline()))
    dask.config.update(dask.config.config, payload["config"], priority="new")
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    try:
        asyncio.run(serve(payload["options"], lifeline))
    finally:
        sys.stdout.flush()
        os._exit(0)


if __name__ == "__main__":
    main()
