"""Culverts in the corrected copy (--culverts): a line cut at the two sides of the obstacle it
climbs over and a connector across it (rw_type culvert, longer than 1.5 m, its Z straight and
falling with --z monotonic), small lines that show where the sides fall; and on a generated area
with a road embankment a culvert at every true crossing, none away from the road, the copy still
falling along every feature with one Z where lines meet, the culverts layer styled and listed."""

import sqlite3

import numpy as np
import pytest

pytest.importorskip("pyogrio")
pytest.importorskip("scipy")
import pyogrio  # noqa: E402
import shapely  # noqa: E402

from gis_data import rillward  # noqa: E402

from rillward_cli.output import culverts  # noqa: E402
from rillward_cli.samples import known_flow  # noqa: E402


def ground(x, ridge_at, half, height=2.0):
    """A plane falling 0.02 m per metre along the line, with a ridge HALF metres wide each side."""
    return 100.0 - 0.02 * x + np.where(np.abs(x - ridge_at) <= half, height, 0.0)


def one_line(x, ridge_at, half):
    """A straight line of vertices at X (metres east), its Z the falling plane, the DEM with the ridge."""
    xyz = np.column_stack([x, np.zeros(len(x)), 100.0 - 0.02 * x])
    found = {"kind": np.array(["climb"], dtype=object), "x": np.array([float(ridge_at)]), "y": np.array([0.0]),
             "severity": np.array([2]), "source_fid": np.array([7]), "value": np.array([2.0])}
    cut = culverts.cut_lines(np.array([shapely.to_wkb(shapely.linestrings(xyz))], dtype=object), np.array([7]),
                             ground(x, ridge_at, half), found, np.array(["open"], dtype=object), None, True)
    return cut, [shapely.get_coordinates(shapely.from_wkb(w), include_z=True) for w in cut["wkb"]]


# name, vertices (x), ridge at, its half width, the pieces' (start, end) x, which is the connector
SIDES = [
    ("an embankment 10 m wide", np.arange(0, 61, 2.0), 30, 5, [(0, 24), (24, 36), (36, 60)], 1),
    ("a narrow bump, its sides 1 m apart: stretched", np.arange(0, 40.1, 0.5), 20, 0.2,
     [(0, 19.2), (19.2, 20.8), (20.8, 40)], 1),
    ("the ridge at the line's start: the connector begins there", np.arange(0, 41, 2.0), 2, 2.5,
     [(0, 6), (6, 40)], 0),
]


@pytest.mark.parametrize("name, x, ridge_at, half, pieces, connector", SIDES, ids=[c[0] for c in SIDES])
def test_sides_of_the_obstacle(name, x, ridge_at, half, pieces, connector):
    cut, coords = one_line(x, ridge_at, half)
    got = [(round(c[0, 0], 6), round(c[-1, 0], 6)) for c in coords]
    assert got == [(pytest.approx(a), pytest.approx(b)) for a, b in pieces]
    assert list(np.flatnonzero(cut["connector"])) == [connector] and cut["first"][0] and not cut["first"][1:].any()
    c = coords[connector]
    assert c[-1, 0] - c[0, 0] > culverts.LONGER_THAN
    # Straight and falling across, from the Z where the line arrives to the Z where it goes on.
    assert np.allclose(np.diff(c[:, 2]) / np.diff(c[:, 0]), -0.02) and (np.diff(c[:, 2]) < 0).all()
    for before, after in zip(coords[:-1], coords[1:]):  # the pieces meet in X, Y and Z
        assert np.array_equal(before[-1], after[0])


def read(path, layer=None):
    meta, fids, wkb, data = pyogrio.raw.read(path, layer=layer, return_fids=True)
    return fids, shapely.from_wkb(wkb), dict(zip(meta["fields"], data))


def test_culverts_at_the_road_crossings(tmp_path):
    rasters, lines, truth = known_flow.write_known_area(str(tmp_path / "data"), km_east=1, km_south=1)
    copy = tmp_path / "fixed.gpkg"
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--network-field", "network", "--workers", "2", "--corrected", copy, "--z", "monotonic",
                              "--culverts")
    assert status == 0, err
    network = tmp_path / "c" / "network.gpkg"
    cfids, cgeoms, cfields = read(network, "culverts")
    assert "rillward check: cut %d culverts into the corrected copy" % len(cfids) in err
    # Every true crossing has its connector; none lies away from the road.
    crossings = truth["road_crossings"]
    assert len(crossings) >= 5
    assert (shapely.distance(shapely.points(crossings)[:, None], cgeoms[None, :]).min(axis=1) <= 15.0).all()
    assert (shapely.distance(cgeoms, shapely.LineString(truth["road"])) <= 30.0).all()
    assert (cfields["embankment"] == 1).all() and (cfields["length"] > 1.5).all() and (cfields["rise"] > 1.0).all()
    fids, geoms, fields = read(copy)
    source_fids, _, _ = read(lines)
    connector = fields["rw_type"] == "culvert"
    assert connector.sum() == len(cfids) and set(fids[connector]) == set(cfields["culvert_fid"])
    assert (shapely.length(geoms[connector]) > 1.5).all()
    # Every feature as it came keeps its id; the pieces cut from it name it.
    assert set(source_fids) <= set(fids) and set(fields["rw_source"]) == set(source_fids)
    cut = fields["rw_source"] != fids
    assert cut.any() and set(fields["rw_source"][cut]) == set(cfields["source_fid"])
    assert set(fields["rw_type"][~connector]) == {""}
    # The copy falls along every feature, and ends that meet share X, Y and Z.
    xyz, owner = shapely.get_coordinates(geoms, include_z=True, return_index=True)
    assert ((np.diff(xyz[:, 2]) <= 1e-9) | (owner[1:] != owner[:-1])).all()
    start = np.r_[0, np.flatnonzero(owner[1:] != owner[:-1]) + 1]
    ends = np.r_[start, np.r_[start[1:], len(owner)] - 1]
    _, place = np.unique(np.round(xyz[ends, :2], 6), axis=0, return_inverse=True)
    z = xyz[ends, 2]
    assert all(np.ptp(z[place.ravel() == p]) == 0 for p in np.unique(place[cut[owner[ends]]].ravel()))
    # Styled like the other layers, and listed in network.qlr.
    with sqlite3.connect(network) as con:
        assert con.execute("SELECT count(*) FROM layer_styles WHERE f_table_name = 'culverts'").fetchone()[0] == 1
    assert 'name="culverts"' in (tmp_path / "c" / "network.qlr").read_text()
    # Checked again without --culverts: the layer is gone from network.gpkg.
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--network-field", "network", "--workers", "2")
    assert status == 0, err
    assert "culverts" not in pyogrio.list_layers(network)[:, 0]


