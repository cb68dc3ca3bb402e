"""The QGIS Processing tool: `rillward qgis install` into a plugins folder or a QGIS profile, the
plugin's own way of finding and running the command, and the algorithm "Check drainage lines
against a DEM" run by Debian's QGIS headless on a generated area: cancelled, then run again."""

import importlib.metadata
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import rillward_cli
from rillward_cli import cli
from rillward_cli.analysis.depressions import STORAGE_MM
from rillward_cli.analysis.network_checks import MIN_LINK, OVERSHOOT
from rillward_cli.qgis_plugin import command
from rillward_cli.samples.area_data import write_area

from gis_data import read_layer, rillward
from gpkg_checks import HERE, SYSTEM_PYTHON, need_qgis, renderer, style_rows

SHIPPED = pathlib.Path(rillward_cli.__file__).parent / "qgis_plugin"
VENV_COMMAND = os.path.join(os.path.dirname(sys.executable), "rillward")


def shipped_files():
    return {p.name for p in SHIPPED.iterdir() if p.is_file() and p.suffix in (".py", ".txt", ".svg")}


def test_install_into_a_plugins_folder_copies_the_plugin_and_records_this_command(tmp_path):
    plugins = tmp_path / "plugins"
    status, _, err = rillward("qgis", "install", "--path", plugins)
    assert status == 0, err
    target = plugins / "rillward"
    assert f"installed the plugin Rillward into {target}, running {VENV_COMMAND}" in err
    assert {p.name for p in target.iterdir()} == shipped_files() | {"command.json"}
    assert {"__init__.py", "metadata.txt", "check_algorithm.py", "command.py"} <= shipped_files()
    for name in shipped_files():
        assert (target / name).read_bytes() == (SHIPPED / name).read_bytes(), name
    recorded = json.loads((target / "command.json").read_text())["command"]
    assert recorded == [VENV_COMMAND]
    assert subprocess.run([*recorded, "qgis", "--help"], capture_output=True).returncode == 0
    assert f"version={importlib.metadata.version('rillward')}\n" in (target / "metadata.txt").read_text()

    (target / "stale.py").write_text("left by an older copy")
    status, _, err = rillward("qgis", "install", "--path", plugins)
    assert status == 0, err
    assert {p.name for p in target.iterdir()} == shipped_files() | {"command.json"}
    assert [p.name for p in plugins.iterdir()] == ["rillward"]  # no temporary folder left beside it


@pytest.mark.parametrize("make", ["file", "another plugin", "link"])
def test_install_never_replaces_what_is_not_the_plugin(tmp_path, make):
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    target = plugins / "rillward"
    if make == "file":
        target.write_text("not a plugin")
    elif make == "another plugin":
        target.mkdir()
        (target / "metadata.txt").write_text("[general]\nname=Other\nversion=1.0\n")
    else:
        (tmp_path / "source").mkdir()
        target.symlink_to(tmp_path / "source")
    before = sorted(str(p) for p in plugins.rglob("*"))
    status, _, err = rillward("qgis", "install", "--path", plugins)
    assert status == 1 and f"{target} holds something else than the Rillward plugin" in err, err
    assert sorted(str(p) for p in plugins.rglob("*")) == before


PROFILES = [  # profiles present, profiles.ini's default, --profile, (exit status, where or message)
    (["default"], None, None, (0, "default")),
    (["default", "work"], "work", None, (0, "work")),
    (["default", "work"], "work", "default", (0, "default")),
    (["default", "work"], None, "nope", (1, "no QGIS profile nope in {root} (its profiles there: default, work)")),
    ([], None, None, (1, "no QGIS profile default in {root} (QGIS has made none there yet)")),
    (["default"], None, "../default", (2, "--profile ../default: give the name of a QGIS profile")),
]


