"""The rillward command on the module's own tile: GIS files made here go through prepare, run
and report; every refusal gives its message and writes nothing."""

import json
import os
import pathlib
import re
import struct
import subprocess
import sys

import pytest

np = pytest.importorskip("numpy")
rasterio = pytest.importorskip("rasterio")
pyogrio = pytest.importorskip("pyogrio")
shapely = pytest.importorskip("shapely")
from rasterio.transform import from_origin  # noqa: E402

from gis_data import read_layer  # noqa: E402

WEST, NORTH = 308000.0, 4409000.0
UTM = "EPSG:32613"


def rillward(*args, cwd=None, env_code=None):
    """The command in a child process: (exit status, stdout, stderr)."""
    cmd = [sys.executable, "-m", "rillward_cli", *map(str, args)]
    if env_code:  # runs before the command, e.g. to hide an installed package
        cmd = [sys.executable, "-c", env_code + "\nimport sys, runpy\nsys.argv = ['rillward'] + sys.argv[1:]\n"
               "runpy.run_module('rillward_cli', run_name='__main__')", *map(str, args)]
    proc = subprocess.run(cmd, capture_output=True, cwd=cwd)
    return proc.returncode, proc.stdout.decode("latin-1"), proc.stderr.decode()


def plane(east, north):
    return 200.0 + 0.01 * (east - WEST) + 0.02 * (north - 4408000.0)


def write_raster(path, cell=1.0, margin=10.0, crs=UTM, west=WEST - 10.0, nodata_at=None):
    """A GeoTIFF over the tile plus a margin, holding the plane at its cell centres."""
    n = int((1000 + 2 * margin) / cell)
    east = west + cell * (np.arange(n) + 0.5)
    north = NORTH + margin - cell * (np.arange(n) + 0.5)
    z = plane(east[None, :], north[:, None]).astype(np.float32)
    if nodata_at:
        for x, y in nodata_at:
            z[int((NORTH + margin - y) / cell), int((x - west) / cell)] = -9999.0
    with rasterio.open(path, "w", driver="GTiff", width=n, height=n, count=1, dtype="float32", crs=crs,
                       transform=from_origin(west, NORTH + margin, cell, cell), nodata=-9999.0) as dst:
        dst.write(z, 1)
    return path


def write_lines(path, geometries, crs=UTM, networks=None):
    wkb = shapely.to_wkb(np.array(geometries, dtype=object))
    fields, data = [], []
    if networks is not None:
        fields, data = ["net"], [np.array(networks, dtype=np.int32)]
    pyogrio.raw.write(str(path), wkb, data, fields, geometry_type="Unknown", crs=crs, driver="GPKG")
    return path


def tile_point(east, south):
    return (WEST + east, NORTH - south)


# A main channel in two reaches meeting at a junction, a tributary joining there, and a
# MultiLineString of two separate parts.
JUNCTION = tile_point(500.25, 500.25)
NETWORK = [
    shapely.LineString([tile_point(500.25, 300.25), tile_point(500.25, 400.0), JUNCTION]),
    shapely.LineString([JUNCTION, tile_point(500.25, 600.0), tile_point(500.25, 700.25)]),
    shapely.LineString([tile_point(400.75, 450.75), tile_point(450.0, 480.0), JUNCTION]),
    shapely.MultiLineString([[tile_point(100.5, 100.5), tile_point(150.5, 150.5)],
                             [tile_point(800.5, 800.5), tile_point(850.5, 850.5), tile_point(850.5, 900.5)]]),
]


