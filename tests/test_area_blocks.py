"""rillward check --layout blocks over a generated 3 x 3 km area, in blocks of 2 x 2 tiles (four
blocks, one of them a single tile): the same rows through the VRTs as --layout single gives in
network.gpkg, every VRT opened by the system's GDAL and by QGIS with its style, the pyramid of
pictures, and re-runs that rewrite only what changed and keep the last complete set when they
fail."""

import os

import pytest

np = pytest.importorskip("numpy")
pyogrio = pytest.importorskip("pyogrio")
rasterio = pytest.importorskip("rasterio")
pytest.importorskip("distributed")
pytest.importorskip("matplotlib")

import subprocess  # noqa: E402

import gpkg_checks  # noqa: E402
from gis_data import rillward  # noqa: E402

from rillward_cli.samples import area_data  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
LAYERS = ["polylines", "features", "nodes", "findings", "mismatches", "embankments"]
SMALL_BLOCKS = dict(os.environ, RILLWARD_BLOCK_TILES="2")


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    d = tmp_path_factory.mktemp("blocks")
    rasters, lines = area_data.write_area(str(d / "data"), WEST, NORTH, 3, 3)
    inputs = ["--dem", *rasters, "--lines", lines, "--snap", "0.5", "--workers", "3"]
    single = rillward("check", *inputs, "--out", d / "single", "--layout", "single")
    blocks = rillward("check", *inputs, "--out", d / "blocks", "--layout", "blocks", env=SMALL_BLOCKS)
    assert single[0] == 0 and blocks[0] == 0, single[2] + blocks[2]
    return d, inputs, blocks[2]


def rows(path, layer):
    """The layer's rows as sorted tuples of their fields and geometry (and their ids for the
    features, which keep the source's)."""
    meta, fids, wkb, data = pyogrio.raw.read(path, layer=layer, return_fids=True)
    columns = [d.tolist() for d in data] + [list(wkb)] + ([fids.tolist()] if layer == "features" else [])
    return [str(f) for f in meta["fields"]], sorted(map(repr, zip(*columns)))


def block_files(out):
    folder = out / "network" / "blocks"
    return {p.name: (p.stat().st_mtime_ns, p.read_bytes()) for p in sorted(folder.iterdir())}


@pytest.mark.parametrize("layer", LAYERS)
def test_blocks_give_the_rows_of_one_file(checked, layer):
    d, _, err = checked
    assert "4 blocks, 4 of them written" in err, err
    fields, single = rows(d / "single" / "network.gpkg", layer)
    assert rows(d / "blocks" / "network" / f"{layer}.vrt", layer) == (fields, single)
    assert len(single) > 0 or layer in ("mismatches", "embankments")


def test_tiles_and_blocks_in_the_index(checked):
    d, _, _ = checked
    index = d / "blocks" / "network" / "index.gpkg"
    single = pyogrio.raw.read(d / "single" / "network.gpkg", layer="tiles")
    tiles = pyogrio.raw.read(index, layer="tiles")
    names = [str(f) for f in tiles[0]["fields"]]
    keep = [k for k, n in enumerate(names) if n != "seconds"]
    assert sorted(zip(*[tiles[3][k].tolist() for k in keep])) == sorted(zip(*[single[3][k].tolist() for k in keep]))
    meta, _, _, data = pyogrio.raw.read(index, layer="blocks")
    got = dict(zip(meta["fields"], data))
    assert sorted(got["block"].tolist()) == ["512_4650", "512_4652", "514_4650", "514_4652"]
    assert all((d / "blocks" / "network" / p).is_file() for p in got["path"].tolist())
    # Each block is a GeoPackage as network.gpkg is: R-trees on every layer, opened without a word.
    gpkg_checks.check_ogrinfo(d / "blocks" / "network" / "blocks" / "514_4652.gpkg", [])
    gpkg_checks.check_ogrinfo(index, [])


def test_every_vrt_opens_in_gdal(checked):
    d, _, _ = checked
    exe = gpkg_checks.ogrinfo()
    for layer in LAYERS:
        vrt = d / "blocks" / "network" / f"{layer}.vrt"
        proc = subprocess.run([exe, "-ro", "-so", str(vrt), layer], capture_output=True, text=True)
        assert proc.returncode == 0 and proc.stderr == "", proc.stderr
        count = len(pyogrio.raw.read(d / "single" / "network.gpkg", layer=layer)[2])
        assert f"Feature Count: {count}\n" in proc.stdout and "32617" in proc.stdout, proc.stdout


