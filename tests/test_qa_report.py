"""rillward report-qa over a checked 2 x 1 km area, in both layouts: the page opened in a real
browser (Debian's chromium, headless), findings.csv read back against the findings layer, the
sample's strata and its seed, who reviewed what and when, and the refusals."""

import csv
import json
import os
import re
import shutil
import sqlite3
import subprocess

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("shapely")
pytest.importorskip("rasterio")
pytest.importorskip("pyogrio")
pytest.importorskip("distributed")
pytest.importorskip("matplotlib")

from gis_data import read_layer, rillward  # noqa: E402

from rillward_cli.output.qa_report import write_qa  # noqa: E402
from rillward_cli.output.qa_sample import stratified_sample  # noqa: E402
from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
NAUGHTY = '<img src=x onerror="document.title=1">'


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    d = tmp_path_factory.mktemp("qa")
    rasters, lines = area_data.write_area(str(d / "data"), WEST, NORTH, 2, 1)
    folders = {}
    for layout in ("single", "blocks"):
        status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", d / layout, "--snap", "0.5",
                                  "--workers", "2", "--layout", layout)
        assert status == 0, err
        folders[layout] = d / layout
    # A reviewer's work in QGIS: two findings reviewed, by a name that is markup.
    with sqlite3.connect(folders["single"] / "network.gpkg") as db:
        for f in ("ST_IsEmpty", "ST_MinX", "ST_MaxX", "ST_MinY", "ST_MaxY"):  # GDAL's, for its triggers
            db.create_function(f, 1, lambda g: 0)
        db.execute("ALTER TABLE findings ADD COLUMN reviewed_by TEXT")
        db.execute("ALTER TABLE findings ADD COLUMN reviewed_at TEXT")
        db.execute("UPDATE findings SET status = 'accepted', reviewed_by = ?, reviewed_at = '2027-01-02T10:00:00', "
                   "note = '=HYPERLINK(\"x\")' WHERE fid IN (SELECT fid FROM findings ORDER BY fid LIMIT 2)", (NAUGHTY,))
    return folders


