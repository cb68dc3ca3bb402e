"""A run of the module, and the run folder it leaves: the five outputs, console.txt with the run's
console lines, and run.json, which ties the outputs to the inputs they came from."""

import fcntl
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import threading
import time

from .. import fs_paths
from ..errors import CliError

# Output files of a run: setter, name in the run folder.
OUTPUTS = [
    ("setLogFile", "LogFile.txt"),
    ("setOrderedPlyFile", "OrderedPlysFile.txt"),
    ("setOrderedVtxFile", "OrderedVtxsFile.txt"),
    ("setDrainFeatureFile", "DrainFeasNetwork.txt"),
    ("setQueueEditFile", "QueuedEdit.txt"),
]
CONSOLE = "console.txt"
RECORD = "run.json"
LOCK = ".rillward-run.lock"
REPORT_FILES = ["report.gpkg", "report.png", "report.geojson"]
NO_MODULE = 3  # the child's status when the module cannot be imported
# The module's paths and stores are the process's, and a run in this process prints to its fd 1:
# tile tasks in threads of one worker take turns, each run whole with its own paths and console.
MODULE_RUN = threading.Lock()
# The child performs the run. The module prints with C stdio, which a pipe would buffer
# to the end of the run; line buffering lets each line through as it comes.
CHILD = r"""
import ctypes, json, os, sys
try:
    import Rillward
except ImportError as e:
    sys.stderr.write("rillward run: cannot import the Rillward module: %s\n" % e)
    sys.exit(3)
libc = ctypes.CDLL(None)
libc.setvbuf(ctypes.c_void_p.in_dll(libc, "stdout"), None, 1, 0)
for setter, path in json.loads(sys.argv[1]):
    getattr(Rillward, setter)(os.fsencode(path))
sys.exit(Rillward.main())
"""


def file_stamp(path):
    """A file by its content: a change that keeps its size and time still shows."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            h.update(chunk)
    return {"path": os.path.abspath(path), "sha256": h.hexdigest()}


def stamp_or_none(path):
    try:
        return file_stamp(path)
    except OSError:
        return None


def lock_folder(out, command="run"):
    """Holds the folder's lock for this process (the system lets it go when the process ends,
    however it ends); refuses when another run or check holds it, naming the holder."""
    path = os.path.join(out, LOCK)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.read(fd, 200).decode(errors="replace").strip() or "another process"
        os.close(fd)
        other = "check" if holder.startswith("rillward check") else "run"
        raise CliError(f"{out} is in use by another {other} ({holder}); wait for it to end, or give another "
                       f"--out") from None
    os.ftruncate(fd, 0)
    os.write(fd, f"rillward {command}, process {os.getpid()}, started {time.strftime('%Y-%m-%d %H:%M:%S')}\n".encode())
    return fd


def stopped_message(console):
    """The module's last message of a stopped run, for stderr."""
    lines = [line.strip() for line in console.decode("latin-1").splitlines()]
    said = [line for line in lines if line and line not in ("STOP", "STOP.")]
    return said[-1] if said else "no message"


def nodata_ends(sdps):
    from ..tile.frame import read_tile_record

    try:
        record = read_tile_record(os.path.dirname(os.path.abspath(sdps)))
    except CliError:
        return None
    return record.get("ends_on_nodata") if record else None


def run(dem, sdps, out, echo=True, in_process=False, stamps=None):
    """One run of the module with its outputs in OUT; returns the exit status and what went wrong
    (None when nothing did). With echo, the run's console goes to stdout as it comes."""
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"--out {out} is a file, not a folder")
    written = [name for _, name in OUTPUTS] + [CONSOLE, RECORD, RECORD + ".part", LOCK] + REPORT_FILES
    fs_paths.never_over_inputs([("the DEM file", dem), ("the raw SDP file", sdps)],
                               [os.path.join(out, name) for name in written])
    try:
        os.makedirs(out, exist_ok=True)
        lock = lock_folder(out)
    except OSError as e:
        raise CliError(f"cannot use {out} as the run folder: {e.strerror}; give a folder you can write to "
                       f"with --out") from None
    try:
        return locked_run(dem, sdps, out, echo, in_process, stamps)
    finally:
        os.close(lock)


