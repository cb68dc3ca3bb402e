"""rillward prepare: a raster and the line features of the tile become the run's two input
files, DEMxyz.txt and RawSDPs.txt, in exactly the formats that the module reads."""

import json
import os
import sys

from . import tile_files
from .tile_files import CELLS, EAST, NORTH, SOUTH, WEST
from .errors import CliError, need

VERTEX_CAPACITY = 249998
POLYLINE_CAPACITY = 50000
TILE_TEXT = "easting 308000 to 309000, northing 4408000 to 4409000"


def progress(message):
    print(f"rillward prepare: {message}", file=sys.stderr, flush=True)


def crs_name(crs):
    epsg = crs.to_epsg()
    if epsg:
        return f"EPSG:{epsg}"
    text = crs.to_string()
    return text if len(text) <= 80 else text[:77] + "..."


def raster_corners(transform, width, height):
    return [transform * (col, row) for col, row in ((0, 0), (width, 0), (0, height), (width, height))]


def read_tile_grid(path):
    """The tile's 1000 x 1000 cell-centre elevations from the raster (NaN where it has no
    data), and the raster's CRS."""
    rasterio, np = need("gis", "rasterio", "numpy")
    from rasterio.enums import Resampling
    from rasterio.transform import from_origin
    from rasterio.warp import reproject
    from rasterio.windows import Window

    try:
        src = rasterio.open(path)
    except (rasterio.errors.RasterioError, OSError) as e:
        raise CliError(f"cannot read the raster {path}: {e}") from None
    with src:
        crs = src.crs
        if crs is not None and crs.is_geographic:
            raise CliError(f"the raster {path} is in a geographic CRS ({crs_name(crs)}), in degrees; the tile "
                           f"needs a projected CRS in metres ({TILE_TEXT})")
        t = src.transform
        xs, ys = zip(*raster_corners(t, src.width, src.height))
        left, right, bottom, top = min(xs), max(xs), min(ys), max(ys)
        if left > WEST or right < EAST or bottom > SOUTH or top < NORTH:
            raise CliError(f"the raster {path} does not cover the tile: it spans easting {left:.2f} to {right:.2f}, "
                           f"northing {bottom:.2f} to {top:.2f}; the tile is {TILE_TEXT}")
        aligned = (t.a == 1 and t.e == -1 and t.b == 0 and t.d == 0
                   and float(WEST - t.c).is_integer() and float(t.f - NORTH).is_integer())
        try:
            if aligned:
                window = Window(int(WEST - t.c), int(t.f - NORTH), CELLS, CELLS)
                grid = src.read(1, window=window, masked=True).astype(np.float64).filled(np.nan)
            else:
                progress(f"resampling {path} bilinearly to the tile's 1 m cells")
                grid = np.full((CELLS, CELLS), np.nan)
                frame = crs if crs is not None else rasterio.crs.CRS.from_epsg(3857)  # any projected frame: no reprojection
                reproject(source=rasterio.band(src, 1), destination=grid, src_transform=t, src_crs=frame,
                          src_nodata=src.nodata, dst_transform=from_origin(WEST, NORTH, 1.0, 1.0), dst_crs=frame,
                          dst_nodata=np.nan, resampling=Resampling.bilinear)
        except (rasterio.errors.RasterioError, OSError) as e:
            raise CliError(f"cannot read the raster {path}: {e}") from None
    grid[~np.isfinite(grid)] = np.nan
    return grid, crs


def network_numbers(values, field, path):
    """The field's values as 32-bit network numbers."""
    np = need("gis", "numpy")
    try:
        numbers = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise CliError(f"the field {field} of {path} holds values that are not numbers") from None
    bad = ~np.isfinite(numbers) | (numbers != np.round(numbers)) | (np.abs(numbers) > 2**31 - 1)
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise CliError(f"the field {field} of {path} must hold whole numbers of at most 2147483647 "
                       f"(feature {k} holds {values[k]!r})")
    return numbers.astype(np.int64)


def read_lines(path, layer, network_field, clip):
    """The polylines of the line features: their vertices, the polyline of each vertex,
    the network of each polyline, notes for the user, and the layer's CRS."""
    pyogrio, shapely, np = need("gis", "pyogrio", "shapely", "numpy")
    from pyogrio.errors import DataLayerError, DataSourceError, FieldError

    try:
        info = pyogrio.read_info(path, layer=layer)
        if network_field is not None and network_field not in list(info["fields"]):
            fields = ", ".join(info["fields"]) or "none"
            raise CliError(f"{path} has no field {network_field} (its fields: {fields})")
        columns = [network_field] if network_field is not None else []
        meta, _, wkb, field_data = pyogrio.raw.read(path, layer=layer, columns=columns, force_2d=True)
    except (DataSourceError, DataLayerError, FieldError, OSError) as e:
        raise CliError(f"cannot read the line features {path}: {e}") from None
    geoms = shapely.from_wkb(wkb)
    count = len(geoms)
    networks = network_numbers(field_data[0], network_field, path) if network_field else np.arange(count)
    kinds = shapely.get_type_id(geoms)
    lines = (kinds == shapely.GeometryType.LINESTRING) | (kinds == shapely.GeometryType.MULTILINESTRING)
    skipped = int(count - lines.sum())
    geoms, networks = geoms[lines], networks[lines]
    if len(geoms) == 0:
        raise CliError(f"{path} holds no line features")
    notes = []
    if skipped:
        notes.append(f"skipped {skipped} features that are not lines")

    coords = shapely.get_coordinates(geoms)
    if not np.isfinite(coords).all():
        raise CliError(f"{path} has vertices whose coordinates are not numbers")
    outside = ~((coords[:, 0] >= WEST) & (coords[:, 0] <= EAST) & (coords[:, 1] >= SOUTH) & (coords[:, 1] <= NORTH))
    if outside.any():
        _, owner = shapely.get_coordinates(geoms, return_index=True)
        cut = np.unique(owner[outside])
        if not clip:
            x, y = coords[np.flatnonzero(outside)[0]]
            raise CliError(f"{int(outside.sum())} vertices of {len(cut)} line features lie outside the tile "
                           f"({TILE_TEXT}), the first at x = {x:.3f} y = {y:.3f}; give --clip to clip the lines "
                           f"to the tile")
        geoms = shapely.clip_by_rect(geoms, WEST, SOUTH, EAST, NORTH)
        dropped = int(shapely.is_empty(geoms[cut]).sum())
        notes.append(f"clipped {len(cut)} line features to the tile ({dropped} of them lay wholly outside)")

    parts, owner = shapely.get_parts(geoms, return_index=True)
    kinds = shapely.get_type_id(parts)
    keep = (kinds == shapely.GeometryType.LINESTRING) & ~shapely.is_empty(parts)
    parts, owner = parts[keep], owner[keep]
    xy, part = shapely.get_coordinates(parts, return_index=True)
    # A repeated vertex would have an along-line distance of 0 and start a polyline of its own.
    repeated = np.zeros(len(xy), bool)
    repeated[1:] = (part[1:] == part[:-1]) & np.all(xy[1:] == xy[:-1], axis=1)
    if repeated.any():
        notes.append(f"dropped {int(repeated.sum())} repeated vertices")
        xy, part = xy[~repeated], part[~repeated]
    return xy, part, networks[owner], notes, meta["crs"]


