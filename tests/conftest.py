"""Shared fixtures: the full-size DEM files (made once per session) and a runner that
performs runs in a child process, so the run's console (C stdout) can be read."""

import dataclasses
import os
import pathlib
import pickle
import re
import subprocess
import sys

import pytest

from rillward_cli.samples import demo_tile

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The seven files of a run: key, setter, default name, in opening order.
FILES = [
    ("sdps", "setRawSDPs", "RawSDPs.txt"),
    ("dem", "setDEM", "DEMxyz.txt"),
    ("log", "setLogFile", "LogFile.txt"),
    ("ply", "setOrderedPlyFile", "OrderedPlysFile.txt"),
    ("vtx", "setOrderedVtxFile", "OrderedVtxsFile.txt"),
    ("drain", "setDrainFeatureFile", "DrainFeasNetwork.txt"),
    ("queue", "setQueueEditFile", "QueuedEdit.txt"),
]
SETTER = {key: setter for key, setter, _ in FILES}

PLY_HEADER = "ID \t Network \t Length \t RootVtxIndex \t Term Vtx Index \t Down Node \t Up Node \t Owner SHL \n"
VTX_HEADER = "Network \t Vtx Index \t X \t Y \t Z \t Norm Dist \n"
DRAIN_HEADER = "ID Num UpstreamPLYNbrs DownstreamPLYNbrs \n"
TIMING = re.compile(r"\n Executed in \d+\.\d{6} seconds wall time and \d+\.\d{6} CPU seconds\Z")

RUNNER = r"""
import pickle, sys, Rillward
for step in pickle.loads(bytes.fromhex(sys.argv[1])):
    if step == "main":
        status = Rillward.main()
        sys.stdout.write("\n<status %d>\n" % status)
        sys.stdout.flush()
    else:
        getattr(Rillward, step[0])(step[1])
"""


@dataclasses.dataclass
class Run:
    console: str       # what the run printed, timing figures included
    status: int
    stderr: str

    def body(self):
        """The console without the timing line, which must end it."""
        match = TIMING.search(self.console)
        assert match, f"no timing line at the end of {self.console[-200:]!r}"
        return self.console[: match.start()]


def run_steps(steps, cwd=None):
    """Runs setter calls ("setDEM", path) and "main" in one child process; returns one
    Run per "main"."""
    proc = subprocess.run([sys.executable, "-c", RUNNER, pickle.dumps(steps).hex()], cwd=cwd, capture_output=True)
    assert proc.returncode == 0, proc.stderr.decode()
    out = proc.stdout.decode("latin-1")
    parts = re.split(r"\n<status (-?\d+)>\n", out)
    return [Run(parts[k], int(parts[k + 1]), proc.stderr.decode()) for k in range(0, len(parts) - 1, 2)]


def grid_value(r, c):
    """Elevation of cell (r, c) in the session DEM: exact in binary and in text."""
    return (1000 * r + c) / 8


def cell_centre(r, c):
    return 308000.5 + c, 4408999.5 - r


@pytest.fixture(scope="session")
def dem_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("dem") / "DEMxyz.txt"
    demo_tile.write_dem(path, grid_value)
    return path


# Cells whose value is "nan": interpolation near them is NaN, their neighbours are numbers.
NAN_CELLS = [(501, 501), (201, 201)]


@pytest.fixture(scope="session")
def dem_nan_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("dem_nan") / "DEMxyz.txt"
    demo_tile.write_dem(path, lambda r, c: "nan" if (r, c) in NAN_CELLS else grid_value(r, c))
    return path


class Tile:
    """A folder with the seven files of a run; the DEM is the session's."""

    def __init__(self, folder, dem):
        self.folder = folder
        self.paths = {key: str(folder / name) for key, _, name in FILES}
        self.paths["dem"] = str(dem)

    def write_sdps(self, text):
        pathlib.Path(self.paths["sdps"]).write_text(text, newline="\n")

    def steps(self, **overrides):
        paths = dict(self.paths, **overrides)
        return [(SETTER[key], paths[key]) for key, _, _ in FILES]

    def run(self, sdps=None, **overrides):
        if sdps is not None:
            self.write_sdps(sdps)
        return run_steps(self.steps(**overrides) + ["main"])[0]

    def read(self, key):
        return pathlib.Path(self.paths[key]).read_text()


@pytest.fixture
def tile(tmp_path, dem_path):
    return Tile(tmp_path, dem_path)


@pytest.fixture
def nan_tile(tmp_path, dem_nan_path):
    return Tile(tmp_path, dem_nan_path)


def sdp_lines(polylines, header="header\n"):
    """Vertex lines for polylines given as lists of (x, y); distances 0, 1, 2, ..."""
    out = [header]
    for points in polylines:
        for k, (x, y) in enumerate(points):
            out.append(f"{x!r} {y!r} 0 0 1 0 {k} 0\n")
    return "".join(out)


# The command's own workflows: pure Python around the module's usual runs. The sanitizer pass
# leaves them to the plain pass, which runs them all, to keep the whole test command short.
PYTHON_ONLY = {"test_area_blocks.py", "test_area_check.py", "test_area_closing.py", "test_area_hillshade.py",
               "test_area_plan.py", "test_area_resume.py", "test_check_faults.py", "test_check_slips.py",
               "test_cli_failures.py", "test_findings.py", "test_gpkg_layers.py", "test_hydrography.py",
               "test_layer_styles.py", "test_map_parts.py", "test_network_update.py", "test_part_verdict.py",
               "test_qa_report.py", "test_qgis_tool.py", "test_real_dem.py", "test_review_loop.py",
               "test_terrain_families.py", "test_workers_apart.py"}


def shared_setup(item):
    """The file and the module-scoped fixtures a test uses: tests sharing them run in one process, so
    a costly set-up is made once; a test without any is free to run in any process."""
    info = getattr(item, "_fixtureinfo", None)
    if info is None:
        return item.path.name
    shared = sorted(name for name, defs in info.name2fixturedefs.items() if defs and defs[-1].scope == "module")
    return f"{item.path.name}::{'+'.join(shared)}" if shared else None


@pytest.hookimpl(tryfirst=True)  # before xdist reads the groups
def pytest_collection_modifyitems(config, items):
    for item in items:
        group = shared_setup(item)
        if group:
            item.add_marker(pytest.mark.xdist_group(group))
    if not os.environ.get("RILLWARD_SANITIZED"):
        return
    skip = pytest.mark.skip(reason="the command's own code; run by the plain pass")
    for item in items:
        if item.path.name in PYTHON_ONLY:
            item.add_marker(skip)


def pytest_configure(config):
    # The sanitizer run must test the sanitized build, not the installed module.
    if os.environ.get("RILLWARD_SANITIZED"):
        import Rillward

        assert "asan-module" in Rillward.__file__, Rillward.__file__
