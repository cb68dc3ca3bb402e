"""The area's parts closed as the tiles' results come: whatever order the tiles finish in, the
batches of parts across tiles and every tile's layers are the check's own, and a failed tile
counts as done for its neighbours' parts."""

import json
import os
import types

import numpy as np
import pytest

from gis_data import read_layer, rillward

pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """A known-flow area of 3 x 3 tiles checked once: its folder and its tiles in the plan's order."""
    from rillward_cli.samples import known_flow

    tmp = tmp_path_factory.mktemp("closing")
    rasters, lines, _ = known_flow.write_known_area(str(tmp / "data"), km_east=3, km_south=3, braids=4)
    out = tmp / "c"
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", out, "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    fields, _, _ = read_layer(os.path.join(out, "network.gpkg"), "tiles")
    return str(out), [str(n) for n in fields["tile"]]


def results_of(out, names):
    from rillward_cli.area.planning.outputs import RESULT_ARRAYS
    from rillward_cli.area.tasks.task import GRAPH

    tiles, results = [], {}
    for name in names:
        folder = os.path.join(out, "tiles", name)
        with open(os.path.join(folder, "result.json")) as fh:
            r = json.load(fh)
        with np.load(os.path.join(folder, RESULT_ARRAYS), allow_pickle=False) as a:
            r["graph"] = {k: a[k] for k in a.files if k in GRAPH or k[:2] in ("p_", "v_")}
        west, north = (float(v) * 1000 for v in name.split("_"))
        tiles.append(types.SimpleNamespace(name=name, west=west, north=north, rows=np.unique(r["graph"]["feature"])))
        results[name] = r
    return tiles, results


def replay(out, names, order, parts_folder, failed=(), kept=None, keys_of=None):
    """The tiles' results handed over in ORDER (FAILED: tiles given as failed), each batch decided as
    it is ready: the batches' keys, each tile's layer numbers (by their digest; None for a tile
    whose layers stay as KEPT, per tile name what an earlier replay's closing kept of it, says)
    and the area. KEPT: the tiles' lines left in their folders (their port graphs given); KEYS_OF:
    per tile name its result's key instead of its own."""
    from rillward_cli.area.writing import parts
    from rillward_cli.area.joining import port_graph
    from rillward_cli.area.joining.closing import AreaClosing
    from rillward_cli.area.verdict.part_verdict import decide_parts

    tiles, results = results_of(out, names)
    fids = np.arange(max(int(t.rows.max(initial=0)) for t in tiles) + 1)
    closing = AreaClosing(tiles, fids, lambda t: os.path.join(out, "tiles", t.name), str(parts_folder), 0.5)
    keys, layers, when = {}, {}, {}
    if kept is not None:
        closing.kept_entry = lambda k: kept.get(tiles[k].name)
        for r in results.values():
            r["graph"] = port_graph.light(r["graph"])
    for name, key in (keys_of or {}).items():
        results[name]["key"] = key

    def written(ready, arrived):
        for k in ready:
            assert k not in layers
            numbers = closing.layer_numbers(k)
            layers[tiles[k].name] = numbers and parts.spec_key(dict(numbers, crs=None, lines="", layer=""))
            when[tiles[k].name] = arrived
            closing.records = getattr(closing, "records", {})
            closing.records[tiles[k].name] = dict(closing.kept_record(k))

    for n, k in enumerate(order):
        result = dict(results[tiles[k].name], status="failed", graph=None) if k in failed else results[tiles[k].name]
        batches, ready = closing.arrived(k, result)
        written(ready, n + 1)
        for spec in batches:
            keys[os.path.basename(spec["path"])] = spec["key"]
            written(closing.batch_decided(spec, decide_parts(spec)), n + 1)
    return keys, layers, when, closing.area(0.0), closing


def test_any_order_gives_the_checks_batches_and_layers(checked, tmp_path):
    out, names = checked
    forward = replay(out, names, range(len(names)), os.path.join(out, "parts"))
    kept = {}
    for name in os.listdir(os.path.join(out, "parts")):
        with np.load(os.path.join(out, "parts", name)) as a:
            kept[name] = str(a["key"])
    assert forward[0] == kept and kept
    assert sorted(forward[1]) == sorted(names)
    rng = np.random.default_rng(7)
    for order in (range(len(names) - 1, -1, -1), rng.permutation(len(names)).tolist()):
        keys, layers, _, area, _ = replay(out, names, order, os.path.join(out, "parts"))
        assert keys == forward[0] and layers == forward[1]
        assert list(area["findings"]["message"]) == list(forward[3]["findings"]["message"])
        np.testing.assert_array_equal(area["feature_verdict"][0], forward[3]["feature_verdict"][0])


def test_failed_neighbours_count_as_done(checked, tmp_path):
    """With every other tile failed, a tile's parts close with its own result: its layers come
    with it, its lines decided from its own table."""
    out, names = checked
    alone = len(names) // 2
    order = [k for k in range(len(names)) if k != alone] + [alone]
    keys, layers, when, area, _ = replay(out, names, order, tmp_path / "parts",
                                      failed=[k for k in range(len(names)) if k != alone])
    assert list(layers) == [names[alone]] and when[names[alone]] == len(names)
    assert area["polylines"] > 0 and not area["empty"]


def test_tiles_as_last_placed_leave_their_lines_in_their_folders(checked, tmp_path):
    """A re-run that gets the tiles' port graphs alone: a tile whose share of the nodes and whose
    verdict are those its last record has keeps its layers, its lines never read; one the record
    does not know is read as it comes and placed beside the others' lines read for the while; one
    whose verdict the record has otherwise is read and placed again when its layers are due. Every
    tile's layer numbers, the findings, the features' verdicts and the mismatch nodes are those of
    a run that had every tile's lines."""
    from rillward_cli.area.joining import port_graph

    out, names = checked
    first = replay(out, names, range(len(names)), tmp_path / "parts")
    kept = first[4].records
    read = []
    lines_of = port_graph.lines_of
    port_graph.lines_of = lambda folder: read.append(os.path.basename(folder)) or lines_of(folder)
    try:
        same = replay(out, names, list(range(len(names)))[::-1], tmp_path / "parts", kept=kept)
        assert not read and all(key is None for key in same[1].values())
        unknown, other = names[4], names[0]
        changed = {n: e for n, e in kept.items() if n != unknown}
        changed[other] = dict(kept[other], verdict="another")
        again = replay(out, names, list(range(len(names)))[::-1], tmp_path / "parts", kept=changed)
    finally:
        port_graph.lines_of = lines_of
    left = sorted(n for n, key in again[1].items() if key is None)
    assert left == sorted(set(names) - {unknown, other}), left
    assert {unknown, other} <= set(read), read
    for n in (unknown, other):
        assert again[1][n] == first[1][n], n
    for n in names:
        assert again[4].records[n]["placed"] == kept[n]["placed"], n
        np.testing.assert_array_equal(again[4].records[n]["mismatch"], kept[n]["mismatch"])
    for area in (same[3], again[3]):
        for field in ("message", "kind", "x", "y", "source_fid"):
            assert list(area["findings"][field]) == list(first[3]["findings"][field]), field
        for column, was in zip(area["feature_verdict"], first[3]["feature_verdict"]):
            assert list(column) == list(was)
        assert area["polylines"] == first[3]["polylines"]
        np.testing.assert_array_equal(area["node_mismatch_xy"], first[3]["node_mismatch_xy"])