@pytest.mark.parametrize("layout", ["single", "blocks"])
def test_report_qa_writes_the_page_and_the_table(checked, layout):
    folder = checked[layout]
    status, _, err = rillward("report-qa", folder, "--sample-seed", "7")
    assert status == 0, err
    assert re.search(r"rillward report-qa: wrote \S+qa\.html \(\d+ flip.*a sample of \d+ features for visual review, "
                     r"seed 7\) and \S+findings\.csv in \S+ s; open \S+qa\.html in a browser", err)
    page = (folder / "qa.html").read_text()
    assert 'seed 7' in page and "Inputs and options" in page and "snap" in page
    assert not list(folder.glob("*.part"))
    # The table has every finding of the layer, in its order, with its position.
    source = folder / "network.gpkg" if layout == "single" else folder / "network" / "findings.vrt"
    layer, _, _ = read_layer(source, "findings" if layout == "single" else None)
    with open(folder / "findings.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == len(layer["kind"]) > 0
    assert [r["kind"] for r in rows] == list(layer["kind"])
    assert {"x", "y", "status", "note", "message"} <= set(rows[0])
    assert abs(float(rows[0]["x"]) - WEST - 1000) < 1100
    if layout == "single":  # the reviewer's note stays text in a spreadsheet
        assert rows[0]["note"] == "'=HYPERLINK(\"x\")" and rows[0]["reviewed_at"] == "2027-01-02T10:00:00"


def test_review_state_says_who_and_when_escaped(checked):
    folder = checked["single"]
    write_qa(str(folder))
    page = (folder / "qa.html").read_text()
    assert NAUGHTY not in page
    assert "&lt;img src=x onerror=&quot;document.title=1&quot;&gt;" in page
    assert "2027-01-02T10:00:00" in page


def test_sample_is_stratified_and_reproducible(checked):
    folder = str(checked["single"])
    _, _, a = write_qa(folder, seed=1, size=20)
    _, _, b = write_qa(folder, seed=1, size=20)
    _, _, c = write_qa(folder, seed=2, size=20)
    assert a["sample"] == b["sample"] and a["sample"] != c["sample"]
    strata = {row[1] for row in a["sample"]}
    # Every verdict and kind present, and the special cases of a traced network.
    assert {"verdict: flip", "verdict: keep", "finding: flip", "headwaters", "confluences"} <= strata
    fids = [row[2] for row in a["sample"]]
    assert len(fids) == len(set(fids)) == 20


def test_every_option_is_explained_and_every_status_shown_once(checked):
    _, _, qa = write_qa(str(checked["single"]), size=5)
    assert [k for k, _, means in qa["options"] if not means] == []
    assert len(qa["statuses"]) == len(set(qa["statuses"])) and "withdrawn" in qa["statuses"]


@pytest.mark.parametrize("key, value, shown", [
    ("outlets", ["/d/mouths.gpkg", 98304, 1799052834014959164], "/d/mouths.gpkg"),
    ("accept", [["/d/a.gpkg", 1, 2], ["/d/b.shp", 3, 4]], "/d/a.gpkg, /d/b.shp"),
    ("swap_fields", [["from_node", "to_node"], ["up", "down"]], "from_node:to_node, up:down"),
    ("swap_fields", [], "not given"), ("sinks", None, "not given"), ("culverts", True, "yes"),
])
def test_options_shown_as_given(key, value, shown):
    from rillward_cli.output.qa_report import shown_option

    assert shown_option(key, value) == shown


def test_the_culverts_cut_in_are_a_special_case():
    import shapely

    from rillward_cli.output.qa_report import Layer, special_cases

    lines = Layer({"source_fid": np.array([4, 5, 6])}, shapely.linestrings([[(0, 0), (1, 0)], [(1, 0), (2, 0)],
                                                                           [(5, 5), (6, 6)]]), set())
    nodes = Layer({"kind": np.array(["source"])}, shapely.points([(0, 0)]), set())
    found = Layer({"kind": np.array(["climb", "climb"]), "source_fid": np.array([4.0, 6.0]),
                   "status": np.array(["accepted", "open"], dtype=object)}, shapely.points([(0.5, 0), (5, 5)]), set())
    culverts = Layer({"source_fid": np.array([5, 5])}, shapely.linestrings([[(1, 0), (1.5, 0)], [(1.6, 0), (2, 0)]]),
                     set())
    assert special_cases(lines, lines, nodes, found, None)["culverts"].tolist() == [4]
    assert special_cases(lines, lines, nodes, found, None, culverts)["culverts"].tolist() == [4, 5]


@pytest.mark.parametrize("strata, size, expect", [
    ({"a": [1, 2, 3, 4], "b": [5]}, 2, {"a": 1, "b": 1}),
    ({"a": [1, 2, 3, 4], "b": [5], "c": []}, 1, {"a": 1, "b": 1}),   # one per stratum whatever the size
    ({"a": list(range(100)), "b": list(range(100, 110))}, 11, {"a": 10, "b": 1}),
    ({"a": [1, 2], "b": [1, 2]}, 5, {"a": 1, "b": 1}),              # shared features drawn once
])
def test_stratified_sample_shares(strata, size, expect):
    ids, names = stratified_sample(strata, size, seed=0)
    assert len(ids) == len(set(ids.tolist()))
    assert {k: int((names == k).sum()) for k in expect} == expect


@pytest.mark.parametrize("make, message", [
    (lambda d: None, "is not the folder of a check (no check.json)"),
    (lambda d: (d / "check.json").write_text(json.dumps({"options": {}})), "holds no check's results"),
])
def test_refused(tmp_path, make, message):
    make(tmp_path)
    status, _, err = rillward("report-qa", tmp_path)
    assert status == 1 and message in err and "Traceback" not in err
    assert len(err.strip().splitlines()) == 1


# Run in the page once it has loaded: what a reviewer's browser shows of it.
PROBE = """<script>
window.addEventListener('load', () => {
  const images = [...document.images];
  const broken = images.filter(i => !(i.complete && i.naturalWidth > 0)).length;
  const anchors = [...document.querySelectorAll('a[href^="#"]')];
  const dead = anchors.filter(a => !document.getElementById(a.getAttribute('href').slice(1))).length;
  const files = [...document.querySelectorAll('a:not([href^="#"])')].map(a => a.getAttribute('href'));
  const wide = document.documentElement.scrollWidth > window.innerWidth + 1;
  const out = document.createElement('pre');
  out.id = 'probe';
  out.textContent = JSON.stringify({images: images.length, broken, anchors: anchors.length, dead, files, wide,
                                    title: document.title});
  document.body.appendChild(out);
});
</script>"""


@pytest.mark.skipif(shutil.which("chromium") is None, reason="needs Debian's chromium (apt-get install chromium)")
def test_page_in_a_browser(checked, tmp_path):
    folder = checked["single"]
    write_qa(str(folder))
    probe = folder / "qa-probe.html"
    probe.write_text((folder / "qa.html").read_text().replace("</body>", PROBE + "</body>"))
    try:
        out = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                              f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=5000", "--dump-dom",
                              probe.as_uri()], capture_output=True, text=True, timeout=120,
                             env={k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN", "UBSAN"))})
    finally:
        probe.unlink()
    found = re.search(r'<pre id="probe">(.*?)</pre>', out.stdout, re.S)
    assert found, out.stderr[-2000:]
    got = json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&"))
    assert got["broken"] == 0 and got["images"] >= 3          # the overview and a map per kind
    assert got["dead"] == 0 and got["anchors"] >= 7
    assert not got["wide"]                                     # no sideways scrolling at a laptop's width
    assert got["title"].startswith("Rillward QA report")      # the reviewer's markup stayed text
    for href in got["files"]:
        assert os.path.exists(folder / href), href
