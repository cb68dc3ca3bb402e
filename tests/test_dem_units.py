"""The DEM's vertical unit and whether it is bare earth: elevations in feet (said by the band's unit in
any spelling, by the vertical part of the CRS or by --z-unit) converted to metres when read and said
once; a DEM that looks like a surface model (canopy and buildings) or like centimetres without a
scale warned of once, with its figures and the fix, and bare-earth ground of every kind not."""

import os

import pytest

np = pytest.importorskip("numpy")
shapely = pytest.importorskip("shapely")
pyogrio = pytest.importorskip("pyogrio")
rasterio = pytest.importorskip("rasterio")
pytest.importorskip("distributed")

from gis_data import read_layer, rillward  # noqa: E402

from rillward_cli.samples import area_data, known_flow  # noqa: E402
from rillward_cli.tile import ground_look  # noqa: E402
from rillward_cli.tile.raster_window import read_window  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
FT, US_FT = 0.3048, 1200 / 3937
REAL_DEM = os.path.join(os.path.expanduser("~/.cache/rillward/lidar-0.8.4"), "lidar", "data", "dem.tif")


def ground(x, y):
    return area_data.surface(x, y, WEST, NORTH)


def write_dem(path, z, crs="EPSG:32617", unit=None, west=WEST, north=NORTH, dtype="float64"):
    from rasterio.transform import from_origin

    with rasterio.open(path, "w", driver="GTiff", width=z.shape[1], height=z.shape[0], count=1, dtype=dtype,
                       crs=rasterio.crs.CRS.from_user_input(crs), transform=from_origin(west, north, 1, 1),
                       nodata=-9999.0) as dst:
        dst.write(np.where(np.isnan(z), -9999.0, z).astype(dtype), 1)
        if unit:
            dst.set_band_unit(1, unit)
    return path


def tile_ground(west=WEST, north=NORTH):
    c = np.arange(1000) + 0.5
    return ground(west + c[None, :], north - c[:, None])


# (CRS, the band's unit, --z-unit, metres per unit of the values written, what the note says; None: no note)
UNITS = [
    ("EPSG:32617", None, None, 1.0, None),
    ("EPSG:32617", "metre", None, 1.0, None),
    ("EPSG:32617", "ft", None, FT, "in feet (its band 1 has the unit ft): converted to metres when read (x 0.3048)"),
    ("EPSG:32617", "feet", None, FT, "in feet (its band 1 has the unit feet)"),
    ("EPSG:32617", "Foot_US", None, US_FT, "in US survey feet (its band 1 has the unit Foot_US): converted to "
     "metres when read (x 0.30480061)"),
    ("EPSG:32617", "foot_us", None, US_FT, "in US survey feet (its band 1 has the unit foot_us)"),
    ("EPSG:32617", "US_survey_foot", None, US_FT, "in US survey feet (its band 1 has the unit US_survey_foot)"),
    ("EPSG:32617", "ftUS", None, US_FT, "in US survey feet (its band 1 has the unit ftUS)"),
    # GDAL writes a vertical CRS's unit as the band's unit too.
    ("EPSG:32617+6360", None, None, US_FT, "in US survey feet (its band 1 has the unit US survey foot)"),
    ("EPSG:32617+5703", None, None, 1.0, None),  # a vertical part in metres
    # The unit said by --z-unit where the raster says none, or says it wrongly.
    ("EPSG:32617", None, "ft", FT, "in feet (as --z-unit says): converted to metres when read (x 0.3048)"),
    ("EPSG:32617", None, "us-ft", US_FT, "in US survey feet (as --z-unit says)"),
    ("EPSG:32617", None, "m", 1.0, None),
    ("EPSG:32617", "ft", "m", 1.0, "--z-unit m: took the elevations of {dem} as metres, though its band 1 has the "
     "unit ft"),
    ("EPSG:32617", "m", "ft", FT, "in feet (as --z-unit says)"),
]


@pytest.mark.parametrize("crs, unit, z_unit, factor, said", UNITS,
                         ids=[f"{c}-{u}-{z}" for c, u, z, _, _ in UNITS])
def test_elevations_in_feet_are_read_as_metres(tmp_path, crs, unit, z_unit, factor, said):
    z = tile_ground()
    dem = write_dem(tmp_path / "dem.tif", z / factor, crs, unit)
    grid, _, _, notes = read_window(str(dem), WEST, NORTH, z_unit=z_unit)
    assert np.abs(grid - z).max() < 1e-9
    unit_notes = [n for n in notes if "feet" in n or "z-unit" in n]
    if said is None:
        assert unit_notes == []
    else:
        assert len(unit_notes) == 1 and said.format(dem=dem) in unit_notes[0], notes