@pytest.fixture(scope="module")
def gis(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gis")
    # a hole in the survey beside the junction: the interpolated z there is not a number
    raster = write_raster(folder / "dem.tif", nodata_at=[(JUNCTION[0] - 0.5, JUNCTION[1] + 0.5)])
    lines = write_lines(folder / "drains.gpkg", NETWORK, networks=[7, 7, 8, 9])
    return folder, raster, lines


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def test_prepare_run_report(gis, tmp_path):
    folder, raster, lines = gis
    status, out, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "tile",
                                "--network-field", "net")
    assert status == 0, err
    dem = (tmp_path / "tile" / "DEMxyz.txt").read_text().splitlines()
    assert len(dem) == 1_000_001 and dem[0] == "X\tY\tZ"
    assert dem[1] == f"308000.50\t4408999.50\t{plane(308000.5, 4408999.5):.3f}"
    assert dem[1_000_000] == f"308999.50\t4408000.50\t{plane(308999.5, 4408000.5):.3f}"
    assert dem[1 + 499 * 1000 + 499].split() == ["308499.50", "4408500.50", "nan"]  # right-aligned
    sdps = (tmp_path / "tile" / "RawSDPs.txt").read_text().splitlines()[1:]
    assert len(sdps) == 3 + 3 + 3 + 2 + 3
    first = sdps[0].split("\t")
    assert (float(first[0]), float(first[1]), first[4], first[6]) == (*tile_point(500.25, 300.25), "7", "0.000000")
    assert sdps[1].split("\t")[6] == "99.750000" and sdps[9].split("\t")[4] == "9"
    assert [line.split("\t")[3] for line in sdps] == [str(k) for k in range(14)]

    status, out, err = rillward("run", "--dem", tmp_path / "tile" / "DEMxyz.txt", "--sdps",
                                tmp_path / "tile" / "RawSDPs.txt", "--out", tmp_path / "result")
    assert status == 0, err
    console = (tmp_path / "result" / "console.txt").read_text()
    assert out == console + "\n"
    assert "\n Loaded 14 SDP vertices and 5 Polylines \n" in console
    assert " \n 3 treated polylines with monotonicity errors. \n" in console
    # The command says what the run's own words cover: its nodes, not the lines' directions.
    assert "the run compares elevations only where lines meet, at its nodes" in err and "rillward report" in err
    assert json.loads((tmp_path / "result" / "run.json").read_text())["status"] == 0

    status, out, err = rillward("report", tmp_path / "result")
    assert status == 0, err
    assert png_size(tmp_path / "result" / "report.png") == (1600, 1000)
    assert not (tmp_path / "result" / "report.geojson").exists()  # only when asked for
    lines, _, crs = read_layer(tmp_path / "result" / "report.gpkg", "polylines")
    assert crs == UTM
    assert list(zip(lines["source_fid"], lines["part"])) == [(1, 0), (2, 0), (3, 0), (4, 0), (4, 1)]
    assert (lines["network"][3], lines["flat"][3], lines["mismatch"][3]) == (9, 0, 0)
    assert lines["length"][3] == pytest.approx(50 * 2**0.5, abs=1e-6)
    marks, _, _ = read_layer(tmp_path / "result" / "report.gpkg", "mismatches")
    rows = (tmp_path / "result" / "QueuedEdit.txt").read_text().splitlines()
    assert len(marks["number"]) == len(rows) - 5 == 2
    # The rows lie at the junction, in the hole: reach 0 (feature 1) has its root there, reach 1
    # (feature 2) and the tributary (feature 3) their terminal ends.
    assert list(zip(marks["downstream_fid"], marks["upstream_fid"])) == [(1, 2), (1, 3)]


def test_console_script_and_help():
    script = pathlib.Path(sys.executable).parent / "rillward"
    assert script.exists()
    for command in ("prepare", "run", "report", "check", "demo"):
        status, out, _ = rillward(command, "--help")
        assert status == 0 and out.startswith(f"usage: rillward {command}")
    assert rillward()[0] == 2
    status, _, err = rillward("run", "--dem", "x")
    assert status == 2 and "the following arguments are required: --sdps, --out" in err


