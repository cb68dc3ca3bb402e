"""rillward prepare: a raster and line features become the input set of one run on one 1 km tile
of the data's CRS: DEMxyz.txt and RawSDPs.txt in the module's frame, tile.json (the tile, the
shift, the CRS, the options, the files' hashes), network.npz (what every polyline of the run is:
source feature, part, real coordinates) and features.gpkg (the source features as read)."""

import contextlib
import hashlib
import json
import os
import sys

import numpy as np

from . import background, fs_paths, input_set, tile_files
from .errors import CliError, need
from .line_features import line_layers, network_numbers, read_features
from .network_prep import (crowded_ends, describe_crowded, duplicates, from_geometries, snap_ends,
                           split_at_junctions, without_repeats)
from .raster_window import crs_name, fill_holes, metre_check, raster_crs, read_window
from .tile_cuts import cut_to_square, place_cuts
from .tile_frame import (CELLS, TILE_RECORD, covering_square, module_cells, parse_tile, shift_of, squares_of,
                         tile_text, to_module)

SET_FILES = ["DEMxyz.txt", "RawSDPs.txt", "tile.json", "network.npz", "features.gpkg"]
SHOWN = 10  # feature ids named in a warning
FILL_LIMIT = 0.10  # share of a tile filled by --fill-nodata past which the warning is loud
DROP_LIMIT = 0.01  # share of the lines dropped by --snap past which it is worth a warning
VERTEX_CAPACITY = 249998
POLYLINE_CAPACITY = 50000
NETWORK_ARRAYS = "network.npz"
FEATURES = "features.gpkg"
FEATURES_LAYER = "features"


def progress(message):
    print(f"rillward prepare: {message}", file=sys.stderr, flush=True)


def warn(message):
    print(f"rillward prepare: warning: {message}", file=sys.stderr, flush=True)


def reconcile_crs(raster, vector, dem, lines):
    """The CRS of the run: both sides must agree; one missing is taken from the other."""
    rasterio = need("gis", "rasterio")
    vcrs = rasterio.crs.CRS.from_user_input(vector) if vector else None
    metre_check(raster, f"the raster {dem}")
    metre_check(vcrs, f"the line features {lines}")
    if raster is not None and vcrs is not None:
        if vcrs != raster:
            raise CliError(f"the raster {dem} is in {crs_name(raster)} and the line features {lines} in "
                           f"{crs_name(vcrs)}: reproject one of them into the other's CRS")
        return raster
    if raster is None and vcrs is None:
        warn(f"neither {dem} nor {lines} says its CRS: both are taken to be in one projected CRS in metres")
        return None
    if raster is None:
        warn(f"the raster {dem} has no CRS: it is taken to be in the lines' {crs_name(vcrs)}")
        return vcrs
    warn(f"the line features {lines} have no CRS: they are taken to be in the raster's {crs_name(raster)}")
    return raster


def choose_square(lines, tile, clip):
    xmin, ymin = lines.xy.min(axis=0)
    xmax, ymax = lines.xy.max(axis=0)
    if tile is not None:
        return parse_tile(tile)
    square = covering_square(xmin, ymin, xmax, ymax)
    if square is None:
        raise CliError(f"the lines span {squares_of(xmin, ymin, xmax, ymax)} squares of the 1 km grid (easting "
                       f"{xmin:.2f} to {xmax:.2f}, northing {ymin:.2f} to {ymax:.2f}); a run covers one: give "
                       f"--tile EASTING,NORTHING with --clip for one square, or check them all with rillward check")
    return square


def sdp_bytes(mxy, piece, networks):
    """The raw SDP vertices file: x, y in the module's frame (text that reads back as exactly the
    same double), the network number and the along-line distance (0 starts a polyline)."""
    from . import text_columns as tc

    n = len(mxy)
    step = np.zeros(n)
    step[1:] = np.hypot(mxy[1:, 0] - mxy[:-1, 0], mxy[1:, 1] - mxy[:-1, 1])
    first = np.r_[True, piece[1:] != piece[:-1]]
    step[first] = 0.0
    total = np.cumsum(step)
    starts = np.flatnonzero(first)
    distance = total - np.repeat(total[starts], np.diff(np.r_[starts, n]))
    # Only a first vertex may read as 0: a step too short for six decimals still counts.
    distance[~first] = np.maximum(distance[~first], 1e-6)
    body = tc.join([tc.binary_fixed(mxy[:, 0], tc.EASTING_BITS, tc.EASTING_DECIMALS), tc.literal("\t", n),
                    tc.binary_fixed(mxy[:, 1], tc.NORTHING_BITS, tc.NORTHING_DECIMALS), tc.literal("\t0\t", n),
                    tc.digits(np.arange(n)), tc.literal("\t", n), tc.signed(networks[piece]),
                    tc.literal("\t0\t", n), tc.decimal6(distance), tc.literal("\t1\n", n)])
    return tile_files.SDP_HEADER.encode() + body