def along_line_distances(xy, part):
    """Cumulative distance along each polyline, 0 at its first vertex."""
    np = need("gis", "numpy")
    step = np.zeros(len(xy))
    step[1:] = np.hypot(xy[1:, 0] - xy[:-1, 0], xy[1:, 1] - xy[:-1, 1])
    first = np.ones(len(xy), bool)
    first[1:] = part[1:] != part[:-1]
    step[first] = 0.0
    total = np.cumsum(step)
    starts = np.flatnonzero(first)
    return total - np.repeat(total[starts], np.diff(np.append(starts, len(xy))))


def sdp_bytes(xy, part, networks):
    distance = along_line_distances(xy, part)
    network = networks[part]
    rows = zip(xy[:, 0].tolist(), xy[:, 1].tolist(), network.tolist(), distance.tolist())
    text = "".join(f"{x!r}\t{y!r}\t0\t{i}\t{n}\t0\t{d!r}\t1\n" for i, (x, y, n, d) in enumerate(rows))
    return (tile_files.SDP_HEADER + text).encode()


def write_atomically(folder, files):
    """Writes every (name, bytes) to a temporary name, then renames them all: a failure
    leaves no half-written file behind."""
    os.makedirs(folder, exist_ok=True)
    temporary = []
    try:
        for name, data in files:
            tmp = os.path.join(folder, f".{name}.part{os.getpid()}")
            temporary.append(tmp)
            with open(tmp, "wb") as f:
                f.write(data)
        for (name, _), tmp in zip(files, temporary):
            os.replace(tmp, os.path.join(folder, name))
    except OSError as e:
        for tmp in temporary:
            if os.path.exists(tmp):
                os.remove(tmp)
        raise CliError(f"cannot write into {folder}: {e}") from None


def prepare(dem, lines, out, network_field=None, layer=None, clip=False):
    np = need("gis", "numpy")
    rasterio = need("gis", "rasterio")
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"--out {out} is a file, not a folder")
    grid, raster_crs = read_tile_grid(dem)
    xy, part, networks, notes, vector_crs = read_lines(lines, layer, network_field, clip)
    if vector_crs is not None:
        vcrs = rasterio.crs.CRS.from_user_input(vector_crs)
        if vcrs.is_geographic:
            raise CliError(f"the line features {lines} are in a geographic CRS ({crs_name(vcrs)}), in degrees; "
                           f"the tile needs a projected CRS in metres")
        if raster_crs is not None and vcrs != raster_crs:
            raise CliError(f"the raster {dem} is in {crs_name(raster_crs)} and the line features {lines} in "
                           f"{crs_name(vcrs)}: reproject one of them into the other's CRS")
    vertices = len(xy)
    polylines = int(np.count_nonzero(np.diff(part, prepend=-1)))
    if vertices > VERTEX_CAPACITY or polylines > POLYLINE_CAPACITY:
        raise CliError(f"{lines} gives {vertices} vertices in {polylines} polylines; a run takes at most "
                       f"{VERTEX_CAPACITY} vertices and {POLYLINE_CAPACITY} polylines")
    for note in notes:
        progress(note)
    nodata = int(np.isnan(grid).sum())
    if nodata:
        progress(f"{nodata} cells of the tile have no data and are written as nan")

    progress(f"writing {os.path.join(out, 'DEMxyz.txt')} (1,000,001 lines)")
    dem_data = tile_files.dem_bytes(grid)
    sdp_data = sdp_bytes(xy, part, networks)
    crs = raster_crs.to_wkt() if raster_crs is not None else vector_crs
    tile = {"crs": crs, "dem": os.path.abspath(dem), "lines": os.path.abspath(lines), "network_field": network_field,
            "vertices": vertices, "polylines": polylines}
    write_atomically(out, [("DEMxyz.txt", dem_data), ("RawSDPs.txt", sdp_data),
                           ("tile.json", (json.dumps(tile, indent=1) + "\n").encode())])
    progress(f"wrote {vertices} vertices in {polylines} polylines to {os.path.join(out, 'RawSDPs.txt')}")
    return 0

