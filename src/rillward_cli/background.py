"""Work that does not depend on the rest, done in a forked child process beside it (writing
one file of a set, drawing a map). The child's result is a short text sent back on a pipe."""

import os
import signal

from .errors import CliError

RUNNING = set()


def start(work, what):
    """Runs work() in a child; returns join(), which waits and gives back work()'s text."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 0
        try:
            os.write(write_end, (work() or "").encode())
        except BaseException as e:
            code = 1
            try:
                os.write(write_end, f"{type(e).__name__}: {e}".encode(errors="replace"))
            except BaseException:
                pass
        finally:
            os._exit(code)
    os.close(write_end)
    RUNNING.add(pid)

    def join():
        chunks = []
        while chunk := os.read(read_end, 65536):
            chunks.append(chunk)
        os.close(read_end)
        _, status = os.waitpid(pid, 0)
        RUNNING.discard(pid)
        text = b"".join(chunks).decode(errors="replace")
        if os.waitstatus_to_exitcode(status) != 0:
            raise CliError(f"{what} failed: {text or 'the process ended by a signal'}")
        return text
    return join


def stop_all():
    """Ends the children still running (the parent is leaving without their results)."""
    for pid in list(RUNNING):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
        RUNNING.discard(pid)
