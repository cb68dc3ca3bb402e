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


def replay(out, names, order, parts_folder, failed=()):
    """The tiles' results handed over in ORDER (FAILED: tiles given as failed), each batch decided as
    it is ready: the batches' keys, each tile's layer numbers (by their digest) and the area."""
    from rillward_cli.area.writing import parts
    from rillward_cli.area.joining.closing import AreaClosing
    from rillward_cli.area.verdict.part_verdict import decide_parts

    tiles, results = results_of(out, names)
    fids = np.arange(max(int(t.rows.max(initial=0)) for t in tiles) + 1)
    closing = AreaClosing(tiles, fids, lambda t: os.path.join(out, "tiles", t.name), str(parts_folder), 0.5)
    keys, layers, when = {}, {}, {}

    def written(ready, arrived):
        for k in ready:
            assert k not in layers
            numbers = closing.layer_numbers(k)
            layers[tiles[k].name] = parts.spec_key(dict(numbers, crs=None, lines="", layer=""))
            when[tiles[k].name] = arrived

    for n, k in enumerate(order):
        result = dict(results[tiles[k].name], status="failed", graph=None) if k in failed else results[tiles[k].name]
        batches, ready = closing.arrived(k, result)
        written(ready, n + 1)
        for spec in batches:
            keys[os.path.basename(spec["path"])] = spec["key"]
            written(closing.batch_decided(spec, decide_parts(spec)), n + 1)
    return keys, layers, when, closing.area(0.0)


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
        keys, layers, _, area = replay(out, names, order, os.path.join(out, "parts"))
        assert keys == forward[0] and layers == forward[1]
        assert list(area["findings"]["message"]) == list(forward[3]["findings"]["message"])
        np.testing.assert_array_equal(area["feature_verdict"][0], forward[3]["feature_verdict"][0])


def test_failed_neighbours_count_as_done(checked, tmp_path):
    """With every other tile failed, a tile's parts close with its own result: its layers come
    with it, its lines decided from its own table."""
    out, names = checked
    alone = len(names) // 2
    order = [k for k in range(len(names)) if k != alone] + [alone]
    keys, layers, when, area = replay(out, names, order, tmp_path / "parts",
                                      failed=[k for k in range(len(names)) if k != alone])
    assert list(layers) == [names[alone]] and when[names[alone]] == len(names)
    assert area["polylines"] > 0 and not area["empty"]