def run_here(settings, console):
    """The run in this process, its C stdout into CONSOLE: for a worker process that does one run
    after another (it spares the start of a new interpreter), in any of its threads."""
    import ctypes

    import Rillward

    libc = ctypes.CDLL(None)
    with MODULE_RUN:
        for setter, path in settings:
            getattr(Rillward, setter)(os.fsencode(path))  # any path the file system takes
        libc.fflush(None)
        saved = os.dup(1)
        os.dup2(console.fileno(), 1)
        try:
            return Rillward.main()
        finally:
            libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)


def locked_run(dem, sdps, out, echo=True, in_process=False, stamps=None):
    try:
        # The outputs are about to change: the record and the report of an earlier run go first.
        for name in [RECORD] + REPORT_FILES:
            if os.path.exists(os.path.join(out, name)):
                os.remove(os.path.join(out, name))
        probe = os.path.join(out, f".write-test{os.getpid()}")
        open(probe, "w").close()
        os.remove(probe)
    except OSError as e:
        raise CliError(f"cannot write into the run folder {out}: {e.strerror}; give a folder you can write to "
                       f"with --out") from None
    settings = [("setRawSDPs", os.path.abspath(sdps)), ("setDEM", os.path.abspath(dem))]
    settings += [(setter, os.path.abspath(os.path.join(out, name))) for setter, name in OUTPUTS]
    if stamps is None:
        stamps = {}
        for key, path in (("sdps", sdps), ("dem", dem)):
            try:
                stamps[key] = file_stamp(path)
            except OSError:
                stamps[key] = None  # the run itself reports the file
    sys.stdout.flush()
    out_fd = sys.stdout.fileno() if echo else None
    captured = []
    if in_process:
        with open(os.path.join(out, CONSOLE), "w+b") as console:
            status = run_here(settings, console)
            console.seek(0)
            captured.append(console.read())
    else:
        unwritten = None
        with open(os.path.join(out, CONSOLE), "wb", buffering=0) as console:
            child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(settings)], stdout=subprocess.PIPE)
            while chunk := os.read(child.stdout.fileno(), 65536):
                if echo:
                    os.write(out_fd, chunk)
                if unwritten is None:
                    try:
                        console.write(chunk)
                    except OSError as e:  # a full disk: the run goes on to its end, and is then refused
                        unwritten = e
                captured.append(chunk)
            child.stdout.close()
            status = child.wait()
    if echo:
        os.write(out_fd, b"\n")
    if status == NO_MODULE:
        raise CliError("the Rillward module is not installed in this Python")
    if status < 0:
        raise CliError(f"the run ended by signal {-status}; its console so far is in {os.path.join(out, CONSOLE)}")
    text = b"".join(captured)
    record = {"status": status, "sdps": stamps["sdps"], "dem": stamps["dem"],
              "outputs": [name for _, name in OUTPUTS], "console": CONSOLE}
    part = os.path.join(out, RECORD + ".part")
    try:
        if not in_process and unwritten is not None:
            raise unwritten
        with open(part, "w") as f:
            json.dump(record, f, indent=1)
            f.write("\n")
        os.replace(part, os.path.join(out, RECORD))
    except OSError as e:
        if os.path.exists(part):
            os.remove(part)
        said = f" (the run: {stopped_message(text)})" if status != 0 else ""
        raise CliError(f"cannot write into the run folder {out}: {e.strerror}{said}; the folder holds no complete "
                       f"run: free some space, or give another --out") from None
    if status != 0:
        return status, f"the run stopped: {stopped_message(text)}"
    match = SUMMARY.search(text.decode("latin-1"))
    if match and not math.isfinite(float(match[6])):
        if int(match[2]) < 2:
            why = (f"a threshold is the spread of the endpoint differences of at least two polylines, and the run "
                   f"has {match[2]}")
        else:
            ends = nodata_ends(sdps)
            why = (f"{ends if ends else 'some'} line ends lie on cells without data; fill the holes with rillward "
                   f"prepare --fill-nodata")
        return 1, f"the run's threshold is not a number, so it oriented no line: {why}"
    return 0, None


