"""The rillward command as the Processing tool runs it: where the command is, the arguments of a
check, and one check in a child process whose lines reach the caller as they come, stopped
cleanly on Cancel. Plain Python without QGIS: it runs in QGIS's own interpreter, which is not the
command's, so the child gets an environment without QGIS's Python and GDAL settings."""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import threading
import time

# Written by `rillward qgis install` beside this file: the command that installed the plugin.
RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "command.json")

# The check's plain progress lines (stderr not a terminal).
PROGRESS = re.compile(r"rillward check: (\d+)/(\d+) tiles, about (\d+) s left")
PLANNED = re.compile(r"rillward check: \d+ tiles may hold lines")
ERROR = re.compile(r"rillward \w+: (error|unexpected error): ")

# QGIS's own Python and GDAL/PROJ data would be taken by the command's interpreter and by its
# own GDAL (a proj.db of another version stops every CRS lookup).
NOT_PASSED_ON = ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONEXECUTABLE", "PYTHONUSERBASE",
                 "GDAL_DATA", "GDAL_DRIVER_PATH", "PROJ_LIB", "PROJ_DATA", "GDAL_FILENAME_IS_UTF8")

INTERRUPT_WAIT = 60.0   # seconds the check gets after SIGINT to stop its workers and clean up
TERMINATE_WAIT = 20.0   # then after SIGTERM, before it is killed


class CommandMissing(Exception):
    """No usable rillward command: the message says where the tool looked and what to do."""


