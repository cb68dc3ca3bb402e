"""The verdict decided by the network's connected parts, each where its tiles' tables are, is the
verdict of the whole area decided at once; a re-run decides again only the parts that touch a
changed tile."""

import os

import numpy as np
import shapely

from gis_data import read_layer, rillward
from verdict_oracle import whole_area


def same_as_whole(out, lines, snap):
    """Every polyline's direction and basis, every node's kind, every feature's verdict and the
    findings (in their order) of the check in OUT, against the whole area decided at once."""
    whole = whole_area(out, lines, "drains", snap)
    network = os.path.join(out, "network.gpkg")
    fields, _, _ = read_layer(network, "polylines")
    mine = {(t, int(f), int(p)): (a, d) for t, f, p, a, d in zip(fields["tile"], fields["source_fid"], fields["part"],
                                                                 fields["against_flow"], fields["decided_by"])}
    w = whole["lines"]
    theirs = {(t, int(f), int(p)): (None if not dec else int(not fwd), by)
              for t, f, p, fwd, dec, by in zip(w["tile"], w["source_fid"], w["part"], w["forward"], w["decided"],
                                                w["decided_by"])}
    assert len(mine) == len(theirs) == len(fields["tile"])
    got = {k: (None if a is None or (isinstance(a, float) and np.isnan(a)) else int(a), d)
           for k, (a, d) in mine.items()}
    assert got == theirs
    fields, geoms, _ = read_layer(network, "nodes")
    xy = shapely.get_coordinates(np.asarray(geoms))
    mine = sorted(zip(np.round(xy, 3).tolist(), fields["kind"]))
    theirs = sorted(zip(np.round(whole["nodes"]["xy"], 3).tolist(), whole["nodes"]["kind"]))
    assert [tuple(p) + (k,) for p, k in mine] == [tuple(p) + (k,) for p, k in theirs]
    fields, _, _ = read_layer(network, "features")
    against = np.nan_to_num(np.asarray(fields["against_flow"], float), nan=-1).astype(int)
    by_fid = dict(zip(whole["features"]["fid"].tolist(), whole["features"]["against"].tolist()))
    assert against.tolist() == [by_fid[int(f)] for f in fields["source_fid"]]
    fields, points, _ = read_layer(network, "findings")
    # The file holds them in working order (working_order), the whole area's list by severity and size.
    from rillward_cli.output.working_order import working_order

    found = whole["findings"]
    order = working_order(found["severity"], found["kind"], found["x"], found["y"])
    found = {k: np.asarray(v)[order] for k, v in found.items() if np.ndim(v) and len(v) == len(order)}
    assert list(fields["kind"]) == list(found["kind"])
    assert list(fields["message"]) == list(found["message"])
    fid = np.nan_to_num(np.asarray(fields["source_fid"], float), nan=-1)
    assert fid.astype(int).tolist() == found["source_fid"].astype(int).tolist()
    np.testing.assert_allclose(shapely.get_coordinates(np.asarray(points)), np.column_stack([found["x"], found["y"]]))
    return whole


def test_decided_by_parts_as_the_whole_area(tmp_path):
    """A known-flow area of 2 x 2 tiles with braids, depressions, an embankment across several
    parts and lines crossing tile edges: decided by parts (those inside a tile in its task, the
    others on workers), it gets exactly the whole area's verdict and findings."""
    from rillward_cli.samples import known_flow

    rasters, lines, _ = known_flow.write_known_area(str(tmp_path / "data"), km_east=2, km_south=2, braids=4)
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    whole = same_as_whole(tmp_path / "c", lines, 0.5)
    assert "embankment" in set(whole["findings"]["kind"]) and "divergence" in set(whole["findings"]["kind"])


W, N = 603000.0, 5000000.0  # the first edge is also one between blocks of tiles decided apart


def falling(k):
    """Tile K of a row's ground: a plane falling south and, more gently, east."""
    return lambda east, south: 100.0 - 0.02 * south - 0.001 * (east + 1000.0 * k)


def P(east, south):
    return (W + east, N - south)


ROW = {  # fid: geometry, over three tiles in a row
    1: shapely.LineString([P(100, 300), P(1500, 400)]),                     # across the first edge
    2: shapely.LineString([P(1600, 450), P(2900, 700)]),                    # across the second
    3: shapely.LineString([P(1600, 100), P(1600, 450)]),                    # joins it, in the middle tile
    4: shapely.LineString([P(400, 50), P(400, 320)]),                       # stops short of 1: a dangle
    5: shapely.LineString([P(700, 100), P(750, 600)]),                      # crosses 1 without a junction
    6: shapely.MultiLineString([[P(200, 900), P(300, 950)], [P(1300, 900), P(1400, 960)]]),  # two tiles, apart
    7: shapely.LineString([P(1800, 800), P(2000, 850)]),                    # ends on the second edge ...
    8: shapely.LineString([P(2000, 850), P(2300, 900)]),                    # ... where this one starts
    9: shapely.LineString([P(1900.5, 600.5), P(2100.5, 650.5)]),            # a braid across the second edge
    10: shapely.LineString([P(1900.5, 600.5), P(2000.5, 560.5), P(2100.5, 650.5)]),
    11: shapely.LineString([P(2600, 600), P(2700, 700)]),                   # alone in the last tile
}


def test_a_rerun_decides_again_only_the_parts_that_touch_a_changed_tile(tmp_path):
    """Three tiles in a row, parts across both edges (a dangle and a crossing onto another part, a
    feature in two tiles apart, lines meeting on an edge, a braid across one): decided as the
    whole area; one feature moved in the last tile, the parts across the first edge keep their
    verdict, those across the second are decided again, and still as the whole area; --force
    decides them all again."""
    from gis_data import write_lines, write_raster
    from rillward_cli.samples.area_data import move_feature

    rasters = [write_raster(tmp_path / f"dem{k}.tif", W + 1000.0 * k, N, falling(k)) for k in range(3)]
    lines = write_lines(tmp_path / "l.gpkg", list(ROW.values()))
    args = ("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "c", "--workers", "2")
    status, _, err = rillward(*args)
    assert status == 0, err
    assert "2 batches of parts across tiles, 2 decided again" in err, err
    whole = same_as_whole(tmp_path / "c", lines, 0.0)
    kinds = set(whole["findings"]["kind"])
    assert {"dangle", "crossing"} <= kinds, whole["findings"]["kind"]
    move_feature(lines, 11, 0.4)
    status, _, err = rillward(*args)
    assert status == 0, err
    assert "(2 reused from an earlier check)" in err and "2 batches of parts across tiles, 1 decided again" in err, err
    same_as_whole(tmp_path / "c", lines, 0.0)
    status, _, err = rillward(*args, "--force")
    assert status == 0, err
    assert "2 batches of parts across tiles, 2 decided again" in err, err
