"""The tile's window of a raster: 1000 x 1000 cell-centre elevations of 1 m from any raster GDAL
reads, resampled bilinearly when its cells are not the tile's grid; NaN where it has no data.
The rules of reading one are here, for prepare and for the area check's tiles alike: which band,
which cells have no data, GDAL's scale and offset."""

import math
import re

import numpy as np

from ..errors import CliError, library_message, need
from .frame import CELLS, SIZE, tile_text


def crs_name(crs):
    epsg = crs.to_epsg()
    if epsg:
        return f"EPSG:{epsg}"
    text = crs.to_string()
    return text if len(text) <= 80 else text[:77] + "..."


COMPOUND = re.compile(r"\s*(COMPD_CS|COMPOUNDCRS)\[")
LOCAL = re.compile(r"\s*(LOCAL_CS|ENGCRS|ENGINEERINGCRS)\[")
METRE_UNIT = re.compile(r"(?:LENGTH)?UNIT\[\"(metre|meter|m)\",\s*1(?:\.0*)?[,\]]", re.IGNORECASE)


def components(wkt):
    """The CRSs a compound CRS's WKT holds, in order (horizontal first), as WKT texts."""
    parts, depth, start, quoted = [], 0, None, False
    for k, ch in enumerate(wkt):
        if ch == '"':
            quoted = not quoted
        elif quoted:
            continue
        elif ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
            if depth == 1 and start is not None:
                parts.append(wkt[start:k + 1])
                start = None
        elif ch == "," and depth == 1:
            start = k + 1
    kinds = ("PROJCS", "GEOGCS", "GEOCCS", "VERT_CS", "LOCAL_CS", "PROJCRS", "GEOGCRS", "BASEGEOGCRS", "GEODCRS",
             "VERTCRS", "ENGCRS", "BOUNDCRS")
    return [p.strip() for p in parts if p.strip().startswith(kinds)]


def horizontal(crs):
    """The horizontal part of a compound CRS (horizontal + vertical, EPSG:26918+5703); else CRS."""
    if crs is None:
        return None
    wkt = crs.to_wkt()
    if not COMPOUND.match(wkt):
        return crs
    from rasterio.crs import CRS

    parts = components(wkt)
    return CRS.from_wkt(parts[0]) if parts else crs


def metre_check(crs, what):
    """Refuses a CRS whose unit is not the metre: the tile is 1000 m and a cell 1 m. A local
    (engineering) CRS in metres is taken, and said (a warning text); else None."""
    crs = horizontal(crs)
    if crs is None:
        return None
    wkt = crs.to_wkt()
    if LOCAL.match(wkt):
        if METRE_UNIT.search(wkt):
            return (f"{what} is in a local CRS ({crs_name(crs)}) in metres: taken as it is; its lines and rasters "
                    f"must share that CRS, and the tiles are its 1 km squares")
        unit = re.search(r"UNIT\[\"([^\"]*)\"", wkt)
        raise CliError(f"{what} is in a local CRS ({crs_name(crs)}) whose unit is the "
                       f"{unit[1] if unit else 'unknown'}, not the metre; the tile is 1000 m and a cell 1 m: give "
                       f"it in metres")
    if crs.is_geographic:
        raise CliError(f"{what} is in a geographic CRS ({crs_name(crs)}), in degrees; the tile needs a projected "
                       f"CRS in metres: reproject it (for example gdalwarp -t_srs / ogr2ogr -t_srs EPSG:326xx)")
    try:
        unit, factor = crs.linear_units_factor
    except Exception:  # a CRS without a linear unit GDAL can name
        unit, factor = crs.linear_units, None
    if factor != 1.0:
        raise CliError(f"{what} is in {crs_name(crs)}, whose unit is the {unit}, not the metre; the tile is 1000 m "
                       f"and a cell 1 m: reproject it into a CRS in metres")
    return None


ELEVATION_WORDS = ("elev", "height", "dem", "dtm", "dsm", "altitude")
# Values that mark cells without data in rasters that do not say so; no ground lies there.
SENTINELS = (-9999.0, -32768.0)
MARGIN = 2  # source cells read around the tile for bilinear resampling