def features_writer(features):
    """Writes the source features, their fields and GDAL's id as source_fid, as read."""
    pyogrio = need("gis", "pyogrio")

    def write(path):
        from .report_layers import FAST_SQLITE, GPKG_OPTIONS

        pyogrio.set_gdal_config_options(FAST_SQLITE)
        fields = ["source_fid"] + features.fields
        data = [features.fids] + features.field_data
        with fs_paths.for_gdal(path, writing=True) as name:
            pyogrio.raw.write(name, features.wkb, data, fields, layer=FEATURES_LAYER, driver="GPKG",
                              geometry_type=features.geometry_type, crs=features.crs, promote_to_multi=False,
                              dataset_options=GPKG_OPTIONS)
    return write


def source_lines(features, lines_path, say, warn):
    """The line pieces of the source features; what is not a line, lines of fewer than two distinct
    vertices and lines that repeat earlier ones are dropped and said."""
    import shapely

    kinds = shapely.get_type_id(features.geometries)
    is_line = (kinds == shapely.GeometryType.LINESTRING) | (kinds == shapely.GeometryType.MULTILINESTRING)
    unreadable = shapely.is_missing(features.geometries) & np.not_equal(features.wkb, None)
    lines, degenerate = from_geometries(features.geometries[is_line], np.flatnonzero(is_line))
    if not lines.count:
        others = [name for name in line_layers(lines_path) if name != features.layer]
        hint = f"; its line layers: {', '.join(others)} (choose one with --layer)" if others else ""
        raise CliError(f"the layer {features.layer} of {lines_path} holds no line features with two distinct "
                       f"vertices ({len(features.fids)} features){hint}")
    if not np.isfinite(lines.xy).all():
        raise CliError(f"{lines_path} has vertices whose coordinates are not numbers")
    skipped = int((~is_line & ~unreadable).sum())
    if skipped:
        say(f"skipped {skipped} features that are not lines")
    if degenerate + int(unreadable.sum()):
        say(f"dropped {degenerate + int(unreadable.sum())} lines with fewer than two distinct vertices")
    dup, repeats = duplicates(lines)
    if dup.any():
        # A line drawn twice would make a braid of itself: a divergence and a sink at its ends.
        fids = features.fids
        pairs = [f"{fids[lines.feature[d]]} (as {fids[lines.feature[o]]})"
                 for d, o in zip(np.flatnonzero(dup)[:SHOWN].tolist(), repeats[dup][:SHOWN].tolist())]
        warn(f"dropped {int(dup.sum())} lines that repeat an earlier one vertex for vertex (in the same or the "
             f"reverse order), of features {', '.join(pairs)}{' ...' if dup.sum() > SHOWN else ''}; only the "
             f"first of each is checked")
        lines = lines.take(np.ones(len(lines.xy), bool), ~dup)
    return lines


def inputs_and_outputs(out, dem, lines_path):
    """prepare's outputs never replace its inputs."""
    fs_paths.never_over_inputs([("the raster", dem), ("the line features", lines_path)],
                               [os.path.join(out, name) for name in SET_FILES])


def prepare(dem, lines_path, out, network_field=None, layer=None, clip=False, tile=None, snap=None,
            split=True, fill_nodata=False, band=None, nodata=None):
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"--out {out} is a file, not a folder")
    inputs_and_outputs(out, dem, lines_path)
    need("gis", "rasterio", "pyogrio", "shapely", "numpy")
    features = read_features(lines_path, layer, network_field)
    crs = reconcile_crs(raster_crs(dem, band), features.crs, dem, lines_path)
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
    grid, _, resampled, notes = read_window(dem, west, north, band, nodata)
    for note in notes:
        progress(note)
    if resampled:
        progress(f"resampled {dem} bilinearly to the tile's 1 m cells")
    if fill_nodata:
        grid, filled = fill_holes(grid)
        say_filled(filled, progress, warn)
    with input_set.fresh_folder(out) as fresh, full_disk(out):
        dem_written = background.start(lambda: write_file(os.path.join(fresh, "DEMxyz.txt"), tile_files.dem_bytes(grid)),
                                       "writing DEMxyz.txt")
        lines = prepare_network(lines, features, west, north, snap, split, outside.any(), lines_path)
        write_inputs(fresh, lines, features, networks, grid, dem_written, {
            "tile": [west, north], "shift": list(shift_of(west, north)),
            "crs": crs.to_wkt() if crs is not None else None,
            "dem": os.path.abspath(dem), "lines": os.path.abspath(lines_path), "layer": features.layer,
            "options": {"network_field": network_field, "clip": bool(clip), "snap": snap, "split": bool(split),
                        "fill_nodata": bool(fill_nodata), "band": band, "nodata": nodata}})
    progress(f"wrote {len(lines.xy)} vertices in {lines.count} polylines of the tile {tile_text(west, north)} to {out}")
    return 0