@pytest.mark.parametrize("present, default, given, expected", PROFILES)
def test_install_into_a_qgis_profile(tmp_path, present, default, given, expected):
    root = tmp_path / "home" / ".local" / "share" / "QGIS" / "QGIS3" / "profiles"
    for name in present:
        (root / name).mkdir(parents=True)
    if default:
        (root / "profiles.ini").write_text(f"[core]\ndefaultProfile={default}\n")
    env = {k: v for k, v in os.environ.items() if k != "XDG_DATA_HOME"}
    env["HOME"] = str(tmp_path / "home")
    status, _, err = rillward("qgis", "install", *(["--profile", given] if given else []), env=env)
    want_status, want = expected
    assert status == want_status, err
    if status == 0:
        target = root / want / "python" / "plugins" / "rillward"
        assert (target / "metadata.txt").is_file() and f"installed the plugin Rillward into {target}" in err
        assert [p.name for p in root.rglob("rillward")] == ["rillward"]
    else:
        assert want.format(root=root) in err, err
        assert not root.exists() or not list(root.rglob("rillward"))


def test_the_command_is_the_setting_else_on_path_else_the_one_recorded(tmp_path):
    def program(path):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n")
        path.chmod(0o755)
        return str(path)

    set_one = program(tmp_path / "set" / "rillward")
    on_path = program(tmp_path / "bin" / "rillward")
    recorded_one = program(tmp_path / "venv" / "rillward")
    recorded = tmp_path / "command.json"
    recorded.write_text(json.dumps({"command": [recorded_one]}))
    gone = tmp_path / "gone.json"
    gone.write_text(json.dumps({"command": [str(tmp_path / "old" / "rillward")]}))
    empty_path = str(tmp_path / "nothing")
    cases = [  # setting, PATH, recorded file, the command or the error's words
        (set_one, str(tmp_path / "bin"), recorded, [set_one]),
        ("", str(tmp_path / "bin"), recorded, [on_path]),
        ("", empty_path, recorded, [recorded_one]),
        (str(tmp_path / "set" / "nothing"), str(tmp_path / "bin"), recorded, "Processing options, "
         f"{tmp_path / 'set' / 'nothing'}, is not a program"),
        ("", empty_path, gone, f"it is not on PATH, and {tmp_path / 'old' / 'rillward'}, which rillward qgis install "
         f"recorded, is gone"),
        ("", empty_path, tmp_path / "none.json", "cannot find the rillward command: it is not on PATH; install"),
    ]
    for setting, path_variable, recorded_file, want in cases:
        if isinstance(want, list):
            assert command.find_command(setting, path_variable, str(recorded_file)) == want
        else:
            with pytest.raises(command.CommandMissing) as e:
                command.find_command(setting, path_variable, str(recorded_file))
            assert want in str(e.value)


@pytest.mark.parametrize("given, tail", [
    ({}, []),
    ({"layer": "drains", "snap": 0.5, "workers": 3, "corrected": "fixed.gpkg"},
     ["--snap", "0.5", "--workers", "3", "--corrected", "{cwd}/fixed.gpkg"]),
    ({"snap": 0.0, "workers": 0, "corrected": ""}, []),  # not set in the dialog
    ({"z_unit": "us-ft"}, ["--z-unit", "us-ft"]),
    ({"corrected": "fixed.gpkg", "z": "monotonic", "swap_fields": "-from:to"},  # a field name is no option
     ["--corrected", "{cwd}/fixed.gpkg", "--z", "monotonic", "--swap-fields=-from:to"]),
    ({"corrected": "fixed.gpkg", "culverts": True}, ["--corrected", "{cwd}/fixed.gpkg", "--culverts"]),
    ({"z_tolerance": 0.5, "storage_mm": 80, "min_link": 2, "min_vertex_gap": 1.5, "overshoot": 3},
     ["--z-tolerance", "0.5", "--storage-mm", "80.0", "--min-link", "2.0", "--min-vertex-gap", "1.5",
      "--overshoot", "3.0"]),
    ({"z": None, "swap_fields": None, "z_tolerance": None, "storage_mm": None, "min_link": None}, []),
])
def test_the_check_gets_absolute_paths_and_only_the_options_set(given, tail):
    cwd = os.getcwd()
    args = command.check_arguments(["-dem.tif", "/data/b.tif"], "drains.gpkg", "out", **given)
    head = ["check", "--dem", f"{cwd}/-dem.tif", "/data/b.tif", "--lines", f"{cwd}/drains.gpkg"]
    head += ["--layer", "drains"] if given.get("layer") else []
    assert args == head + ["--out", f"{cwd}/out"] + [t.format(cwd=cwd) for t in tail]
    parsed = cli.parser().parse_args(args)  # the command takes every argument as the tool means it
    for name, value in given.items():
        if value and name not in ("corrected", "swap_fields"):
            assert getattr(parsed, name) == value, name