def test_culverts_layer_in_the_blocks_layout(tmp_path):
    """The blocks layout lists the connectors in its area-wide index beside the tiles and the
    blocks (the copy they were cut into is one file too), styled and in network.qlr; a check
    without --culverts writes an index without them."""
    import os

    rasters, lines, _ = known_flow.write_known_area(str(tmp_path / "data"), km_east=1, km_south=1)
    copy, out = tmp_path / "fixed.gpkg", tmp_path / "c"
    args = ("check", "--dem", *rasters, "--lines", lines, "--out", out, "--snap", "0.5", "--network-field", "network",
            "--workers", "2", "--layout", "blocks", "--corrected", copy)
    status, _, err = rillward(*args, "--culverts", env=dict(os.environ, RILLWARD_BLOCK_TILES="1"))
    assert status == 0, err
    index = out / "network" / "index.gpkg"
    cfids, cgeoms, cfields = read(index, "culverts")
    assert len(cfids) >= 5
    assert f"rillward check: cut {len(cfids)} culverts into the corrected copy, a connector each (its rw_type " \
           f"culvert; in {index}, layer culverts)" in err
    fids, geoms, fields = read(copy)
    connector = fields["rw_type"] == "culvert"
    assert sorted(fids[connector]) == sorted(cfields["culvert_fid"])
    assert shapely.equals(cgeoms[np.argsort(cfields["culvert_fid"])], geoms[connector][np.argsort(fids[connector])]).all()
    with sqlite3.connect(index) as con:
        assert con.execute("SELECT count(*) FROM layer_styles WHERE f_table_name = 'culverts'").fetchone()[0] == 1
    assert "./index.gpkg|layername=culverts" in (out / "network" / "network.qlr").read_text()
    status, _, err = rillward(*args, env=dict(os.environ, RILLWARD_BLOCK_TILES="1"))
    assert status == 0, err
    assert "culverts" not in pyogrio.list_layers(index)[:, 0]
    assert "layername=culverts" not in (out / "network" / "network.qlr").read_text()


def test_report_of_a_run_copies_in_3d_with_culverts(tmp_path):
    """rillward report DIR --corrected FILE --z monotonic --culverts on a prepared tile's run: the
    copy from the run's own DEM falls along every feature and carries a connector at every true
    road crossing, listed in report.gpkg's layer culverts; --z without --corrected is refused."""
    rasters, lines, truth = known_flow.write_known_area(str(tmp_path / "data"), km_east=1, km_south=1)
    status, _, err = rillward("prepare", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "tile")
    assert status == 0, err
    status, out, err = rillward("run", "--dem", tmp_path / "tile" / "DEMxyz.txt", "--sdps",
                                tmp_path / "tile" / "RawSDPs.txt", "--out", tmp_path / "result")
    assert status == 0, out + err
    copy, report = tmp_path / "fixed.gpkg", tmp_path / "result" / "report.gpkg"
    status, _, err = rillward("report", tmp_path / "result", "--corrected", copy, "--z", "monotonic", "--culverts")
    assert status == 0, err
    assert "its Z the DEM's made to fall downstream, one Z at every node (--z monotonic)" in err
    cfids, cgeoms, cfields = read(report, "culverts")
    assert f"rillward report: cut {len(cfids)} culverts into the corrected copy, a connector each (its rw_type " \
           f"culvert; in {report}, layer culverts)" in err
    crossings = truth["road_crossings"]
    assert (shapely.distance(shapely.points(crossings)[:, None], cgeoms[None, :]).min(axis=1) <= 15.0).all()
    fids, geoms, fields = read(copy)
    assert sorted(fids[fields["rw_type"] == "culvert"]) == sorted(cfields["culvert_fid"])
    xyz, owner = shapely.get_coordinates(geoms, include_z=True, return_index=True)
    assert shapely.has_z(geoms).all() and ((np.diff(xyz[:, 2]) <= 1e-9) | (owner[1:] != owner[:-1])).all()
    with sqlite3.connect(report) as con:
        assert con.execute("SELECT count(*) FROM layer_styles WHERE f_table_name = 'culverts'").fetchone()[0] == 1
    for given in (("--z", "dem"), ("--culverts",)):
        status, _, err = rillward("report", tmp_path / "result", *given)
        assert status == 2 and f"{given[0]} goes with --corrected FILE" in err, err