class open_raster:
    """with open_raster(path) as src: the rasterio dataset, or a refusal naming the file."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        from .. import fs_paths

        rasterio = need("gis", "rasterio")
        self.name = fs_paths.for_gdal(self.path)
        try:
            self.src = rasterio.open(self.name.__enter__())
        except (rasterio.errors.RasterioError, OSError) as e:
            self.name.__exit__(None, None, None)
            raise CliError(f"cannot read the raster {self.path}: {library_message(e)}") from None
        return self.src

    def __exit__(self, *exc):
        self.src.close()
        self.name.__exit__(*exc)
        return False


def raster_crs(path, band=None):
    """The raster's CRS, once its band of elevations is known to be there (see elevation_band)."""
    with open_raster(path) as src:
        elevation_band(src, path, band)
        return src.crs


def elevation_band(src, path, band):
    """The band of the elevations: BAND when given, else band 1, which in a raster of several bands
    must plainly be the elevation (the others alpha bands, or only its description names one).
    Returns (band, why that band, in a raster of several, else None)."""
    return choose_band(src, path, band)


# Every spelling of feet a band's unit or a CRS takes (ft, feet, foot, Foot_US, foot_us,
# US_survey_foot, US survey foot, us-ft, ftUS, international foot, ...), by its words.
FEET_WORDS = {"ft", "feet", "foot", "ftus", "usft", "foots"}
US_WORDS = {"us", "usft", "ftus", "survey"}
# --z-unit: metres per unit of the DEM's values.
Z_UNITS = {"m": 1.0, "ft": 0.3048, "us-ft": 1200 / 3937}
Z_UNIT_NAMES = {"m": "metres", "ft": "feet", "us-ft": "US survey feet"}


def unit_words(unit):
    return [w.lower() for w in re.findall(r"[A-Z]?[a-z]+|[A-Z]+(?![a-z])", unit or "")]


def in_feet(unit):
    return any(w in FEET_WORDS for w in unit_words(unit))


def feet_kind(unit):
    """us-ft for a US survey foot's spelling, ft for any other foot's."""
    return "us-ft" if any(w in US_WORDS for w in unit_words(unit)) else "ft"


VERTICAL_UNIT = re.compile(r"VERT(?:CRS|_CS)\[.*?UNIT\[\"([^\"]+)\"", re.DOTALL)


def said_unit(src, band):
    """The vertical unit the raster says (its band's unit, else the vertical part of its CRS) when it
    is a foot: (ft or us-ft, what says it); else (None, None)."""
    unit = (src.units[band - 1] if src.units and len(src.units) >= band else "") or ""
    if in_feet(unit):
        return feet_kind(unit), f"its band {band} has the unit {unit}"
    if src.crs is not None:
        found = VERTICAL_UNIT.search(src.crs.to_wkt())
        if found and in_feet(found[1]):
            return feet_kind(found[1]), f"its CRS's vertical unit is the {found[1]}"
    return None, None


def elevation_unit(src, path, band, z_unit=None):
    """Metres per unit of the elevations (--z-unit when given, else what the raster says; metres
    when it says nothing), and what to tell the user of it (None: metres, nothing to say). Under
    1 m cells, elevations in feet would make every climb 3.28 times too steep: they are converted
    when read."""
    said, why = said_unit(src, band)
    if z_unit is not None:
        factor = Z_UNITS[z_unit]
        if said is not None and said != z_unit:
            return factor, (f"--z-unit {z_unit}: took the elevations of {path} as {Z_UNIT_NAMES[z_unit]}, though "
                            f"{why}" + (f"; converted to metres (x {factor:.9g})" if factor != 1.0 else ""))
        if factor == 1.0:
            return factor, None
        return factor, (f"the raster {path} holds elevations in {Z_UNIT_NAMES[z_unit]} (as --z-unit says): "
                        f"converted to metres when read (x {factor:.9g})")
    if said is None:
        return 1.0, None
    factor = Z_UNITS[said]
    return factor, (f"the raster {path} holds elevations in {Z_UNIT_NAMES[said]} ({why}): converted to metres when "
                    f"read (x {factor:.9g}); give --z-unit m if they are metres")


def choose_band(src, path, band):
    from rasterio.enums import ColorInterp

    count = src.count
    if band is not None:
        if band > count:
            raise CliError(f"the raster {path} has {count} band{'s' if count > 1 else ''}; --band {band} is not one "
                           f"of them")
        return band, "as --band says" if count > 1 else None
    if count == 1:
        return 1, None
    described = [names_elevation(d) for d in src.descriptions]
    alpha = [c == ColorInterp.alpha for c in src.colorinterp]
    if all(alpha[1:]):
        return 1, "the others are alpha bands"
    if described[0] and not any(described[1:]):
        return 1, f"described as \"{src.descriptions[0]}\""
    listing = "; ".join(f"{k + 1}: {src.descriptions[k] or 'no description'} ({src.dtypes[k]}, "
                        f"{src.colorinterp[k].name})" for k in range(count))
    raise CliError(f"the raster {path} has {count} bands ({listing}) and band 1 is not plainly the elevation: give "
                   f"--band N for the band of the elevations")