def filled_text(filled):
    """--fill-nodata invents what it fills: the share of the tile, and whether it is past FILL_LIMIT."""
    share = filled / (CELLS * CELLS)
    text = f"--fill-nodata: filled {filled} cells without data ({100 * share:.1f} % of the tile)"
    if share <= FILL_LIMIT:
        return text, False
    return (f"{text}: more than {100 * FILL_LIMIT:.0f} % of the tile's elevations are invented from the cells "
            f"around them, and directions there say little; look for a raster with data there"), True


def say_filled(filled, say, warn):
    text, loud = filled_text(filled)
    (warn if loud else say)(text)


@contextlib.contextmanager
def full_disk(out):
    """A write that fails (a full disk, a quota) refuses the whole set, which is not put in place."""
    try:
        yield
    except (OSError, CliError) as e:
        if isinstance(e, CliError) and not fs_paths.disk_full(os.path.dirname(os.path.abspath(out))):
            raise
        why = e.strerror if isinstance(e, OSError) and e.strerror else "no space left on the device (the disk is full)"
        raise CliError(f"cannot write the input set into {out}: {why}; nothing was changed there: free some space, "
                       f"or give another --out") from None


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


def join_network(lines, snap, split, say=progress, warn=warn):
    """Ends joined within --snap, and features split where another line ends on them."""
    if snap:
        before = lines.count
        lines, moved, largest, loops = snap_ends(lines, snap)
        say(f"--snap {snap:g}: moved {moved} line ends (the largest move {largest:.3f} m)"
            + (f"; dropped {loops} lines whose two ends joined" if loops else ""))
        dropped = before - lines.count
        if not lines.count:
            raise CliError(f"--snap {snap:g} joins the two ends of every line, which leaves none to check: give the "
                           f"distance by which ends miss their junctions (a few centimetres to a metre)")
        if dropped > DROP_LIMIT * before:
            warn(f"--snap {snap:g} dropped {dropped} of the {before} lines ({100 * dropped / before:.1f} %), whose "
                 f"two ends joined: is --snap larger than the lines are long? A few centimetres to a metre joins "
                 f"ends that miss their junctions")
    if split:
        lines, splits = split_at_junctions(lines, snap or 0.0)
        if splits:
            say(f"split lines at {splits} junctions where another line ends on them")
    return lines


def prepare_network(lines, features, west, north, snap, split, cut, lines_path):
    """Snapping, splits at junctions, cuts at the tile's edges, the module's coordinates; refuses
    what would stop the run."""
    lines = join_network(lines, snap, split)
    if cut:
        lines, cut, gone = cut_to_square(lines, west, north)
        progress(f"cut {cut} line pieces at the tile's edges ({gone} of them lay wholly outside)")
        if not lines.count:
            raise CliError(f"no line of {lines_path} lies within the tile ({tile_text(west, north)})")
    return tile_lines(lines, features.fids, west, north, snap, lines_path)