def test_qgis_opens_every_vrt_with_its_style(checked):
    d, _, _ = checked
    folder = d / "blocks" / "network"
    styled = [n for n in LAYERS if (folder / f"{n}.qml").exists()]
    assert set(styled) == {"polylines", "features", "nodes", "findings", "mismatches", "embankments"}
    got = gpkg_checks.qgis_layers({folder / f"{n}.vrt": [n] for n in styled})
    for name in styled:
        info = got[str(folder / f"{name}.vrt")][name]
        kind, attr, values = gpkg_checks.renderer((folder / f"{name}.qml").read_text())
        assert info["valid"] and info["renderer"] == kind, (name, info)
        assert info["features"] == len(pyogrio.raw.read(d / "single" / "network.gpkg", layer=name)[2])
        if kind == "categorizedSymbol":
            assert info["attr"] == attr and info["categories"] == values, (name, info)


@pytest.mark.parametrize("layout, qlr", [("single", "network.qlr"), ("blocks", "network/network.qlr")])
def test_the_layer_definition_opens_the_layers_in_review_order(checked, layout, qlr):
    """network.qlr, opened by QGIS as a drag does, from another folder: the groups and layers
    top to bottom, the lines once (polylines off), each layer in its default style with its rows."""
    d, _, _ = checked
    got = gpkg_checks.qgis_layer_definition(d / layout / qlr)
    top = [(group, [(n["name"], n["visible"]) for n in layers]) for group, layers in got["groups"]]
    tiles = [("tiles", True)] + ([("blocks", True)] if layout == "blocks" else [])
    assert top == [("review", [("findings", True), ("embankments", True), ("nodes", True), ("mismatches", False)]),
                   ("network", [("features", True), ("polylines", False)]), ("tiles", tiles)]
    for _, layers in got["groups"]:
        for layer in layers:
            assert layer["valid"] and layer["crs"] == "EPSG:32617", layer
            if layer["name"] != "blocks":
                count = len(pyogrio.raw.read(d / "single" / "network.gpkg", layer=layer["name"])[2])
                assert layer["features"] == count, layer
    renderers = {n["name"]: n["renderer"] for _, layers in got["groups"] for n in layers}
    assert renderers["findings"] == "pointCluster" and renderers["features"] == "categorizedSymbol"
    assert renderers["embankments"] == "singleSymbol" and renderers["tiles"] == "categorizedSymbol"