def test_check_help_groups_its_options():
    from rillward_cli.cli import parser

    check = parser()._subparsers._group_actions[0].choices["check"]
    groups = {g.title: [a.option_strings[0] for a in g._group_actions] for g in check._action_groups}
    assert groups["what you know (held in the verdict)"] == ["--direction-field", "--direction-values", "--outlets",
                                                              "--sinks"]
    assert groups["the corrected copy and the lines' Z"] == ["--corrected", "--z-tolerance", "--z", "--swap-fields",
                                                               "--culverts"]
    assert groups["the network checks"] == ["--min-link", "--min-vertex-gap", "--overshoot", "--storage-mm"]
    # Each option says what it does: none sends the reader to another command's help.
    assert all(a.help and "as for prepare" not in a.help for a in check._actions)


def test_resampled_raster(tmp_path):
    """A raster of 2 m cells is resampled bilinearly to the tile's cell centres: exact for a plane."""
    raster = write_raster(tmp_path / "coarse.tif", cell=2.0, margin=20.0, west=WEST - 21.0)
    lines = write_lines(tmp_path / "l.gpkg", NETWORK[:1])
    status, _, err = rillward("prepare", "--dem", raster, "--lines", lines, "--out", tmp_path / "t")
    assert status == 0, err
    assert "resampled" in err
    dem = (tmp_path / "t" / "DEMxyz.txt").read_text().splitlines()
    for k in (1, 4321, 777_777, 1_000_000):
        x, y, z = (float(v) for v in dem[k].split("\t"))
        assert z == pytest.approx(plane(x, y), abs=2e-3)