def names_elevation(text):
    words = re.findall(r"[a-z]+", (text or "").lower())
    return any(w == "z" or w.startswith(ELEVATION_WORDS) for w in words)


def suspicious(values, dtype):
    """Values that mark missing data rather than ground: the usual sentinels and the type's extremes
    (an unsigned type's 0 is sea level and stays)."""
    bad = np.isin(values, SENTINELS)
    kind = np.dtype(dtype)
    if kind.kind == "f":
        bad |= np.abs(values) >= 1e38
    elif kind.kind == "i":
        bad |= (values == np.iinfo(kind).min) | (values == np.iinfo(kind).max)
    elif kind.kind == "u":
        bad |= values == np.iinfo(kind).max
    return bad


def band_values(src, path, band, nodata, window, factor=1.0):
    """The band's elevations in WINDOW as doubles in metres (GDAL's scale and offset applied, then
    FACTOR, metres per unit), NaN where the raster has no data (its nodata tag or mask, and cells of
    --nodata). Refuses cells whose value marks missing data when neither says so."""
    raw = src.read(band, window=window, masked=True)
    data, missing = raw.data, np.ma.getmaskarray(raw).copy()
    if nodata is not None:
        missing |= np.isnan(data) if np.isnan(nodata) else data == nodata
    odd = suspicious(data, data.dtype) & ~missing
    if odd.any():
        values, counts = np.unique(data[odd], return_counts=True)
        v = values[np.argmax(counts)].item()
        tag = src.nodatavals[band - 1]
        said = (f"whose nodata value is {tag:g}" if tag is not None else "which does not say its nodata value")
        said += f" (and --nodata {nodata:g})" if nodata is not None else ""
        raise CliError(f"the raster {path}, {said}, holds {int(odd.sum())} cells of {v:g} in band {band}, a value that "
                       f"marks cells without data, not an elevation: give --nodata {v:g} if those cells have no data")
    z = data.astype(np.float64)
    scale, offset = src.scales[band - 1], src.offsets[band - 1]
    if scale != 1.0 or offset != 0.0:
        z = z * scale + offset
    if factor != 1.0:
        z *= factor
    z[missing | ~np.isfinite(z)] = np.nan
    return z


def tile_part(src, path, band, nodata, west, north, factor=1.0, cells=CELLS):
    """The tile's 1 m grid of cell-centre elevations from one raster (NaN where it has none), and
    whether it was resampled; CELLS: the grid's cells per side from WEST, NORTH (a tile and its
    margin)."""
    rasterio = need("gis", "rasterio")
    from rasterio.enums import Resampling
    from rasterio.transform import from_origin
    from rasterio.warp import reproject
    from rasterio.windows import Window, from_bounds

    t = src.transform
    aligned = (t.a == 1 and t.e == -1 and t.b == 0 and t.d == 0
               and float(west - t.c).is_integer() and float(t.f - north).is_integer())
    if aligned:
        # The tile's own grid: its window read as it is (the part the raster covers).
        c0, r0 = int(west - t.c), int(t.f - north)
        a0, b0, a1, b1 = max(0, c0), max(0, r0), min(src.width, c0 + cells), min(src.height, r0 + cells)
        grid = np.full((cells, cells), np.nan)
        if a1 > a0 and b1 > b0:
            grid[b0 - r0:b1 - r0, a0 - c0:a1 - c0] = band_values(src, path, band, nodata,
                                                                 Window(a0, b0, a1 - a0, b1 - b0), factor)
        return grid, False
    whole = Window(0, 0, src.width, src.height)
    if t.b == 0 and t.d == 0:
        w = from_bounds(west, north - cells, west + cells, north, t)
        c0, r0 = math.floor(w.col_off) - MARGIN, math.floor(w.row_off) - MARGIN
        c1, r1 = math.ceil(w.col_off + w.width) + MARGIN, math.ceil(w.row_off + w.height) + MARGIN
        try:
            window = Window(c0, r0, c1 - c0, r1 - r0).intersection(whole)
        except rasterio.errors.WindowError:  # no cell of the raster lies near the tile
            return np.full((cells, cells), np.nan), True
    else:
        window = whole  # a rotated grid: read whole
    z = band_values(src, path, band, nodata, window, factor)
    grid = np.full((cells, cells), np.nan)
    frame = src.crs if src.crs is not None else rasterio.crs.CRS.from_epsg(3857)  # any projected frame: no reprojection
    reproject(source=z, destination=grid, src_transform=src.window_transform(window), src_crs=frame,
              src_nodata=np.nan, dst_transform=from_origin(west, north, 1.0, 1.0), dst_crs=frame, dst_nodata=np.nan,
              resampling=Resampling.bilinear)
    return grid, True