SUMMARY = re.compile(r"\n (-?\d+) Vertices read and processed for (-?\d+) polylines\. \n"
                     r".* For -?\d+ gPolylines Mean = (\S+) Min = (\S+) Max = (\S+) and gThresholdDiff = (\S+) \n"
                     r".*\n Congratulations!.* \n (-?\d+) treated polylines with monotonicity errors\. \n"
                     r".*\n Executed in (\S+) seconds wall time", re.S)


def load_run(folder, inputs_known=False):
    """The record of the complete run in FOLDER, with the figures of its console; refuses a
    folder whose files are not those of one complete run. INPUTS_KNOWN: the caller has just
    written the inputs and run them, and their hashes need no second look."""
    path = os.path.join(folder, RECORD)
    if not os.path.isdir(folder):
        raise CliError(f"{folder} is not a folder")
    try:
        with open(path) as f:
            record = json.load(f)
    except OSError:
        raise CliError(f"{folder} holds no complete run: {RECORD} is missing (rillward run writes it)") from None
    except ValueError as e:
        raise CliError(f"{path} does not parse ({e}); run it again") from None
    if not isinstance(record, dict) or not {"status", "sdps", "dem", "outputs", "console"} <= set(record):
        raise CliError(f"{path} is not the record of a run; run it again")
    if record.get("status") != 0:
        raise CliError(f"the run in {folder} stopped with status {record.get('status')}; its console is in "
                       f"{os.path.join(folder, CONSOLE)}")
    for name in record["outputs"] + [record["console"]]:
        if not os.path.isfile(os.path.join(folder, name)):
            raise CliError(f"{os.path.join(folder, name)} is missing: the folder no longer holds one complete run")
    for key, what in (("dem", "DEM"), ("sdps", "raw SDP")):
        stamp = record[key]
        if not isinstance(stamp, dict) or "path" not in stamp:
            raise CliError(f"{path} does not name the run's {what} file; run it again")
    # Both inputs hashed at once: hashlib lets go of the interpreter lock.
    from concurrent.futures import ThreadPoolExecutor

    if inputs_known:
        stamps = {"dem": record["dem"], "sdps": record["sdps"]}
    else:
        with ThreadPoolExecutor(2) as pool:
            stamps = dict(zip(("dem", "sdps"), pool.map(lambda k: stamp_or_none(record[k]["path"]), ("dem", "sdps"))))
    for key, what in (("dem", "DEM"), ("sdps", "raw SDP")):
        stamp, now = record[key], stamps[key]
        if now is None:
            raise CliError(f"the {what} file of the run, {stamp['path']}, is gone") from None
        if now != stamp:
            raise CliError(f"the {what} file {stamp['path']} has changed since the run in {folder}; run it again")
    with open(os.path.join(folder, record["console"]), encoding="latin-1") as f:
        match = SUMMARY.search(f.read())
    if not match:
        raise CliError(f"{os.path.join(folder, CONSOLE)} does not hold the summary lines of a complete run; run it "
                       f"again")
    record["vertices"], record["polylines"] = int(match[1]), int(match[2])
    record["mean"], record["min"], record["max"], record["threshold"] = (float(v) for v in match.group(3, 4, 5, 6))
    record["error_polylines"] = int(match[7])
    record["wall_seconds"] = float(match[8])
    record["folder"] = folder
    return record
