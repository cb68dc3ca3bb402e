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

from rillward_cli.samples import area_data, ground_looks  # noqa: E402
from rillward_cli.tile import ground_look  # noqa: E402
from rillward_cli.tile.raster_window import read_window  # noqa: E402

WEST, NORTH = 513000.0, 4652000.0
FT, US_FT = 0.3048, 1200 / 3937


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


# Each raster of samples/ground_looks -> how it looks (ground_look.look: None for bare earth), and a
# text of its warning.
LOOKS = {
    "valleys": (None, None),
    "depressions moved off the grid": (None, None),
    "plain moved and clipped": (None, None),
    "demo area": (None, None),
    "steep bare ground": (None, None),
    "real LiDAR DEM": (None, None),
    "surface model": ("surface", "the DEM looks like a surface model (canopy and buildings), not bare earth: on the "
                      "tile 513_4652 29 % of the cells lie at a step of over 2 m (bare earth: under 1 %); lines over "
                      "roofs and trees climb where the water does not: give a bare-earth DTM (the ground-classified "
                      "DEM of the LiDAR delivery)"),
    "centimetres": ("centimetres", "the DEM's values look like centimetres, not metres: on the tile 513_4652 they lie "
                    "around 19,856 and span 437 across the tile, a hundred times any plausible ground, so every climb "
                    "is a hundred times too steep; give the raster its scale (gdal_edit.py -scale 0.01 DEM.tif) or "
                    "--z-unit if it is in feet"),
    "real DEM in centimetres": ("centimetres", "they lie around 39,594 and span 2,94"),
    # Low ground in centimetres: its values could be metres, its roughness cannot.
    "low ground in centimetres": ("surface", "; its median second difference, 8.25 m, is that of centimetres as "
                                  "well: if its values are centimetres, give the raster its scale (gdal_edit.py "
                                  "-scale 0.01 DEM.tif)"),
}


@pytest.mark.parametrize("name", LOOKS)
def test_a_dem_that_is_not_bare_earth_is_warned_of(tmp_path, name):
    kind, said = LOOKS[name]
    made = ground_looks.RASTERS[name]()
    if made is None:
        pytest.skip("the real DEM is fetched by tests/test_real_dem.py")
    fig = ground_look.figures(ground_looks.tile_grid(*made, str(tmp_path)))
    assert ground_look.look(fig) == kind, fig
    text = ground_look.warning([("513_4652", fig)])
    assert (text is None) == (kind is None) and (said is None or said in text), text


@pytest.mark.parametrize("change, said", [
    (ground_looks.with_buildings_and_canopy, "the DEM looks like a surface model (canopy and buildings), not bare earth: on 2 of 2 "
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
