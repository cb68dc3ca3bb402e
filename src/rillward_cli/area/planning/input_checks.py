"""What the area's inputs are checked for before the plan: the line layer (it exists, holds
lines, carries the network field, fits the features layer's columns), one CRS for rasters and
lines, and at most how many tiles the lines reach (the local cluster's size)."""

import numpy as np

from ...errors import CliError, library_message, need
from ...tile.line_features import choose_layer, holds_lines, line_layers
from ...tile.preparation import reconcile_crs
from ...tile.raster_window import crs_name, horizontal

# The features layer carries every field of the source beside fid, geometry, source_fid,
# against_flow, pieces, mixed, role and message; SQLite holds at most 2,000 columns a table.
SQLITE_COLUMNS = 2000
OWN_COLUMNS = 8


def area_crs(rasters, lines_crs, lines_path, say):
    known = [r for r in rasters if r.crs is not None]
    for r in known[1:]:
        if horizontal(r.crs) != horizontal(known[0].crs):  # a compound CRS by its horizontal part
            raise CliError(f"the rasters {known[0].path} and {r.path} are in different CRSs ({crs_name(known[0].crs)}, "
                           f"{crs_name(r.crs)}): reproject one into the other's")
    return reconcile_crs(known[0].crs if known else None, lines_crs, known[0].path if known else rasters[0].path,
                         lines_path, lambda text: say(f"warning: {text}"))


def read_lines_info(lines_path, layer, network_field):
    pyogrio = need("gis", "pyogrio")
    import warnings

    layer = choose_layer(lines_path, layer)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            info = pyogrio.read_info(lines_path, layer=layer)
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read the line features {lines_path}: {library_message(e)}") from None
    if network_field is not None and network_field not in list(info["fields"]):
        raise CliError(f"{lines_path} has no field {network_field} (its fields: {', '.join(info['fields']) or 'none'})")
    carried = len(info["fields"])
    if carried > SQLITE_COLUMNS - OWN_COLUMNS:
        raise CliError(f"the layer {layer} of {lines_path} has {carried} fields: with the {OWN_COLUMNS} columns of "
                       f"its own, the features layer of network.gpkg would pass SQLite's limit of {SQLITE_COLUMNS} "
                       f"columns a table; give a copy with at most {SQLITE_COLUMNS - OWN_COLUMNS} fields (ogr2ogr "
                       f"-select NAME,...)")
    # A layer of any geometry (GEOMETRY, a collection) is judged by what its tiles find.
    kind = info["geometry_type"] or "Unknown"
    if "Unknown" not in kind and kind != "GeometryCollection" and not holds_lines(lines_path, layer, kind):
        others = [n for n in line_layers(lines_path) if n != layer]
        raise CliError(f"the layer {layer} of {lines_path} holds no lines (its geometry type is {kind}): give " +
                       (f"its line layer with --layer {others[0]}" if others else "the file of the lines"))
    return layer, info["crs"]


def most_tiles(bounds):
    """At most how many tiles hold lines: the squares of the 1 km grid under the features'
    bounding boxes (both squares where a box ends on an edge), counted exactly up to a few million."""
    from ...tile.frame import SIZE

    b = bounds[np.isfinite(bounds).all(axis=1)]
    if not len(b):
        return 1
    c0, r0 = np.ceil(b[:, 0] / SIZE) - 1, np.ceil(b[:, 1] / SIZE) - 1
    c1, r1 = np.floor(b[:, 2] / SIZE), np.floor(b[:, 3] / SIZE)
    width, height = c1 - c0 + 1, r1 - r0 + 1
    sizes = (width * height).astype(np.int64)
    if sizes.sum() > 4_000_000:
        return int((c1.max() - c0.min() + 1) * (r1.max() - r0.min() + 1))
    owner = np.repeat(np.arange(len(b)), sizes)
    k = np.arange(len(owner)) - np.repeat(np.cumsum(sizes) - sizes, sizes)
    cols = c0[owner] + k % width[owner]
    rows = r0[owner] + k // width[owner]
    return len(np.unique(cols * 1e7 + rows))
