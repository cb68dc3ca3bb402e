"""rillward prepare: a raster and line features become the input set of one run on one 1 km tile
of the data's CRS: DEMxyz.txt and RawSDPs.txt in the module's frame, tile.json (the tile, the
shift, the CRS, the options, the files' hashes), network.npz (what every polyline of the run is:
source feature, part, real coordinates) and features.gpkg (the source features as read)."""

import os
import sys

import numpy as np

from .. import background, fs_paths
from ..analysis.network_checks import MIN_LINK, OVERSHOOT, given_checks
from ..errors import CliError, need
from ..tile import ground_look, input_files, input_set
from ..tile.frame import shift_of, tile_text
from ..tile.line_features import network_numbers, read_features
from ..tile.preparation import choose_square, prepare_network, reconcile_crs, say_filled, source_lines
from ..tile.raster_window import fill_holes, raster_crs, read_window


def progress(message):
    print(f"rillward prepare: {message}", file=sys.stderr, flush=True)


def warn(message):
    print(f"rillward prepare: warning: {message}", file=sys.stderr, flush=True)


def inputs_and_outputs(out, dem, lines_path):
    """prepare's outputs never replace its inputs."""
    fs_paths.never_over_inputs([("the raster", dem), ("the line features", lines_path)],
                               [os.path.join(out, name) for name in input_files.SET_FILES])


def prepare(dem, lines_path, out, network_field=None, layer=None, clip=False, tile=None, snap=None,
            split=True, fill_nodata=False, band=None, nodata=None, min_link=None, min_vertex_gap=None,
            overshoot=None, z_unit=None):
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"--out {out} is a file, not a folder")
    inputs_and_outputs(out, dem, lines_path)
    min_link, overshoot = min_link or MIN_LINK, overshoot or OVERSHOOT
    need("gis", "rasterio", "pyogrio", "shapely", "numpy")
    features = read_features(lines_path, layer, network_field)
    crs = reconcile_crs(raster_crs(dem, band), features.crs, dem, lines_path, warn)
    networks = network_numbers(features, network_field)

    lines = source_lines(features, lines_path, progress, warn)

    west, north = choose_square(lines, tile, clip)
    x, y = lines.xy[:, 0], lines.xy[:, 1]
    outside = ~((x >= west) & (x <= west + 1000) & (y >= north - 1000) & (y <= north))
    if outside.any() and not clip:
        k = int(np.flatnonzero(outside)[0])
        raise CliError(f"{int(outside.sum())} vertices lie outside the tile ({tile_text(west, north)}), the first at "
                       f"x = {x[k]:.3f} y = {y[k]:.3f} (feature {int(features.fids[lines.feature[lines.piece[k]]])}); "
                       f"give --clip to cut the lines at the tile's edges")
    grid, _, resampled, notes = read_window(dem, west, north, band, nodata, z_unit)
    for note in notes:
        progress(note)
    looks = ground_look.warning([(None, ground_look.figures(grid))])
    if looks:
        warn(looks)
    if resampled:
        progress(f"resampled {dem} bilinearly to the tile's 1 m cells")
    covered = None
    if fill_nodata:
        covered = np.isfinite(grid)  # the data's own edge, which filling hides
        grid, filled = fill_holes(grid)
        say_filled(filled, progress, warn)
    with input_set.fresh_folder(out) as fresh, input_set.refused_when_full(out):
        dem_written = background.start(
            lambda: input_files.write_file(os.path.join(fresh, "DEMxyz.txt"), input_files.dem_bytes(grid)),
            "writing DEMxyz.txt")
        # The features as read go to features.gpkg beside the network's preparation.
        features_written = background.start(
            lambda: input_files.features_writer(features)(os.path.join(fresh, input_files.FEATURES)),
            f"writing {input_files.FEATURES}")
        lines = prepare_network(lines, features, west, north, snap, split, outside.any(), lines_path, progress, warn)
        lines.checks = given_checks(lines.links, features.geometries, features.fids, (west, north), min_link,
                                    min_vertex_gap, overshoot, lines.joins)
        input_files.write_inputs(fresh, lines, features, networks, grid, dem_written, features_written, {
            "tile": [west, north], "shift": list(shift_of(west, north)),
            "crs": crs.to_wkt() if crs is not None else None,
            "dem": fs_paths.absolute(dem), "lines": fs_paths.absolute(lines_path), "layer": features.layer,
            "options": {"network_field": network_field, "clip": bool(clip), "snap": snap, "split": bool(split),
                        "fill_nodata": bool(fill_nodata), "band": band, "nodata": nodata, "min_link": min_link,
                        "min_vertex_gap": min_vertex_gap, "overshoot": overshoot,
                        **({"z_unit": z_unit} if z_unit is not None else {})}}, progress, warn,
            covered)
    progress(f"wrote {len(lines.xy)} vertices in {lines.count} polylines of the tile {tile_text(west, north)} to {out}")
    return 0

