"""rillward qgis install: the QGIS plugin (the Processing provider "Rillward") copied into a QGIS
profile's plugins folder, or a plugins folder given, with this command recorded beside it for
the plugin to run. An earlier copy is replaced whole."""

import configparser
import json
import os
import shutil
import sys
import sysconfig
import tempfile

from ..errors import CliError, UsageError

PLUGIN = "rillward"  # the plugin's folder: its module name inside QGIS
SHIPPED = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "qgis_plugin")
SHIPPED_KINDS = (".py", ".txt", ".svg")
RECORDED = "command.json"


def say(message):
    print(f"rillward qgis: {message}", file=sys.stderr, flush=True)


def qgis(action, profile=None, path=None):
    if path is not None:
        plugins, where = path, f"the plugins folder {path}"
    else:
        plugins, where = profile_plugins(profile)
    command = this_command()
    target = install(plugins, command)
    shown = " ".join(command)
    say(f"installed the plugin Rillward into {target}, running {shown}")
    if path is not None:
        say(f"QGIS loads it when {path} is on QGIS_PLUGINPATH; then, in QGIS: Plugins > Manage and Install Plugins > "
            f"Installed, tick Rillward")
    else:
        say(f"in QGIS with {where} (restart it if it is running): Plugins > Manage and Install Plugins > Installed, "
            f"tick Rillward; \"Check drainage lines against a DEM\" is then in the Processing Toolbox under Rillward")
    return 0


def profiles_folder():
    """Where QGIS 3 keeps the user's profiles on this system."""
    if sys.platform == "win32":
        base = os.environ.get("APPDATA") or os.path.expanduser(os.path.join("~", "AppData", "Roaming"))
    elif sys.platform == "darwin":
        base = os.path.expanduser("~/Library/Application Support")
    else:
        base = os.environ.get("XDG_DATA_HOME") or ""
        base = base if os.path.isabs(base) else os.path.expanduser("~/.local/share")
    return os.path.join(base, "QGIS", "QGIS3", "profiles")


def profile_plugins(profile):
    """The plugins folder of PROFILE (default: QGIS's default profile), which must exist."""
    root = profiles_folder()
    if profile is not None and (not profile or profile in (".", "..") or "/" in profile or os.sep in profile):
        raise UsageError(f"--profile {profile}: give the name of a QGIS profile, such as default (or --path DIR "
                         f"for a plugins folder)")
    if profile is None:
        ini = configparser.ConfigParser(interpolation=None)
        try:
            ini.read(os.path.join(root, "profiles.ini"), encoding="utf-8")
        except (configparser.Error, UnicodeDecodeError):
            pass
        profile = ini.get("core", "defaultProfile", fallback="") or "default"
    folder = os.path.join(root, profile)
    if not os.path.isdir(folder):
        try:
            there = sorted(e.name for e in os.scandir(root) if e.is_dir())
        except OSError:
            there = []
        known = f"its profiles there: {', '.join(there)}" if there else "QGIS has made none there yet"
        raise CliError(f"no QGIS profile {profile} in {root} ({known}); give --profile NAME, start QGIS once to make "
                       f"its profile, or give --path DIR for a plugins folder")
    return os.path.join(folder, "python", "plugins"), f"the profile {profile}"


def this_command():
    """This installation's rillward command: its script, else its interpreter running the package."""
    name = "rillward.exe" if os.name == "nt" else "rillward"
    for folder in (os.path.dirname(sys.executable), sysconfig.get_path("scripts")):
        script = os.path.join(os.path.abspath(folder), name)
        if os.path.isfile(script) and os.access(script, os.X_OK):
            return [script]
    return [os.path.abspath(sys.executable), "-m", "rillward_cli"]


def ours(folder):
    parser = configparser.ConfigParser(interpolation=None)
    try:
        parser.read(os.path.join(folder, "metadata.txt"), encoding="utf-8")
    except (configparser.Error, UnicodeDecodeError):
        return False
    return parser.get("general", "name", fallback="") == "Rillward"


def install(plugins, command):
    """Copies the plugin into PLUGINS/rillward as one step, with COMMAND recorded; returns that folder."""
    target = os.path.join(plugins, PLUGIN)
    if os.path.islink(target) or (os.path.lexists(target) and not (os.path.isdir(target) and ours(target))):
        raise CliError(f"{target} holds something else than the Rillward plugin; remove it, or give another --path")
    try:
        os.makedirs(plugins, exist_ok=True)
        new = tempfile.mkdtemp(prefix=f".{PLUGIN}-", dir=plugins)
    except OSError as e:
        raise CliError(f"cannot install the plugin into {plugins}: {e.strerror}; give a folder you can write to with "
                       f"--path") from None
    old, done = None, False
    try:
        for entry in os.scandir(SHIPPED):
            if entry.is_file() and entry.name.endswith(SHIPPED_KINDS):
                shutil.copyfile(entry.path, os.path.join(new, entry.name))
        with open(os.path.join(new, RECORDED), "w", encoding="utf-8") as f:
            json.dump({"command": command}, f)
        os.chmod(new, 0o755)
        if os.path.isdir(target):
            old = new + ".old"
            os.rename(target, old)
        os.rename(new, target)
        done = True
    except OSError as e:
        raise CliError(f"cannot install the plugin into {plugins}: {e.strerror or e}; nothing there was "
                       f"changed") from None
    finally:
        if not done:  # an error or an interrupt: the earlier copy back in place, nothing new left beside it
            if old is not None and not os.path.lexists(target):
                os.rename(old, target)
                old = None
            shutil.rmtree(new, ignore_errors=True)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)
    return target