def read_window(path, west, north, band=None, nodata=None, z_unit=None):
    """The tile's grid (row 0 the northernmost, in metres), the raster's CRS, whether it was
    resampled, and what to tell the user about how it was read."""
    rasterio = need("gis", "rasterio")
    with open_raster(path) as src:
        crs = src.crs
        metre_check(crs, f"the raster {path}")
        band, used = elevation_band(src, path, band)
        factor, unit_note = elevation_unit(src, path, band, z_unit)
        t = src.transform
        corners = [t * (c, r) for c, r in ((0, 0), (src.width, 0), (0, src.height), (src.width, src.height))]
        xs, ys = zip(*corners)
        left, right, bottom, top = min(xs), max(xs), min(ys), max(ys)
        if left > west or right < west + SIZE or bottom > north - SIZE or top < north:
            raise CliError(f"the raster {path} does not cover the tile: it spans easting {left:.2f} to {right:.2f}, "
                           f"northing {bottom:.2f} to {top:.2f}; the tile is {tile_text(west, north)}")
        try:
            grid, resampled = tile_part(src, path, band, nodata, west, north, factor)
        except (rasterio.errors.RasterioError, OSError) as e:
            raise CliError(f"cannot read the raster {path}: {library_message(e)}; is the file complete?") from None
        notes = [f"elevations from band {band} of the {src.count} bands of {path} ({used})"] if used else []
        scale, offset = src.scales[band - 1], src.offsets[band - 1]
        if scale != 1.0 or offset != 0.0:
            notes.append(f"applied the raster's scale {scale:g} and offset {offset:g} to its values")
        notes += [unit_note] if unit_note else []
    return grid, crs, resampled, notes


def read_mosaic(paths, west, north, band=None, nodata=None, z_unit=None, margin=0):
    """The tile's 1 m grid in metres from every raster that covers part of it (the first one wins
    where they overlap); NaN where none has data; with MARGIN cells more on each side, from the rasters
    that cover those. Returns (grid, whether any raster covers the tile itself)."""
    rasterio = need("gis", "rasterio")
    cells = CELLS + 2 * margin
    grid = np.full((cells, cells), np.nan)
    covered, first = False, True
    x0, y1, x1, y0 = west - margin, north + margin, west + SIZE + margin, north - SIZE - margin
    for path in paths:
        with open_raster(path) as src:
            left, bottom, right, top = src.bounds
            if left >= x1 or right <= x0 or bottom >= y1 or top <= y0:
                continue
            own = not (left >= west + SIZE or right <= west or bottom >= north or top <= north - SIZE)
            covered |= own
            try:
                chosen = elevation_band(src, path, band)[0]
                part, _ = tile_part(src, path, chosen, nodata, x0, y1,
                                    elevation_unit(src, path, chosen, z_unit)[0], cells)
            except (CliError, rasterio.errors.RasterioError, OSError) as e:
                if not own:  # a raster of the margin only: water leaves there as where the data end
                    continue
                if isinstance(e, CliError):
                    raise
                raise CliError(f"cannot read the raster {path}: {library_message(e)}") from None
        grid = part if first else np.where(np.isnan(grid), part, grid)
        first = False
    return grid, covered


def fill_holes(grid):
    """Fills cells without data from the cells around them; returns (grid, cells filled)."""
    need("gis", "rasterio")
    from rasterio.fill import fillnodata

    holes = np.isnan(grid)
    if not holes.any() or holes.all():
        return grid, 0
    # Cells out of reach keep their NaN.
    filled = fillnodata(grid.copy(), mask=(~holes).astype(np.uint8), max_search_distance=1000.0)
    return filled, int(holes.sum() - np.isnan(filled).sum())
