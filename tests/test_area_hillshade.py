"""The ground under the area's overview: the DEMs read decimated over the tiles' squares (the
first listed winning, the elevation band chosen), kept with the key of what it was read from and
reused while that key holds, and the overview drawn over it the same whether its task kept it or
the overview read it itself."""

import os

import pytest

np = pytest.importorskip("numpy")
rasterio = pytest.importorskip("rasterio")
pytest.importorskip("matplotlib")

import matplotlib.image  # noqa: E402
from rasterio.transform import from_origin  # noqa: E402

from rillward_cli.output import area_hillshade  # noqa: E402
from rillward_cli.output.area_map import data_frame, draw_overview  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0


def dem(path, west, north, bands, cell=10.0):
    """A GeoTIFF of BANDS (arrays of one shape) at CELL metres, -9999 where NaN."""
    bands = [np.where(np.isnan(b), -9999.0, b).astype(np.float32) for b in bands]
    with rasterio.open(path, "w", driver="GTiff", width=bands[0].shape[1], height=bands[0].shape[0],
                       count=len(bands), dtype="float32", crs="EPSG:32617", nodata=-9999.0,
                       transform=from_origin(west, north, cell, cell)) as dst:
        for n, b in enumerate(bands, 1):
            dst.write(b, n)
    return str(path)


@pytest.fixture
def dems(tmp_path):
    """A slope over the square west of the area's middle, a flat 500 m over the one east of it
    (overlapping the first by 500 m), and a raster of two bands south of them."""
    ramp = np.add.outer(np.arange(100.0), np.arange(100.0))
    ramp[40:60, 40:60] = np.nan  # a water body
    return {"slope": dem(tmp_path / "slope.tif", WEST, NORTH, [ramp]),
            "flat": dem(tmp_path / "flat.tif", WEST + 500, NORTH, [np.full((100, 100), 500.0)]),
            "bands": dem(tmp_path / "bands.tif", WEST, NORTH - 1000, [np.full((100, 100), 7.0),
                                                                    np.full((100, 100), 9.0)])}