@pytest.mark.parametrize("given, before_out", [
    ({"type_field": "-FType", "type_map": "460:stream,336:canal"},
     ["--type-field=-FType", "--type-map=460:stream,336:canal"]),
    ({"waterbodies": "lakes.gpkg"}, ["--waterbodies", "{cwd}/lakes.gpkg"]),
    ({"direction_field": "-FlowDir", "direction_values": "1,2,3"},
     ["--direction-field=-FlowDir", "--direction-values=1,2,3"]),
    ({"outlets": "mouths.gpkg", "sinks": "karst.gpkg"}, ["--outlets", "{cwd}/mouths.gpkg", "--sinks", "{cwd}/karst.gpkg"]),
])
def test_the_roles_of_the_lines_reach_the_check(given, before_out):
    cwd = os.getcwd()
    args = command.check_arguments(["dem.tif"], "drains.gpkg", "out", **given)
    assert args == ["check", "--dem", f"{cwd}/dem.tif", "--lines", f"{cwd}/drains.gpkg",
                    *[a.format(cwd=cwd) for a in before_out], "--out", f"{cwd}/out"]
    parsed = cli.parser().parse_args(args)
    for name, value in given.items():
        assert getattr(parsed, name) == (os.path.abspath(value) if name in ("waterbodies", "outlets", "sinks") else
                                         value), name


def test_the_dialog_says_the_checks_own_defaults():
    assert (command.STORAGE_MM, command.MIN_LINK, command.OVERSHOOT) == (STORAGE_MM, MIN_LINK, OVERSHOOT)


def test_the_child_runs_without_qgis_python_and_gdal_settings():
    env = command.child_environment({"PATH": "/usr/bin", "HOME": "/home/a", "PYTHONPATH": "/usr/share/qgis/python",
                                     "PYTHONHOME": "/qgis", "GDAL_DATA": "/qgis/gdal", "PROJ_LIB": "/qgis/proj",
                                     "LANG": "C.UTF-8"})
    assert env == {"PATH": "/usr/bin", "HOME": "/home/a", "LANG": "C.UTF-8"}


@pytest.mark.parametrize("line, before, after", [
    ("rillward check: 4 tiles may hold lines; planned in 0.6 s", 0.0, 0.05),
    ("rillward check: 1/4 tiles, about 7 s left (tile 513_4652: done)", 0.05, 0.05 + 0.85 / 4),
    ("rillward check: 4/4 tiles, about 0 s left (tile 514_4651: refused)", 0.3, 0.9),
    ("rillward check: 4 tiles: 4 done", 0.9, 0.9),
    ("rillward check: 1/4 tiles, about 7 s left (tile 513_4652: done)", 0.5, 0.5),  # never backwards
])
def test_progress_from_the_check_lines(line, before, after):
    assert command.share_done(line, before) == pytest.approx(after)


CHILD = """
import signal, sys, time
if sys.argv[1] == "ignores":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
else:
    def interrupted(signum, frame):
        print("interrupted: every finished tile is kept", flush=True)
        sys.exit(1)
    signal.signal(signal.SIGINT, interrupted)
print("1/2 tiles", flush=True)
time.sleep(120)
"""


