"""The record of a complete check: a re-run finds nothing changed only when every file the check
read (a VRT's sources too) and wrote, and every option, is as recorded."""

import os

import pytest

from rillward_cli.area.planning import resume as area_resume
from rillward_cli.area.planning.options import CheckOptions

KEPT = ("network.gpkg", "overview.png")


def later(path):
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))


@pytest.fixture
def checked(tmp_path):
    """A check folder as a complete check leaves it, beside its inputs (a VRT and its source)."""
    data = tmp_path / "data"
    data.mkdir()
    for name in ("area.vrt", "source.tif", "drains.shp", "drains.dbf", "drains.shx"):
        (data / name).write_bytes(name.encode())
    out = tmp_path / "check"
    (out / "tiles" / "513_4652").mkdir(parents=True)
    for name in ("result.json", "result.npz", "layers.gpkg"):
        (out / "tiles" / "513_4652" / name).write_bytes(b"x")
    for name in KEPT:
        (out / name).write_bytes(b"x")
    options = CheckOptions((str(data / "area.vrt"),), str(data / "drains.shp"), str(out), snap=0.5).as_given()
    summary = [{"statuses": "1 tiles: 1 done", "reused": 1}, "findings: none"]
    area_resume.remember(str(out), options, [str(data / "area.vrt"), str(data / "source.tif")], KEPT, summary, 0)
    return data, out, options, summary


def test_nothing_changed_gives_the_summary_again(checked):
    _, out, options, summary = checked
    assert area_resume.unchanged(str(out), options, KEPT) == (summary, 0)


@pytest.mark.parametrize("change", [
    lambda data, out: later(data / "source.tif"),            # a VRT's source, the VRT itself as it was
    lambda data, out: later(data / "drains.dbf"),            # a Shapefile's attributes
    lambda data, out: (data / "drains.cpg").write_text("UTF-8"),
    lambda data, out: later(out / "tiles" / "513_4652" / "layers.gpkg"),
    lambda data, out: (out / "tiles" / "514_4652").mkdir(),
    lambda data, out: os.remove(out / "network.gpkg"),
    lambda data, out: area_resume.forget(str(out)),          # a check started and did not finish
], ids=["vrt source", "shapefile part", "new sidecar", "tile part", "new tile", "no network.gpkg", "forgotten"])
def test_any_change_runs_the_check(checked, change):
    data, out, options, _ = checked
    change(data, out)
    assert area_resume.unchanged(str(out), options, KEPT) is None


def test_other_options_run_the_check(checked):
    data, out, options, _ = checked
    assert area_resume.unchanged(str(out), {**options, "snap": 0.7}, KEPT) is None
    assert area_resume.unchanged(str(out), {**options, "dems": [str(data / "source.tif")]}, KEPT) is None