def grid_at(z, bounds, cell, x, y):
    return z[int((bounds[3] - y) // cell), int((x - bounds[0]) // cell)]


@pytest.mark.parametrize("order, band, x, y, expected", [
    (("slope", "flat"), None, WEST + 750, NORTH - 5, 75.0),   # the first listed wins where they overlap
    (("flat", "slope"), None, WEST + 750, NORTH - 5, 500.0),
    (("slope", "flat"), None, WEST + 1250, NORTH - 5, 500.0),
    (("slope", "flat"), None, WEST + 450, NORTH - 500, np.nan),   # no data under the water body
    (("slope", "flat"), None, WEST + 1750, NORTH - 1500, np.nan),  # nor where no raster reaches
    (("bands",), None, WEST + 500, NORTH - 1500, 7.0),          # band 1 unless another is given
    (("bands",), 2, WEST + 500, NORTH - 1500, 9.0),
], ids=["first wins", "first wins, other order", "only the second", "water body", "beyond", "band 1", "band 2"])
def test_the_grid_reads_each_dem_decimated(dems, order, band, x, y, expected):
    bounds, cell = area_hillshade.grid_of((WEST, WEST + 2000, NORTH - 2000, NORTH))
    assert (bounds, cell) == ((WEST, NORTH - 2000, WEST + 2000, NORTH), 3.0)  # 800 cells over 2 km, whole metres
    bounds, cell = (WEST, NORTH - 2000, WEST + 2000, NORTH), 50.0
    z = area_hillshade.coarse_dem([dems[k] for k in order], bounds, cell, band)
    assert z.shape == (40, 40)
    assert grid_at(z, bounds, cell, x, y) == pytest.approx(expected, nan_ok=True, abs=5.0)


def test_nodata_cells_neither_shade_nor_hide_the_next_raster(dems, tmp_path):
    """--nodata's cells count as without data in every raster, beside each raster's own tag: the
    next raster listed shows through them, and where none has data the grid has none."""
    filled = np.full((100, 100), 20.0)
    filled[:, 50:] = -32768.0  # an untagged fill over the east half, which the flat square also covers
    filled[:10, :10] = np.nan  # the raster's own tag still counts
    path = dem(tmp_path / "filled.tif", WEST, NORTH, [filled])
    bounds, cell = (WEST, NORTH - 1000, WEST + 2000, NORTH), 50.0
    plain = area_hillshade.coarse_dem([path, dems["flat"]], bounds, cell)
    z = area_hillshade.coarse_dem([path, dems["flat"]], bounds, cell, nodata=-32768)
    assert grid_at(plain, bounds, cell, WEST + 750, NORTH - 500) == -32768.0
    assert grid_at(z, bounds, cell, WEST + 750, NORTH - 500) == 500.0
    assert grid_at(z, bounds, cell, WEST + 250, NORTH - 500) == 20.0
    assert np.isnan(grid_at(z, bounds, cell, WEST + 25, NORTH - 25))
    assert area_hillshade.key_of([path], [], bounds, cell) == area_hillshade.key_of([path], [], bounds, cell, None, None)
    assert area_hillshade.key_of([path], [], bounds, cell) != area_hillshade.key_of([path], [], bounds, cell, None, -32768)


def spec(tmp_path, key, name="hillshade.npz"):
    return {"path": str(tmp_path / "tiles" / name), "staged": str(tmp_path / "hillshade.next.part.npz"), "key": key,
            "bounds": (WEST - 100, NORTH - 1100, WEST + 1600, NORTH + 100), "cell": 10.0, "band": None}


def test_kept_until_its_key_changes(tmp_path, dems):
    (tmp_path / "tiles").mkdir()
    paths = [dems["slope"], dems["flat"]]
    first = spec(tmp_path, "read once")
    assert area_hillshade.keep(first, paths) == first["path"]
    assert not os.path.exists(first["staged"])
    z = area_hillshade.kept(first["path"], "read once")
    assert grid_at(z, first["bounds"], 10.0, WEST + 250, NORTH - 250) == pytest.approx(50.0, abs=1.0)
    stamp = os.stat(first["path"]).st_mtime_ns
    # The rasters overwritten: under the same key the kept grid is reused without reading them.
    dem(dems["slope"], WEST, NORTH, [np.full((100, 100), 3.0)])
    assert area_hillshade.keep(first, paths) == first["path"]
    assert os.stat(first["path"]).st_mtime_ns == stamp
    assert np.array_equal(area_hillshade.kept(first["path"], "read once"), z, equal_nan=True)
    # Another key (the rasters' stamps moved) reads them again.
    assert area_hillshade.kept(first["path"], "read twice") is None
    second = spec(tmp_path, "read twice")
    assert area_hillshade.keep(second, paths) == second["path"]
    again = area_hillshade.kept(second["path"], "read twice")
    assert grid_at(again, second["bounds"], 10.0, WEST + 250, NORTH - 250) == 3.0
    # --force and --verify read them again under the same key.
    dem(dems["slope"], WEST, NORTH, [np.full((100, 100), 4.0)])
    assert area_hillshade.keep({**second, "again": True}, paths) == second["path"]
    z = area_hillshade.kept(second["path"], "read twice")
    assert grid_at(z, second["bounds"], 10.0, WEST + 250, NORTH - 250) == 4.0
    # Rasters that cannot be read leave nothing behind: the overview reads them itself.
    broken = tmp_path / "broken.tif"
    broken.write_bytes(b"not a raster")
    third = spec(tmp_path, "broken", "other.npz")
    assert area_hillshade.keep(third, [str(broken)]) is None
    assert not os.path.exists(third["path"]) and not os.path.exists(third["staged"])


def picture(extent):
    tiles = [("513_4652", WEST, NORTH, "done"), ("514_4652", WEST + 1000, NORTH, "stopped")]
    return {"tiles": tiles, "thumbnails": [], "thumbnail_size": 600, "extent": extent,
            "arrows": np.zeros((0, 5)), "counts": (3, 1, 0), "finding_xy": np.array([[WEST + 300.0, NORTH - 300.0]]),
            "finding_kind": np.array(["sink"]), "node_xy": np.zeros((0, 2)), "node_mismatch_rows": np.zeros(0, np.int64),
            "features": 4, "flips": 1, "feature_counts": (3, 1, 0)}


def test_the_overview_is_the_same_over_the_kept_grid_or_one_read_there(tmp_path, dems):
    """The grid spans the tiles' squares with the overview's margin; the map's frame (the lines'
    extent) lies within it, whoever read it."""
    (tmp_path / "tiles").mkdir()
    p = picture(np.array([WEST + 200.0, NORTH - 900.0, WEST + 1700.0, NORTH - 50.0]))
    bounds, cell = area_hillshade.grid_of(data_frame({"tiles": p["tiles"]}))
    west, east, south, north = data_frame(p)
    assert bounds[0] <= west and bounds[1] <= south and bounds[2] >= east and bounds[3] >= north
    paths = [dems["slope"], dems["flat"]]
    shading = {**spec(tmp_path, "k"), "bounds": bounds, "cell": cell}
    assert area_hillshade.keep(shading, paths) == shading["path"]
    draw_overview(str(tmp_path / "kept.png"), p, paths, shading)
    draw_overview(str(tmp_path / "read.png"), p, paths, {**shading, "path": str(tmp_path / "none.npz")})
    kept, read = (matplotlib.image.imread(tmp_path / n) for n in ("kept.png", "read.png"))
    assert np.array_equal(kept, read)
    # And the hillshade is on it: the map differs from one without a raster.
    draw_overview(str(tmp_path / "bare.png"), p, [], {**shading, "path": str(tmp_path / "none.npz")})
    assert not np.array_equal(kept, matplotlib.image.imread(tmp_path / "bare.png"))


@pytest.mark.parametrize("frame, side", [
    ((WEST - 80, WEST + 2080, NORTH - 1080, NORTH + 80), 1000.0),   # cells of 3 m: pieces of uneven width
    ((WEST - 80, WEST + 2080, NORTH - 1080, NORTH + 80), 10000.0),  # one block: one piece
    ((WEST - 1300, WEST + 61700, NORTH - 63300, NORTH + 300), 10000.0),  # 63 km: cells of 80 m
])
def test_pieces_cover_the_grid_once(frame, side):
    bounds, cell = area_hillshade.grid_of(frame)
    rows, cols = area_hillshade.grid_shape(bounds, cell)
    seen = np.zeros((rows, cols), np.int64)
    for piece in area_hillshade.pieces_of(bounds, cell, side):
        west, south, east, north = piece["bounds"]
        r0, c0 = piece["at"]
        assert west == bounds[0] + c0 * cell and north == bounds[3] - r0 * cell
        h, w = area_hillshade.grid_shape(piece["bounds"], cell)
        seen[r0:r0 + h, c0:c0 + w] += 1
        # Every cell of a piece has its centre within the piece's block.
        cw, cn = piece["corner"]
        assert cw <= west + cell / 2 and east - cell / 2 <= cw + side
        assert cn - side <= south + cell / 2 and north - cell / 2 <= cn
    assert (seen == 1).all()


def test_the_grid_by_pieces_is_the_grid_read_whole(tmp_path, dems):
    """Each piece read from the rasters over it alone: the same grid as one read over every raster,
    the first listed still winning where they overlap."""
    paths = [dems["slope"], dems["flat"], dems["bands"]]
    bounds, cell = area_hillshade.grid_of((WEST - 40, WEST + 1540, NORTH - 2040, NORTH + 40))
    whole = area_hillshade.coarse_dem(paths, bounds, cell)
    boxes = {p: rasterio.open(p).bounds for p in paths}
    pieces = []
    for n, piece in enumerate(area_hillshade.pieces_of(bounds, cell, 500.0)):
        west, south, east, north = piece["bounds"]
        over = [p for p in paths if boxes[p].left < east and west < boxes[p].right and boxes[p].bottom < north
                and south < boxes[p].top]
        pieces.append({**piece, "dems": over, "path": str(tmp_path / f"{n}.npz"), "key": "k"})
    assert len(pieces) > 16 and any(not p["dems"] for p in pieces)  # the margins: pieces of their own
    z = area_hillshade.by_pieces({"bounds": bounds, "cell": cell, "pieces": pieces}, cell)
    assert z.shape == whole.shape
    assert np.array_equal(z, whole, equal_nan=True)