@pytest.mark.parametrize("child, status, last", [
    ("handles", 1, "interrupted: every finished tile is kept"),  # the check: one line, exit status 1
    ("ignores", -signal.SIGTERM, "1/2 tiles"),                   # then SIGTERM after the wait
])
def test_cancel_interrupts_the_child_and_its_last_lines_still_come(monkeypatch, child, status, last):
    monkeypatch.setattr(command, "INTERRUPT_WAIT", 0.5)
    lines = []
    got = command.run([sys.executable, "-c", CHILD, child], lines.append, lambda: bool(lines))
    assert got == (status, True) and lines[-1] == last, lines


def qgis_runs(plugins, runs, home):
    """The runs in one headless QGIS session of the system's Python, the venv's bin not on PATH:
    the plugin finds the command that `rillward qgis install` recorded."""
    env = need_qgis()
    env.update(HOME=str(home), XDG_RUNTIME_DIR=str(home), PATH="/usr/bin:/bin")  # QGIS's settings go to HOME
    env.pop("XDG_DATA_HOME", None)
    proc = subprocess.run([SYSTEM_PYTHON, str(HERE / "qgis_tool.py"), json.dumps({"plugins": str(plugins),
                                                                                 "runs": runs})],
                          capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_the_processing_tool_checks_an_area_cancelled_then_again(tmp_path):
    """A check cancelled after its first tile leaves no file half-written; the same check run again
    reuses the finished tiles and adds network.gpkg's layers in their default styles, findings on top;
    a tile without DEM is said as an error while the rest is added."""
    need_qgis()
    rasters, lines = write_area(str(tmp_path / "data"), km_east=2, km_south=1)
    status, _, err = rillward("qgis", "install", "--path", tmp_path / "plugins")
    assert status == 0, err
    out = tmp_path / "check"
    parameters = {"DEM": [os.path.abspath(r) for r in rasters], "LINES": os.path.abspath(lines), "SNAP": 0.5,
                  "WORKERS": 1, "OUTPUT": str(out)}
    got = qgis_runs(tmp_path / "plugins", [
        {"parameters": parameters, "lines_filter": "fid > 10"},
        {"parameters": parameters, "setting": os.path.abspath(lines)},  # a file, not a program
        {"parameters": parameters, "cancel_after_tiles": 1},
    ], tmp_path / "home")
    assert got["plugin"] == {"available": ["rillward"], "started": True,
                             "metadata": {"name": "Rillward", "hasProcessingProvider": "yes"}}
    assert got["provider"] == "Rillward"
    assert got["algorithms"] == [["rillward:check", "Check drainage lines against a DEM"]]
    filtered, unset, cancelled = got["runs"]

    assert "has a filter (fid > 10), and the check reads every feature of its file" in filtered["error"]
    assert f"{os.path.abspath(lines)}, is not a program" in unset["error"]
    assert not filtered["commands"] and not unset["commands"]  # refused before the check ran

    assert cancelled["canceled"] and cancelled["error"].startswith("the check was cancelled: every finished tile "
                                                                   f"is kept in {out}")
    assert cancelled["commands"][0].startswith(f"{VENV_COMMAND} check --dem ")
    assert "--corrected" not in cancelled["commands"][0]
    assert any("interrupted: every finished tile is kept" in line for line in cancelled["info"])
    assert cancelled["layers"] == []
    left = sorted(p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file())
    assert not [p for p in left if ".part" in p or not p.startswith(("tiles/", ".rillward-run.lock"))], left
    finished = sorted(p.parent for p in out.glob("tiles/*/result.json"))  # each finished tile whole
    assert finished and all(json.loads((folder / "result.json").read_text()) for folder in finished)

    half = dict(parameters, DEM=parameters["DEM"][:1], OUTPUT=str(tmp_path / "half"))  # a tile without DEM
    corrected = tmp_path / "fixed.gpkg"  # the format chosen: GeoJSON
    again, forced, partial = qgis_runs(tmp_path / "plugins", [
        {"parameters": parameters},
        {"parameters": dict(parameters, FORCE=True, CORRECTED=str(corrected), CORRECTED_FORMAT=3, LAYOUT=1)},
        {"parameters": half}], tmp_path / "home")["runs"]

    assert again["error"] is None and not again["errors"]
    assert any("reused from an earlier check" in line for line in again["info"])
    progress = again["progress"][:again["progress"].index(100.0) + 1]  # the algorithm's, then loading the layers
    assert progress == sorted(progress) and any(5 < p < 90 for p in progress)
    network = out / "network.gpkg"
    assert again["results"]["NETWORK"] == str(network) and again["results"]["CORRECTED"] is None
    assert (out / "overview.png").is_file()
    styles = style_rows(network)
    review_order = ["findings", "embankments", "nodes", "mismatches", "features", "polylines", "tiles"]
    assert [layer["name"] for layer in again["layers"]] == review_order  # as network.qlr gives them
    for layer in again["layers"]:
        name = layer["name"]
        kind, attr, _ = renderer(styles[name][0][2])
        attr = attr if kind == "categorizedSymbol" else None  # a rule-based style has no one attribute in QGIS
        assert (layer["source"], layer["renderer"], layer["attr"]) == (f"{network}|layername={name}", kind, attr)
        assert layer["features"] == len(read_layer(network, name)[1]), name

    # Run again into the same folder: its layers replace the last run's, the corrected copy beside them.
    assert forced["error"] is None and not forced["errors"], forced["errors"]
    assert forced["commands"][0].endswith(f" --corrected {tmp_path / 'fixed.geojson'} --force --layout single")
    assert [n for n, _ in forced["project"]] == review_order[:5] + ["polylines", "tiles", "fixed"]
    assert [g for _, g in forced["project"]][:7] == ["review"] * 4 + ["network"] * 2 + ["tiles"]

    # A check some of whose tiles are not done still gives the rest of the area, and says which.
    assert partial["error"] is None and len(partial["errors"]) == 1, partial["errors"]
    assert "1 tiles are not done: 514_4652; their status and message are in the tiles layer" in partial["errors"][0]
    tiles = [layer for layer in partial["layers"] if layer["name"] == "tiles"]
    assert len(partial["layers"]) == 7 and tiles[0]["features"] == 2
    assert len(partial["project"]) == 8 + 7  # the other folder's set beside this one's


def test_the_dialog_passes_the_roles_z_and_tolerances_only_as_set(tmp_path):
    """The dialog's options of types, waterbodies, the corrected copy's Z and the network checks'
    tolerances, and the command line each gives; the Z options without a corrected copy, and
    waterbodies the check would read from another layer of their file, refused before a run."""
    need_qgis()
    import numpy as np
    import pyogrio
    import shapely

    rasters, lines = write_area(str(tmp_path / "data"), km_east=1, km_south=1)
    lakes = tmp_path / "data" / "lakes.gpkg"
    for name in ("lakes", "ponds"):  # two layers: --waterbodies reads the first
        pyogrio.raw.write(str(lakes), np.array([shapely.box(513100, 4651100, 513200, 4651200).wkb], dtype=object),
                          [], [], layer=name, driver="GPKG", crs="EPSG:32617", geometry_type="Polygon",
                          append=name == "ponds")
    mouths = tmp_path / "data" / "mouths.gpkg"
    pyogrio.raw.write(str(mouths), np.array([shapely.Point(513500, 4651000).wkb], dtype=object), [], [],
                      layer="mouths", driver="GPKG", crs="EPSG:32617", geometry_type="Point")
    status, _, err = rillward("qgis", "install", "--path", tmp_path / "plugins")
    assert status == 0, err
    out, fixed = tmp_path / "check", tmp_path / "fixed.gpkg"
    base = {"DEM": [os.path.abspath(r) for r in rasters], "LINES": os.path.abspath(lines), "OUTPUT": str(out)}
    cases = [  # the dialog's values, (the arguments before --out, those after it) or the dialog's refusal
        ({}, ([], [])),
        ({"TYPE_FIELD": "network", "TYPE_MAP": " 460:stream,336:canal "},
         (["--type-field=network", "--type-map=460:stream,336:canal"], [])),
        ({"WATERBODIES": f"{lakes}|layername=lakes"}, (["--waterbodies", str(lakes)], [])),
        ({"WATERBODIES": f"{lakes}|layername=ponds"}, f"the waterbodies layer lakes is the layer ponds of {lakes}, "
         f"and the check reads the first layer of its file (lakes)"),
        ({"CORRECTED": str(fixed), "Z": 2, "SWAP_FIELDS": "from_node:to_node"},
         ([], ["--corrected", str(fixed), "--z", "monotonic", "--swap-fields=from_node:to_node"])),
        ({"CORRECTED": str(fixed), "Z": 1}, ([], ["--corrected", str(fixed), "--z", "dem"])),
        ({"CORRECTED": str(fixed), "Z": 2, "CULVERTS": True},
         ([], ["--corrected", str(fixed), "--z", "monotonic", "--culverts"])),
        ({"CULVERTS": True}, "The culverts go with a corrected copy: give its file"),
        ({"Z": 1}, "The corrected copy's Z goes with a corrected copy: give its file"),
        ({"DIRECTION_FIELD": "network", "DIRECTION_VALUES": " 1,2,3 "},
         (["--direction-field=network", "--direction-values=1,2,3"], [])),
        ({"DIRECTION_VALUES": "1,2,3"}, "The direction field's values go with a direction field: choose it"),
        ({"OUTLETS": str(mouths), "SINKS": f"{lakes}|layername=lakes"},
         (["--outlets", str(mouths), "--sinks", str(lakes)], [])),
        ({"SINKS": f"{lakes}|layername=ponds"}, f"the sinks layer lakes is the layer ponds of {lakes}"),
        ({"SWAP_FIELDS": "from_node:to_node"}, "The fields to swap go with a corrected copy: give its file"),
        ({"Z_TOLERANCE": 0.5, "STORAGE_MM": 80, "MIN_LINK": 2, "MIN_VERTEX_GAP": 1.5, "OVERSHOOT": 3},
         ([], ["--z-tolerance", "0.5", "--storage-mm", "80.0", "--min-link", "2.0", "--min-vertex-gap", "1.5",
               "--overshoot", "3.0"])),
        ({"Z": 0, "SWAP_FIELDS": "", "CULVERTS": False, "Z_TOLERANCE": None, "STORAGE_MM": None, "MIN_LINK": None, "OVERSHOOT": None},
         ([], [])),  # as the dialog gives what is not set
    ]
    got = qgis_runs(tmp_path / "plugins", [{"arguments": dict(base, **given)} for given, _ in cases],
                    tmp_path / "home")
    head = ["check", "--dem", *base["DEM"], "--lines", base["LINES"]]
    for (given, want), seen in zip(cases, got["runs"]):
        if isinstance(want, str):
            assert want in seen.get("refused", ""), (given, seen)
        else:
            assert seen == {"arguments": head + want[0] + ["--out", str(out)] + want[1]}, given
    dialog = {name: (kind, advanced, parent) for name, kind, advanced, parent in got["dialog"]}
    assert {name: dialog[name] for name in ("TYPE_FIELD", "TYPE_MAP", "WATERBODIES", "Z", "SWAP_FIELDS",
                                            "CULVERTS")} == {
        "TYPE_FIELD": ("field", False, "LINES"), "TYPE_MAP": ("string", True, None),
        "WATERBODIES": ("vector", False, None), "Z": ("enum", False, None), "SWAP_FIELDS": ("string", True, None),
        "CULVERTS": ("boolean", False, None)}
    assert {name: dialog[name] for name in ("DIRECTION_FIELD", "DIRECTION_VALUES", "OUTLETS", "SINKS")} == {
        "DIRECTION_FIELD": ("field", False, "LINES"), "DIRECTION_VALUES": ("string", True, None),
        "OUTLETS": ("vector", False, None), "SINKS": ("vector", False, None)}
    for name in ("Z_TOLERANCE", "STORAGE_MM", "MIN_LINK", "MIN_VERTEX_GAP", "OVERSHOOT"):
        assert dialog[name] == ("number", True, None), name
