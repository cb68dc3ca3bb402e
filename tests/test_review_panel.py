"""The plugin's review panel, run by Debian's QGIS headless through its widgets: it steps through
the open findings in the list's order (by rank where the layer has one, else by severity, then
id), zooms to each, and a status button or key sets the status and the note typed, saved into
the GeoPackage, and moves on to the next open finding."""

import json
import subprocess

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pytest.importorskip("pyogrio")

from gis_data import read_layer, rillward  # noqa: E402
from gpkg_checks import HERE, SYSTEM_PYTHON, need_qgis  # noqa: E402

from rillward_cli import gpkg  # noqa: E402

CRS = "EPSG:32617"
# fid 1..6: kind, severity, status
ROWS = [("climb", 2, "open"), ("flip", 1, "open"), ("dangle", 1, "accepted"), ("flip", 1, "open"),
        ("outlet", 2, "open"), ("dropped", 3, "open")]


def findings_file(path, rank=None):
    n = len(ROWS)
    fields = {"kind": np.array([r[0] for r in ROWS], dtype=object), "severity": np.array([r[1] for r in ROWS], np.int32),
              "source_fid": np.arange(n, dtype=np.int64), "part": np.zeros(n, np.int32), "value": np.ones(n),
              "message": np.array([f"check finding {k + 1}" for k in range(n)], dtype=object),
              "status": np.array([r[2] for r in ROWS], dtype=object), "note": np.array([""] * n, dtype=object)}
    if rank is not None:
        fields["rank"] = np.array(rank, np.int32)
    points = shapely.points(np.column_stack([600000 + 100.0 * np.arange(n), 4999500.0 + 10.0 * np.arange(n)]))
    gpkg.write_layer(str(path), "findings", points, "Point", fields, CRS, first=True)
    return path


def panel_run(tmp_path, path, actions):
    env = need_qgis()
    env.update(HOME=str(tmp_path / "home"), XDG_RUNTIME_DIR=str(tmp_path / "home"))
    (tmp_path / "home").mkdir(exist_ok=True, mode=0o700)
    plugins = tmp_path / "plugins"
    if not plugins.exists():
        status, _, err = rillward("qgis", "install", "--path", plugins)
        assert status == 0, err
    proc = subprocess.run([SYSTEM_PYTHON, str(HERE / "qgis_review.py"), json.dumps(
        {"plugins": str(plugins), "path": str(path), "actions": actions})], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("rank, order", [
    (None, [2, 4, 1, 5, 6]),                 # severity, then id; the accepted one left out
    ([5, 4, 6, 3, 2, 1], [6, 5, 4, 2, 1]),   # the layer's rank
])
def test_the_panel_steps_through_the_open_findings_in_the_lists_order(tmp_path, rank, order):
    path = findings_file(tmp_path / "network.gpkg", rank)
    got = panel_run(tmp_path, path, ["next", "next", "previous"])
    assert got["first"] == order
    assert [s["fid"] for s in got["steps"]] == [order[0], order[1], order[2], order[1]]
    first = got["steps"][0]
    assert first["message"] == f"check finding {order[0]}" and first["position"].startswith("finding 1 of 5 (5 open)")
    assert first["scale"] == 1000 and first["centre"] == [600000 + 100.0 * (order[0] - 1), 4999500.0 + 10.0 * (order[0] - 1)]


def test_a_status_click_or_key_saves_status_and_note_and_moves_on(tmp_path):
    path = findings_file(tmp_path / "network.gpkg")
    got = panel_run(tmp_path, path, ["note:culvert under the farm track", "accepted", "key:F", "next",
                                     "note:seen", "enter", "false alarm", "next"])
    shown = [s["fid"] for s in got["steps"]]
    # A note typed on 2, 2 accepted (one click), 4 fixed (one key), on to 5, a note saved on 5 (Enter), 5 a
    # false alarm, on to 6, then past the last.
    assert shown == [2, 2, 4, 1, 5, 5, 5, 6, None]
    assert got["steps"][-1]["position"] == "no open finding left (5 in the list)"
    fields, _, _ = read_layer(str(path), "findings")
    assert list(fields["status"]) == ["open", "accepted", "accepted", "fixed", "false alarm", "open"]
    assert list(fields["note"]) == ["", "culvert under the farm track", "", "", "seen", ""]