def recorded_command(path=RECORDED):
    try:
        with open(path, encoding="utf-8") as f:
            command = json.load(f)["command"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return [str(part) for part in command] if isinstance(command, list) and command else None


def runnable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_command(setting="", path_variable=None, recorded=RECORDED):
    """The command as a list of arguments: the one SETTING names, else `rillward` on PATH,
    else the one `rillward qgis install` recorded."""
    if setting:
        if runnable(setting):
            return [setting]
        raise CommandMissing(f"the rillward command set in the Processing options, {setting}, is not a program; "
                             f"give the path of rillward there (Settings > Options > Processing > Providers > "
                             f"Rillward), or leave it empty")
    on_path = shutil.which("rillward", path=path_variable)
    if on_path:
        return [on_path]
    command = recorded_command(recorded)
    if command and runnable(command[0]):
        return command
    gone = f", and {command[0]}, which rillward qgis install recorded, is gone" if command else ""
    raise CommandMissing(f"cannot find the rillward command: it is not on PATH{gone}; install the package and run "
                         f"rillward qgis install again, or give the command's path in the Processing options "
                         f"(Settings > Options > Processing > Providers > Rillward)")


FORMATS = ("", ".gpkg", ".shp", ".geojson")  # the corrected copy's: as its name says, or one of these


def corrected_path(path, format_index=0):
    """The corrected copy's path in the format chosen (FORMATS' index; 0: as its extension says)."""
    if not path or not format_index:
        return path or None
    return os.path.splitext(path)[0] + FORMATS[format_index]


# The check's defaults the dialog says (the plugin imports nothing of the package).
STORAGE_MM, MIN_LINK, OVERSHOOT = 50.0, 1.0, 5.0


def check_arguments(dems, lines, out, layer=None, snap=None, workers=None, corrected=None, accept=None, force=False,
                    layout=None, z_unit=None, type_field=None, type_map=None, waterbodies=None, z=None,
                    swap_fields=None, z_tolerance=None, storage_mm=None, min_link=None, min_vertex_gap=None,
                    overshoot=None, culverts=False, direction_field=None, direction_values=None, outlets=None,
                    sinks=None):
    """The check's arguments, only those given. Paths are absolute and the user's texts joined to
    their option, so none is taken for an option."""
    args = ["check", "--dem", *[os.path.abspath(p) for p in dems], "--lines", os.path.abspath(lines)]
    if layer:
        args += ["--layer", layer]
    if type_field:
        args.append(f"--type-field={type_field}")
    if type_map:
        args.append(f"--type-map={type_map}")
    if waterbodies:
        args += ["--waterbodies", os.path.abspath(waterbodies)]
    if direction_field:
        args.append(f"--direction-field={direction_field}")
    if direction_values:
        args.append(f"--direction-values={direction_values}")
    for option, path in (("--outlets", outlets), ("--sinks", sinks)):
        if path:
            args += [option, os.path.abspath(path)]
    args += ["--out", os.path.abspath(out)]
    if snap:
        args += ["--snap", repr(float(snap))]
    if workers:
        args += ["--workers", str(int(workers))]
    if corrected:
        args += ["--corrected", os.path.abspath(corrected)]
    if accept:
        args += ["--accept", os.path.abspath(accept)]
    if force:
        args.append("--force")
    if layout:
        args += ["--layout", layout]
    if z_unit:
        args += ["--z-unit", z_unit]
    if z:
        args += ["--z", z]
    if swap_fields:
        args.append(f"--swap-fields={swap_fields}")
    if culverts:
        args.append("--culverts")
    for option, value in [("--z-tolerance", z_tolerance), ("--storage-mm", storage_mm), ("--min-link", min_link),
                          ("--min-vertex-gap", min_vertex_gap), ("--overshoot", overshoot)]:
        if value:
            args += [option, repr(float(value))]
    return args


def child_environment(environ=None):
    env = dict(os.environ if environ is None else environ)
    for name in NOT_PASSED_ON:
        env.pop(name, None)
    return env


def share_done(line, share):
    """The share of the check done after LINE (0 to 1), or SHARE as it was: planning is the first
    5 %, the tiles the next 85 %, the layers and the map the rest."""
    found = PROGRESS.match(line)
    if found:
        done, total = int(found.group(1)), int(found.group(2))
        return max(share, 0.05 + 0.85 * done / max(total, 1))
    if PLANNED.match(line):
        return max(share, 0.05)
    return share


def stop(child, signum):
    try:
        if os.name != "nt":
            child.send_signal(signum)
        elif signum == signal.SIGINT:
            child.send_signal(signal.CTRL_BREAK_EVENT)  # a console's break: Windows has no SIGINT for one process
        else:
            child.kill()
    except OSError:
        pass  # it has just ended


def run(argv, on_line, cancelled, env=None, poll=0.1):
    """Runs ARGV, giving each line of its output (stderr and stdout together) to ON_LINE as it
    comes. When CANCELLED() turns true the child gets SIGINT (the check stops its workers, keeps
    its finished tiles and removes what is half-written), SIGTERM if it has not ended after
    INTERRUPT_WAIT, then SIGKILL. Returns (exit status, whether it was cancelled)."""
    options = {}
    if os.name == "nt":
        options["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP | getattr(subprocess, "CREATE_NO_WINDOW", 0)
    else:
        options["start_new_session"] = True  # a Ctrl-C in QGIS's terminal is QGIS's to pass on, not the child's
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=child_environment() if env is None else env, **options)
    lines = queue.Queue()

    def read():
        with child.stdout:
            for raw in child.stdout:
                lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    asked, signalled_at, ended_at = [], None, None
    while True:
        try:
            line = lines.get(timeout=poll)
            if line is None:
                break
            on_line(line)
        except queue.Empty:
            if child.poll() is not None:
                # Its workers may hold the output open a moment after it ended; that is not waited for.
                ended_at = ended_at or time.monotonic()
                if time.monotonic() - ended_at > 2.0:
                    break
        if not asked and cancelled():
            asked.append(signal.SIGINT)
            signalled_at = time.monotonic()
            stop(child, signal.SIGINT)
        elif asked and len(asked) < 3 and child.poll() is None:
            if time.monotonic() - signalled_at > (INTERRUPT_WAIT if len(asked) == 1 else TERMINATE_WAIT):
                asked.append(signal.SIGTERM if len(asked) == 1 else getattr(signal, "SIGKILL", signal.SIGTERM))
                signalled_at = time.monotonic()
                stop(child, asked[-1])
    return child.wait(), bool(asked)