def tile_lines(lines, fids, west, north, snap, lines_path, say=progress):
    """The lines of one tile in the module's frame, with their cut ends placed; refuses what
    would stop the run."""
    lines.mxy = to_module(lines.xy, west, north)
    lines = without_repeats(lines)
    vertices, polylines = len(lines.xy), lines.count
    if vertices > VERTEX_CAPACITY or polylines > POLYLINE_CAPACITY:
        raise CliError(f"{lines_path} gives {vertices} vertices in {polylines} polylines on the tile; a run takes "
                       f"at most {VERTEX_CAPACITY} vertices and {POLYLINE_CAPACITY} polylines")
    lines, moved_cuts, dropped_cuts = place_cuts(lines, west, north)
    if moved_cuts or dropped_cuts:
        say(f"moved {moved_cuts} cut ends inward along their lines to a cell of their own"
                 + (f"; dropped {dropped_cuts} pieces too short for one" if dropped_cuts else ""))
    crowded, cell = crowded_ends(lines)
    if crowded.any():
        cells = len(np.unique(cell[crowded]))
        shown, apart = describe_crowded(lines, crowded, cell, fids)
        if not snap:
            advice = f"give --snap METRES to join ends that lie that close (these lie up to {apart:.3f} m apart)"
        elif apart > snap:
            advice = (f"these ends lie farther apart than --snap {snap:g} (up to {apart:.3f} m): give a larger --snap "
                      f"or mend them")
        else:
            # Within --snap, yet apart: an end joins only an end that stays where it is, and a split
            # puts the end of a line on another one after the ends are joined.
            advice = (f"these ends lie within --snap {snap:g} of each other (up to {apart:.3f} m apart), yet apart: the "
                      f"joins took the ends as they were, and a split then put a junction less than a cell from an "
                      f"end (an end joins only an end that stays where it is; a split moves an end onto the other "
                      f"line): mend them at these positions, or give --no-split")
        raise CliError(f"{cells} cells of 1 m hold line ends at different positions, which stops the run (it "
                       f"needs one position per cell): {'; '.join(shown)}{' ...' if cells > len(shown) else ''}; "
                       f"{advice}")
    return lines


def polyline_arrays(lines, fids, networks, part=None):
    """What network.npz holds of every polyline of the run."""
    first, _ = lines.bounds()
    polylines = lines.count
    if part is None:
        feature_first = np.r_[0, np.flatnonzero(np.diff(lines.feature)) + 1]
        part = np.arange(polylines) - np.repeat(feature_first, np.diff(np.r_[feature_first, polylines]))
    cross = lines.cross if lines.cross is not None else np.full((polylines, 2, 2), np.nan)
    # Pieces left out at a tile edge: middle x, y, length, source fid.
    dropped = getattr(lines, "dropped", np.zeros((0, 4)))
    dropped = np.column_stack([dropped[:, :3], fids[dropped[:, 3].astype(np.int64)]]) if len(dropped) else dropped
    return {"xy": lines.xy, "mxy": lines.mxy, "first": first, "feature": lines.feature,
            "source_fid": fids[lines.feature], "part": part, "network": networks[lines.feature], "cut": lines.cut,
            "cross": cross, "dropped": dropped}


def module_values(grid):
    """The DEM's values as the run reads them back from the text prepare writes."""
    return np.where(np.isnan(grid), np.nan, tile_files.millimetres(grid) / 1000.0)


def ends_on_nodata(arrays, module_grid):
    first = arrays["first"]
    last = np.r_[first[1:] - 1, len(arrays["mxy"]) - 1]
    rows, cols = module_cells(arrays["mxy"][np.r_[first, last]])
    return int(np.isnan(module_grid[rows, cols]).sum())


def write_inputs(fresh, lines, features, networks, grid, dem_written, record):
    """The set's files; the DEM text comes from its own process."""
    features_written = background.start(lambda: features_writer(features)(os.path.join(fresh, FEATURES)),
                                        f"writing {FEATURES}")
    arrays = polyline_arrays(lines, features.fids, networks)
    module_grid = module_values(grid)
    on_nodata = ends_on_nodata(arrays, module_grid)
    if on_nodata:
        warn(f"{on_nodata} line ends lie on cells without data: the run's threshold would not be a number and it "
             f"would orient no line; give --fill-nodata to fill the holes from the cells around them")
    holes = int(np.isnan(grid).sum())
    if holes:
        progress(f"{holes} cells of the tile have no data and are written as nan")
    record.update(write_set(fresh, arrays, module_grid, lines.piece, dem_written))
    record["ends_on_nodata"] = on_nodata
    features_written()
    with open(os.path.join(fresh, TILE_RECORD), "w") as f:
        json.dump(record, f, indent=1)
        f.write("\n")


def write_set(folder, arrays, module_grid, piece, dem_hash):
    """RawSDPs.txt and network.npz; returns the counts and hashes for tile.json. DEM_HASH is the
    DEM text's hash, or a function that gives it once its writer is done."""
    sdp_hash = write_file(os.path.join(folder, "RawSDPs.txt"),
                          sdp_bytes(arrays["mxy"], piece, arrays["network"]))
    np.savez(os.path.join(folder, NETWORK_ARRAYS), grid=module_grid, **arrays)
    return {"vertices": len(arrays["xy"]), "polylines": len(arrays["first"]),
            "sha256": {"DEMxyz.txt": dem_hash() if callable(dem_hash) else dem_hash, "RawSDPs.txt": sdp_hash}}
