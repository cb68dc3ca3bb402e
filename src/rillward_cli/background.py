"""Work that does not depend on the rest, done in a forked child process beside it (writing
one file of a set, drawing a map). The child's result is a short text sent back on a pipe."""

import os
import signal
import threading

from .errors import CliError, stop_if_signalled

RUNNING = set()


def in_child(body, says):
    """The child's whole life: BODY, then exit 0; or SAYS(the error), then exit 1."""
    code = 0
    try:
        body()
    except BaseException as e:
        code = 1
        try:
            # A write that failed (a full disk) says why in words; anything else by its kind too.
            says(e.strerror if isinstance(e, OSError) and e.strerror else f"{type(e).__name__}: {e}")
        except BaseException:
            pass
    finally:
        os._exit(code)


def start(work, what):
    """Runs work() in a child; returns join(), which waits and gives back work()'s text."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        in_child(lambda: os.write(write_end, (work() or "").encode()),
                 lambda text: os.write(write_end, text.encode(errors="replace")))
    os.close(write_end)
    RUNNING.add(pid)

    def join():
        stop_if_signalled()
        return reaped(pid, read_end, what)
    return join


def reaped(pid, read_end, what):
    """Waits for the child PID, reading all it writes on READ_END; its text, or a refusal saying
    WHAT failed when the child did."""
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


def stop_all():
    """Ends the children still running (the parent is leaving without their results)."""
    for pid in list(RUNNING):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
        RUNNING.discard(pid)


def start_fed(ready, work, what):
    """Forks a child now that runs ready() (imports, say) while the parent goes on, then work(data)
    once the parent feeds it the data. Returns (feed(data), join()); a child never fed ends
    without working."""
    read_end, write_end = os.pipe()
    said_end, says_end = os.pipe()  # the child's error, for the parent to word
    pid = os.fork()
    if pid == 0:
        os.close(write_end)
        os.close(said_end)

        def body():
            ready()
            # The data's length first: a process forked later holds a copy of the pipe's writing
            # end until it ends, so its end of file would come late.
            with os.fdopen(read_end, "rb") as f:
                head = f.read(8)
                data = f.read(int.from_bytes(head, "little")) if len(head) == 8 else b""
            if data:
                work(data)
        in_child(body, lambda text: os.write(says_end, text.encode(errors="replace")))
    os.close(read_end)
    os.close(says_end)
    RUNNING.add(pid)
    state = {"fd": write_end}

    def close():
        if state["fd"] is not None:
            os.close(state["fd"])
            state["fd"] = None

    def send(data):
        try:
            for view in (memoryview(len(data).to_bytes(8, "little")), memoryview(data)):
                while view:
                    view = view[os.write(state["fd"], view):]
        except (BrokenPipeError, OSError):
            pass
        close()

    def feed(data):
        # From a thread: the child may still be busy with ready(), and the pipe holds 64 KB.
        state["thread"] = threading.Thread(target=send, args=(data,), daemon=True)
        state["thread"].start()

    def join():
        if "thread" in state:
            state["thread"].join()
        close()
        reaped(pid, said_end, what)
    return feed, join