@pytest.fixture(scope="module")
def area(tmp_path_factory):
    d = tmp_path_factory.mktemp("units")
    rasters = area_data.write_rasters(str(d), WEST, NORTH, 2, 1)
    lines, networks = area_data.network(WEST, NORTH, 2, 1)
    geoms = np.array([shapely.to_wkb(shapely.LineString(line)) for line in lines], dtype=object)
    path = d / "drains.gpkg"
    pyogrio.raw.write(str(path), geoms, [np.asarray(networks, np.int32)], ["network"], layer="drains",
                      driver="GPKG", geometry_type="LineString", crs=area_data.CRS)
    return d, rasters, path


def copies(rasters, folder, change, unit=None):
    """The area's rasters with their values changed (and a band unit)."""
    os.makedirs(folder, exist_ok=True)
    out = []
    for path in rasters:
        with rasterio.open(path) as src:
            profile, z = src.profile, src.read(1).astype(np.float64)
        z = change(z)
        profile.update(dtype="float64")
        out.append(os.path.join(folder, os.path.basename(path)))
        with rasterio.open(out[-1], "w", **profile) as dst:
            dst.write(z, 1)
            if unit:
                dst.set_band_unit(1, unit)
    return out


def verdict(out):
    """Per feature, the verdict and the kinds of its findings."""
    features = read_layer(os.path.join(out, "network.gpkg"), "features")[0]
    findings = read_layer(os.path.join(out, "network.gpkg"), "findings")[0]
    return (dict(zip(features["source_fid"].tolist(), features["against_flow"].tolist())),
            sorted(zip(findings["kind"].tolist(), findings["source_fid"].tolist())))


@pytest.mark.parametrize("unit, z_unit, factor", [("Foot_US", None, US_FT), (None, "ft", FT)],
                         ids=["band unit", "--z-unit"])
def test_a_check_on_feet_gives_the_verdict_of_metres(area, tmp_path, unit, z_unit, factor):
    d, rasters, lines = area
    status, _, err = rillward("check", "--dem", *rasters, "--lines", lines, "--out", tmp_path / "m", "--snap", "0.5",
                              "--workers", "2")
    assert status == 0, err
    feet = copies(rasters, tmp_path / "feet", lambda z: z / factor, unit)
    args = ["check", "--dem", *feet, "--lines", lines, "--out", tmp_path / "ft", "--snap", "0.5", "--workers", "2"]
    status, _, err = rillward(*args, *(["--z-unit", z_unit] if z_unit else []))
    assert status == 0, err
    said = [line for line in err.splitlines() if "converted to metres when read" in line]
    assert len(said) == 1 and said[0].endswith("(and so 1 other raster of --dem)"), err
    assert "warning: the DEM" not in err
    assert verdict(tmp_path / "ft") == verdict(tmp_path / "m")


def test_prepare_says_the_unit(tmp_path):
    dem = write_dem(tmp_path / "dem.tif", tile_ground() / FT)
    lines = tmp_path / "drains.gpkg"
    line = shapely.to_wkb(shapely.LineString([(WEST + 100, NORTH - 100), (WEST + 300, NORTH - 400)]))
    pyogrio.raw.write(str(lines), np.array([line], dtype=object), [], [], layer="drains", driver="GPKG",
                      geometry_type="LineString", crs=area_data.CRS)
    status, _, err = rillward("prepare", "--dem", dem, "--lines", lines, "--out", tmp_path / "t", "--z-unit", "ft")
    assert status == 0, err
    assert f"rillward prepare: the raster {dem} holds elevations in feet (as --z-unit says): converted" in err
    first = (tmp_path / "t" / "DEMxyz.txt").read_text().splitlines()[1].split()
    assert abs(float(first[2]) - tile_ground()[0, 0]) < 0.002, first


# Rasters of one 1 km tile, moved off the grid (read resampled) and clipped where said.
def family(name, moved=(0.0, 0.0), clipped=False):
    def make():
        _, dem = known_flow.terrains(WEST, NORTH, 1, 1, name)
        c = np.arange(1000) + 0.5
        x, y = WEST + moved[0] + c[None, :], NORTH + moved[1] - c[:, None]
        z = dem(x, y, WEST, NORTH) + np.random.default_rng(5).normal(0, known_flow.NOISE, (1000, 1000))
        if clipped:
            z[np.hypot(x - WEST - 1000, y - NORTH + 1000) < 700] = np.nan
        return z, moved
    return make


