"""rillward run, and the run folder it leaves: the five outputs, console.txt with the run's
console lines, and run.json, which ties the outputs to the inputs they came from."""

import json
import os
import re
import subprocess
import sys

from .errors import CliError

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
NO_MODULE = 3  # the child's status when the module cannot be imported

# The child performs the run. The module prints with C stdio, which a pipe would buffer
# to the end of the run; line buffering lets each line through as it comes.
CHILD = r"""
import ctypes, json, sys
try:
    import Rillward
except ImportError as e:
    sys.stderr.write("rillward run: cannot import the Rillward module: %s\n" % e)
    sys.exit(3)
libc = ctypes.CDLL(None)
libc.setvbuf(ctypes.c_void_p.in_dll(libc, "stdout"), None, 1, 0)
for setter, path in json.loads(sys.argv[1]):
    getattr(Rillward, setter)(path)
sys.exit(Rillward.main())
"""


def file_stamp(path):
    st = os.stat(path)
    return {"path": os.path.abspath(path), "size": st.st_size, "mtime_ns": st.st_mtime_ns}


def run(dem, sdps, out):
    """One run of the module with its outputs in OUT; returns the run's status."""
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"--out {out} is a file, not a folder")
    try:
        os.makedirs(out, exist_ok=True)
        if os.path.exists(os.path.join(out, RECORD)):
            os.remove(os.path.join(out, RECORD))  # the outputs are about to change
    except OSError as e:
        raise CliError(f"cannot use {out} as the run folder: {e}") from None
    settings = [("setRawSDPs", os.path.abspath(sdps)), ("setDEM", os.path.abspath(dem))]
    settings += [(setter, os.path.abspath(os.path.join(out, name))) for setter, name in OUTPUTS]
    stamps = {}
    for key, path in (("sdps", sdps), ("dem", dem)):
        try:
            stamps[key] = file_stamp(path)
        except OSError:
            stamps[key] = None  # the run itself reports the file
    sys.stdout.flush()
    out_fd = sys.stdout.fileno()
    with open(os.path.join(out, CONSOLE), "wb") as console:
        child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(settings)], stdout=subprocess.PIPE)
        while chunk := os.read(child.stdout.fileno(), 65536):
            os.write(out_fd, chunk)
            console.write(chunk)
        child.stdout.close()
        status = child.wait()
    os.write(out_fd, b"\n")
    if status == NO_MODULE:
        raise CliError("the Rillward module is not installed in this Python")
    if status < 0:
        raise CliError(f"the run ended by signal {-status}; its console so far is in {os.path.join(out, CONSOLE)}")
    record = {"status": status, "sdps": stamps["sdps"], "dem": stamps["dem"],
              "outputs": [name for _, name in OUTPUTS], "console": CONSOLE}
    with open(os.path.join(out, RECORD + ".part"), "w") as f:
        json.dump(record, f, indent=1)
        f.write("\n")
    os.replace(os.path.join(out, RECORD + ".part"), os.path.join(out, RECORD))
    return status


SUMMARY = re.compile(r"\n (-?\d+) Vertices read and processed for (-?\d+) polylines\. \n"
                     r".* For -?\d+ gPolylines Mean = (\S+) Min = (\S+) Max = (\S+) and gThresholdDiff = (\S+) \n"
                     r".*\n Congratulations!.* \n (-?\d+) treated polylines with monotonicity errors\. \n"
                     r".*\n Executed in (\S+) seconds wall time", re.S)


def load_run(folder):
    """The record of the complete run in FOLDER, with the figures of its console; refuses a
    folder whose files are not those of one complete run."""
    path = os.path.join(folder, RECORD)
    if not os.path.isdir(folder):
        raise CliError(f"{folder} is not a folder")
    try:
        with open(path) as f:
            record = json.load(f)
    except OSError:
        raise CliError(f"{folder} holds no complete run: {RECORD} is missing (rillward run writes it)") from None
    except ValueError:
        raise CliError(f"{path} is damaged") from None
    if record.get("status") != 0:
        raise CliError(f"the run in {folder} stopped with status {record.get('status')}; its console is in "
                       f"{os.path.join(folder, CONSOLE)}")
    for name in record["outputs"] + [record["console"]]:
        if not os.path.isfile(os.path.join(folder, name)):
            raise CliError(f"{os.path.join(folder, name)} is missing: the folder no longer holds one complete run")
    for key, what in (("dem", "DEM"), ("sdps", "raw SDP")):
        stamp = record[key]
        try:
            now = file_stamp(stamp["path"])
        except OSError:
            raise CliError(f"the {what} file of the run, {stamp['path']}, is gone") from None
        if now != stamp:
            raise CliError(f"the {what} file {stamp['path']} has changed since the run in {folder}; run it again")
    with open(os.path.join(folder, record["console"]), encoding="latin-1") as f:
        match = SUMMARY.search(f.read())
    if not match:
        raise CliError(f"{os.path.join(folder, CONSOLE)} is not the console of a complete run")
    record["vertices"], record["polylines"] = int(match[1]), int(match[2])
    record["mean"], record["min"], record["max"], record["threshold"] = (float(v) for v in match.group(3, 4, 5, 6))
    record["error_polylines"] = int(match[7])
    record["wall_seconds"] = float(match[8])
    record["folder"] = folder
    return record
