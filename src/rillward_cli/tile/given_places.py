"""The places where the user knows what water does: --outlets FILE (points: water leaves the
network there, a river mouth, a pump station) and --sinks FILE (points or polygons: closed basins
that hold their water, karst sinks, playas). Any GDAL vector source, its first layer with
geometry; in another CRS it is transformed into the lines' CRS (refused where it cannot be). A
line end within REACH metres of a point, or inside a polygon (or within REACH of it), is one of
those places: the verdict takes an outlet there as the data's edge, a sink as a closed basin
that holds its water (whatever the fill-and-spill rule says)."""

import warnings

import numpy as np

from ..errors import CliError, library_message, need

REACH = 5.0  # metres: a line end this near a given point (or polygon) is that place
NONE, OUTLET, SINK = 0, 1, 2  # per end: what the user says of it


def read_places(path, option, polygons, lines_crs):
    """The geometries of PATH (--outlets or --sinks, OPTION) in the lines' CRS (LINES_CRS, WKT or
    None): points, and polygons where POLYGONS. Refuses a file GDAL cannot read, other geometries,
    and a CRS that cannot be transformed into the lines'."""
    pyogrio = need("gis", "pyogrio")
    import shapely

    what = "points or polygons" if polygons else "points"
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            meta, _, wkb, _ = pyogrio.raw.read(path, read_geometry=True, columns=[])
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read {option} {path}: {library_message(e)}") from None
    geoms = shapely.from_wkb(np.asarray(wkb if wkb is not None else [], dtype=object), on_invalid="ignore")
    geoms = geoms[~shapely.is_missing(geoms) & ~shapely.is_empty(geoms)] if len(geoms) else geoms
    kinds = shapely.get_type_id(geoms)
    allowed = [shapely.GeometryType.POINT, shapely.GeometryType.MULTIPOINT]
    if polygons:
        allowed += [shapely.GeometryType.POLYGON, shapely.GeometryType.MULTIPOLYGON]
    wrong = ~np.isin(kinds, allowed)
    if not len(geoms) or wrong.any():
        found = shapely.GeometryType(int(kinds[wrong][0])).name.lower() if wrong.any() else "no geometry"
        raise CliError(f"{option} {path} holds {found}: give {what}")
    geoms = transformed(geoms, meta.get("crs"), lines_crs, option, path)
    return shapely.make_valid(geoms) if polygons else geoms


def transformed(geoms, crs, lines_crs, option, path):
    """GEOMS from CRS into LINES_CRS (either None: as they are)."""
    if not crs or not lines_crs:
        return geoms
    import shapely
    from rasterio.crs import CRS
    from rasterio.warp import transform

    from .raster_window import horizontal

    try:
        source, target = horizontal(CRS.from_user_input(crs)), horizontal(CRS.from_user_input(lines_crs))
        if source == target:
            return geoms

        def move(xy):
            xs, ys = transform(source, target, xy[:, 0].tolist(), xy[:, 1].tolist())
            return np.column_stack([xs, ys])
        out = shapely.transform(geoms, move)
    except Exception as e:  # PROJ's and rasterio's errors
        raise CliError(f"{option} {path} is in {crs}, which cannot be transformed into the lines' CRS: "
                       f"{library_message(e)}; reproject it into theirs") from None
    if not np.isfinite(shapely.get_coordinates(out)).all():
        raise CliError(f"{option} {path} is in {crs}, which cannot be transformed into the lines' CRS here: "
                       f"reproject it into theirs")
    return out


def near_box(geoms, box, reach=REACH):
    """The geometries that reach into BOX (west, south, east, north) grown by REACH."""
    import shapely

    if geoms is None or not len(geoms):
        return geoms
    w, s, e, n = box
    return geoms[shapely.intersects(geoms, shapely.box(w - reach, s - reach, e + reach, n + reach))]


def end_places(end_xy, outlets, sinks, reach=REACH):
    """Per end: OUTLET, SINK or NONE (an end near both is an outlet)."""
    import shapely

    flags = np.full(len(end_xy), NONE, np.int8)
    points = shapely.points(end_xy) if len(end_xy) else np.zeros(0, object)
    for geoms, flag in ((sinks, SINK), (outlets, OUTLET)):
        if geoms is None or not len(geoms) or not len(points):
            continue
        at, _ = shapely.STRtree(geoms).query(points, predicate="dwithin", distance=reach)
        flags[at] = flag
    return flags