@pytest.fixture(scope="module")
def refusals(tmp_path_factory):
    d = tmp_path_factory.mktemp("refusals")
    lines = write_lines(d / "ok.gpkg", NETWORK)
    out_of_tile = shapely.LineString([tile_point(990.0, 10.0), tile_point(1010.0, 10.0)])
    # Each line's two ends in cells of their own (ends apart in one cell would be joined first).
    many = [shapely.LineString([tile_point(0.5 + k % 490 * 2.01, 0.5 + k // 490 * 9),
                                tile_point(1.5 + k % 490 * 2.01, 0.5 + k // 490 * 9)]) for k in range(50_001)]
    (d / "junk.tif").write_text("not a raster\n")
    return {
        "raster": write_raster(d / "dem.tif"), "lines": lines,
        "short": write_raster(d / "short.tif", margin=0.0, west=WEST + 1.0),
        "degrees": write_raster(d / "deg.tif", crs="EPSG:4326"),
        "other": write_lines(d / "other.gpkg", NETWORK, crs="EPSG:32614"),
        "outside": write_lines(d / "outside.gpkg", NETWORK[:1] + [out_of_tile]),
        "many": write_lines(d / "many.gpkg", many),
        "junk": d / "junk.tif", "missing": d / "missing.gpkg",
    }


@pytest.mark.parametrize("dem,lines,extra,message", [
    ("short", "lines", [], r"the raster .*short.tif does not cover the tile: it spans easting 308001.00 to 309001.00"),
    ("degrees", "lines", [], r"the raster .*deg.tif is in a geographic CRS \(EPSG:4326\), in degrees"),
    ("raster", "other", [], r"the raster .* is in EPSG:32613 and the line features .*other.gpkg in EPSG:32614"),
    ("raster", "outside", [], r"the lines span 2 squares of the 1 km grid .* give --tile EASTING,NORTHING with --clip"),
    ("raster", "outside", ["--tile", "308000,4409000"], r"1 vertices lie outside the tile .* give --clip"),
    ("junk", "lines", [], r"cannot read the raster .*junk.tif"),
    ("raster", "missing", [], r"cannot read the line features .*missing.gpkg"),
    ("raster", "many", [], r".*many.gpkg gives 100002 vertices in 50001 polylines on the tile; a run takes at most "
                           r"249998 vertices and 50000"),
    ("raster", "lines", ["--network-field", "basin"], r".*ok.gpkg has no field basin \(its fields: none\)"),
])
def test_prepare_refuses(refusals, tmp_path, dem, lines, extra, message):
    status, _, err = rillward("prepare", "--dem", refusals[dem], "--lines", refusals[lines], "--out",
                              tmp_path / "out", *extra)
    assert status == 1
    assert re.search("rillward prepare: error: " + message, err), err
    assert not (tmp_path / "out").exists()


def test_clip(refusals, tmp_path):
    status, _, err = rillward("prepare", "--dem", refusals["raster"], "--lines", refusals["outside"], "--out",
                              tmp_path / "out", "--clip", "--tile", "308000,4409000")
    assert status == 0, err
    assert "cut 1 line pieces at the tile's edges (0 of them lay wholly outside)" in err
    last = (tmp_path / "out" / "RawSDPs.txt").read_text().splitlines()[-1].split("\t")
    assert (float(last[0]), last[6]) == (309000.0, "10.000000")
    assert sorted(os.listdir(tmp_path / "out")) == ["DEMxyz.txt", "RawSDPs.txt", "features.gpkg", "network.npz",
                                                    "tile.json"]


HIDE = "import sys\nfor name in ({}):\n    sys.modules[name] = None\n"


def test_missing_extras(refusals, tmp_path):
    status, _, err = rillward("prepare", "--dem", refusals["raster"], "--lines", refusals["lines"], "--out",
                              tmp_path / "t", env_code=HIDE.format("'rasterio',"))
    assert status == 1 and "needs rasterio, part of the 'gis' extra" in err and 'pip install ".[gis]"' in err
    status, _, err = rillward("report", tmp_path, env_code=HIDE.format("'matplotlib',"))
    assert status == 1  # no run there: refused before the extra is needed
    hidden = "'numpy', 'rasterio', 'pyogrio', 'shapely', 'matplotlib'"
    status, _, err = rillward("run", "--dem", "none", "--sdps", "none", "--out", tmp_path / "r",
                              env_code=HIDE.format(hidden))
    # The run needs no extra: it reports the missing file itself.
    assert status == 1 and err == "rillward run: error: the run stopped: Could not open the Raw SDP Vertices file\n"
    status, _, err = rillward("prepare", "--dem", refusals["raster"], "--lines", refusals["lines"], "--out",
                              tmp_path / "t", env_code=HIDE.format("'numpy',"))
    assert status == 1 and "needs numpy, part of the 'gis' extra" in err


def test_report_refuses(dem_path, tmp_path):
    sdps = tmp_path / "RawSDPs.txt"
    sdps.write_text("h\n308000.5\t4408999.5\t0\t0\t1\t0\t0\t1\n308010.5\t4408999.5\t0\t1\t1\t0\t10\t1\n"
                    "308000.5\t4408989.5\t0\t2\t1\t0\t0\t1\n308000.5\t4408969.5\t0\t3\t1\t0\t20\t1\n")
    status, _, err = rillward("report", tmp_path)
    assert status == 1 and "holds no complete run: run.json is missing" in err

    status, out, _ = rillward("run", "--dem", tmp_path / "nowhere.txt", "--sdps", sdps, "--out", tmp_path / "bad")
    assert status == 1 and out == "Could not open the LiDAR DEM points file. \n\n"
    status, _, err = rillward("report", tmp_path / "bad")
    assert status == 1 and "stopped with status 1" in err

    status, _, _ = rillward("run", "--dem", dem_path, "--sdps", sdps, "--out", tmp_path / "good")
    assert status == 0
    (tmp_path / "good" / "QueuedEdit.txt").unlink()
    status, _, err = rillward("report", tmp_path / "good")
    assert status == 1 and "QueuedEdit.txt is missing" in err

    status, _, _ = rillward("run", "--dem", dem_path, "--sdps", sdps, "--out", tmp_path / "good")
    with open(sdps, "a") as f:
        f.write("308020.5\t4408999.5\t0\t4\t1\t0\t20\t1\n")
    status, _, err = rillward("report", tmp_path / "good")
    assert status == 1 and "has changed since the run" in err
    assert not (tmp_path / "good" / "report.png").exists()