def test_pyramid_of_pictures(checked):
    d, _, _ = checked
    out = d / "blocks"
    with rasterio.open(out / "overview.tif") as tif:
        assert tif.count == 4 and tif.crs.to_epsg() == 32617 and tif.dtypes[0] == "uint8"
        assert tuple(tif.bounds) == pytest.approx((WEST, NORTH - 3000, WEST + 3000, NORTH))
        alpha = tif.read(4)
        assert 0.01 < (alpha > 0).mean() < 0.9  # the lines, clear between them
    assert (out / "network" / "index.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Each block's picture lies on the map by its world file: 1,200 pixels over its 2 km.
    world = (out / "network" / "blocks" / "514_4652.pgw").read_text().split()
    assert [float(v) for v in world] == [2000 / 1200, 0, 0, -2000 / 1200, 514000 + 1000 / 1200,
                                         4652000 - 1000 / 1200]
    with rasterio.open(out / "network" / "blocks" / "514_4652.png") as png:
        assert png.width == png.height == 1200


def test_reruns_write_only_what_changed(checked, tmp_path):
    d, inputs, _ = checked
    out = d / "blocks"
    before = block_files(out)
    vrts = {p.name: p.read_bytes() for p in (out / "network").glob("*.vrt")}
    # Every tile read again and found as it was: no block is written again.
    status, _, err = rillward("check", *inputs, "--out", out, "--layout", "blocks", "--verify", env=SMALL_BLOCKS)
    assert status == 0 and "9 reused" in err and "4 blocks, 0 of them written" in err, err
    assert block_files(out) == before
    # A feature moved, and the check fails at the end (its corrected copy has no folder): the last
    # complete set is kept as it was, nothing half-written left.
    lines = inputs[inputs.index("--lines") + 1]
    meta, fids, _, _ = pyogrio.raw.read(lines, return_fids=True, max_features=1)
    area_data.move_feature(lines, int(fids[0]), 0.4)
    status, _, err = rillward("check", *inputs, "--out", out, "--layout", "blocks", "--corrected",
                              tmp_path / "none" / "corrected.gpkg", env=SMALL_BLOCKS)
    assert status == 1 and "corrected.gpkg" in err.splitlines()[-1], err
    assert block_files(out) == before
    assert {p.name: p.read_bytes() for p in (out / "network").glob("*.vrt")} == vrts
    assert not [p for p in out.rglob("*") if ".part" in p.name]
    # Without the failure: the moved feature's blocks only.
    status, _, err = rillward("check", *inputs, "--out", out, "--layout", "blocks", env=SMALL_BLOCKS)
    assert status == 0, err
    after = block_files(out)
    written = {n[:-5] for n in after if n.endswith(".gpkg") and after[n] != before[n]}
    assert f"4 blocks, {len(written)} of them written" in err, err
    assert 1 <= len(written) < 4


def test_single_layout_after_blocks(checked, tmp_path):
    """The layout changed: the other layout's results go (an edited block is kept beside)."""
    d, inputs, _ = checked
    out = tmp_path / "o"
    import shutil

    shutil.copytree(d / "blocks", out)
    status, _, err = rillward("check", *inputs, "--out", out, "--layout", "single")
    assert status == 0, err
    assert (out / "network.gpkg").exists() and not (out / "network").exists()
    assert not (out / "overview.tif").exists()
    status, _, err = rillward("check", *inputs, "--out", out, "--layout", "blocks", env=SMALL_BLOCKS)
    assert status == 0 and not (out / "network.gpkg").exists() and (out / "network" / "findings.vrt").exists()


def raise_dem(path, metres):
    with rasterio.open(path, "r+") as dst:
        z = dst.read(1)
        dst.write(np.where(z == dst.nodata, z, z + metres).astype(z.dtype), 1)


def stamps(out, pattern):
    return {p.relative_to(out).as_posix(): p.stat().st_mtime_ns for p in out.glob(pattern)}


def rewritten(before, after):
    return {p for p in after if before.get(p) != after[p]}


@pytest.mark.parametrize("change", ["feature moved", "DEM raised"])
def test_a_local_change_rewrites_only_its_tiles_blocks(tmp_path, change):
    """Blocks of one tile: one feature moved inside a tile, or one tile's DEM raised 1 m, runs that
    tile again (for the DEM, with the tiles whose margin reads it) and writes again only the blocks
    of the tiles whose layers changed, and (for the DEM) reads again only the relief's piece over
    it; the layers are a fresh check's."""
    rasters, lines = area_data.write_area(str(tmp_path / "data"), WEST, NORTH, 3, 2)
    inputs = ["--dem", *rasters, "--lines", lines, "--snap", "0.5", "--workers", "3", "--layout", "blocks"]
    one = dict(os.environ, RILLWARD_BLOCK_TILES="1")
    out = tmp_path / "o"
    status, _, err = rillward("check", *inputs, "--out", out, env=one)
    assert status == 0 and "6 blocks, 6 of them written" in err, err
    before = [stamps(out, p) for p in ("tiles/*/layers.gpkg", "network/blocks/*.gpkg", "tiles/relief/*.npz")]
    if change == "feature moved":
        fids, bounds = pyogrio.read_bounds(lines)
        inside = (bounds[0] > WEST + 1050) & (bounds[2] < WEST + 1950) & (bounds[1] > NORTH - 950) & \
            (bounds[3] < NORTH - 50)
        area_data.move_feature(lines, int(fids[np.flatnonzero(inside)[0]]), 0.4)
    else:
        raise_dem([r for r in rasters if r.endswith("dem_513_4651.tif")][0], 1.0)
    status, _, err = rillward("check", *inputs, "--out", out, env=one)
    assert status == 0, err
    after = [stamps(out, p) for p in ("tiles/*/layers.gpkg", "network/blocks/*.gpkg", "tiles/relief/*.npz")]
    tiles = {p.split("/")[1] for p in rewritten(before[0], after[0])}
    blocks = {p.split("/")[-1][:-5] for p in rewritten(before[1], after[1])}
    if change == "feature moved":
        assert "514_4652" in tiles and len(tiles) < 6, tiles
    else:  # the corner tile and those whose margin reads its raster
        assert "513_4651" in tiles and tiles <= {"513_4651", "514_4651", "513_4652", "514_4652"}, tiles
    assert blocks == tiles, (blocks, tiles)  # a block of one tile is named as its tile
    assert f"6 blocks, {len(blocks)} of them written" in err, err
    assert rewritten(before[2], after[2]) == ({"tiles/relief/513_4651.npz"} if change == "DEM raised" else set())
    status, _, err = rillward("check", *inputs, "--out", tmp_path / "fresh", env=one)
    assert status == 0, err
    for layer in LAYERS:
        fields, again = rows(out / "network" / f"{layer}.vrt", layer)
        if layer == "findings":  # the findings gone since the last check stay, as fixed
            again = [r for r in again if "'fixed'" not in r]
        assert (fields, again) == rows(tmp_path / "fresh" / "network" / f"{layer}.vrt", layer), layer