def with_buildings_and_canopy(z, seed=3):
    """Z with buildings 5-15 m high and patches of canopy of noisy crowns 10-25 m high: a surface model."""
    z = z.copy()
    rng = np.random.default_rng(seed)
    for _ in range(60):
        r, c = rng.integers(0, z.shape[0] - 30, 2)
        h, w = rng.integers(10, 30, 2)
        z[r:r + h, c:c + w] = np.nanmax(z[r:r + h, c:c + w]) + rng.uniform(5, 15)
    rows, cols = np.mgrid[0:z.shape[0], 0:z.shape[1]]
    for _ in range(25):
        cy, cx = rng.uniform(0, z.shape[0], 2)
        crown = np.hypot(rows - cy, cols - cx) < rng.uniform(30, 90)
        z[crown] += rng.uniform(10, 25, int(crown.sum()))
    return z


def surface_model():
    z, moved = family("valleys")()
    return with_buildings_and_canopy(z), moved


def centimetres(make):
    def scaled():
        z, moved = make()
        return z * 100, moved
    return scaled


def real_dem():
    if not os.path.exists(REAL_DEM):
        pytest.skip("the real DEM is fetched by tests/test_real_dem.py")
    with rasterio.open(REAL_DEM) as src:
        z = src.read(1, masked=True).astype(np.float64).filled(np.nan)
        west, north = src.transform.c, src.transform.f
    return z, (west - WEST, north - NORTH)


def demo_area():
    return tile_ground(), (0.0, 0.0)


def steep_bare():
    """Bare ground steeper than 45 degrees in places, smooth: no step in it."""
    c = np.arange(1000) + 0.5
    return 300 + 100 * np.sin(c[None, :] / 60) * np.cos(c[:, None] / 80), (0.0, 0.0)


def low_plain():
    z, moved = family("plain")()
    return z - 180.0, moved


# The raster's maker -> how it looks (ground_look.look: None for bare earth), and a text of its warning.
LOOKS = {
    "valleys": (family("valleys"), None, None),
    "depressions moved off the grid": (family("depressions", (370.0, -210.5)), None, None),
    "plain moved and clipped": (family("plain", (0.3, 0.7), True), None, None),
    "demo area": (demo_area, None, None),
    "steep bare ground": (steep_bare, None, None),
    "real LiDAR DEM": (real_dem, None, None),
    "surface model": (surface_model, "surface", "the DEM looks like a surface model (canopy and buildings), not "
                      "bare earth: on the tile 513_4652 "),
    "centimetres": (centimetres(family("plain")), "centimetres", "the DEM's values look like centimetres, not "
                    "metres: on the tile 513_4652 they lie around 19,"),
    "real DEM in centimetres": (centimetres(real_dem), "centimetres", "they lie around 39,"),
    # Low ground in centimetres: its values could be metres, its roughness cannot.
    "low ground in centimetres": (centimetres(low_plain), "surface", "is that of centimetres as well: if its "
                                  "values are centimetres, give the raster its scale (gdal_edit.py -scale 0.01 DEM.tif)"),
}


@pytest.mark.parametrize("name", LOOKS)
def test_a_dem_that_is_not_bare_earth_is_warned_of(tmp_path, name):
    from rillward_cli.tile.raster_window import read_mosaic

    make, kind, said = LOOKS[name]
    z, (dx, dy) = make()
    dem = write_dem(tmp_path / "dem.tif", z, west=WEST + dx, north=NORTH + dy, dtype="float32")
    with rasterio.open(dem) as src:  # the tile of the grid that holds the raster's middle
        left, bottom, right, top = src.bounds
    west, north = np.floor((left + right) / 2000) * 1000, np.ceil((bottom + top) / 2000) * 1000
    grid, covered = read_mosaic([str(dem)], west, north)
    assert covered
    fig = ground_look.figures(grid)
    assert ground_look.look(fig) == kind, fig
    text = ground_look.warning([("513_4652", fig)])
    assert (text is None) == (kind is None) and (said is None or said in text), text


@pytest.mark.parametrize("change, said", [
    (with_buildings_and_canopy, "the DEM looks like a surface model (canopy and buildings), not bare earth: on 2 of 2 "
     "tiles (such as "),
    (lambda z: z * 100, "the DEM's values look like centimetres, not metres: on 2 of 2 tiles (such as "),
], ids=["surface model", "centimetres"])
def test_a_check_warns_once_of_a_dem_that_is_not_bare_earth(area, tmp_path, change, said):
    d, rasters, lines = area
    dems = copies(rasters, tmp_path / "dem", change)
    args = ["check", "--dem", *dems, "--lines", lines, "--out", tmp_path / "o", "--snap", "0.5", "--workers", "2"]
    for _ in range(2):  # the check, then its summary given again with nothing changed
        status, _, err = rillward(*args)
        assert status == 0, err
        warned = [line for line in err.splitlines() if "warning: the DEM" in line]
        assert len(warned) == 1 and warned[0].startswith(f"rillward check: warning: {said}"), err
    assert "nothing changed since the last complete check" in err
