"""One tile's network, from line features to the polylines of a run: the CRS both sides agree on,
the square, the line pieces, ends joined within --snap, features split at junctions, cuts at the
tile's edges and the refusals of what would stop the run. Said through the caller's SAY and WARN."""

import numpy as np

from ..errors import CliError, need
from .cuts import cut_to_square, place_cuts
from .frame import CELLS, SIZE, covering_square, parse_tile, squares_of, tile_text, to_module
from .line_features import line_layers
from .network_prep import (
    JOIN_FIELDS,
    crowded_ends,
    duplicates,
    from_geometries,
    join_crowded,
    snap_ends,
    split_at_junctions,
    without_repeats,
)
from .raster_window import LOCAL, crs_name, horizontal, metre_check

SHOWN = 10  # feature ids named in a warning
SHOWN_JOINS = 5  # joins of ends in one cell named in a warning
FILL_LIMIT = 0.10  # share of a tile filled by --fill-nodata past which the warning is loud
DROP_LIMIT = 0.01  # share of the lines dropped by --snap past which it is worth a warning
VERTEX_CAPACITY = 249998
POLYLINE_CAPACITY = 50000


def reconcile_crs(raster, vector, dem, lines, warn):
    """The CRS of the run: both sides must agree on the horizontal (a compound CRS's vertical part
    says nothing of positions); one missing is taken from the other."""
    rasterio = need("gis", "rasterio")
    vcrs = rasterio.crs.CRS.from_user_input(vector) if vector else None
    notes = [metre_check(raster, f"the raster {dem}"), metre_check(vcrs, f"the line features {lines}")]
    for note in dict.fromkeys(n for n in notes if n):
        warn(note)
    if raster is not None and vcrs is not None:
        # Two local CRSs cannot be told apart by their texts (a GeoTIFF keeps no local datum).
        local = all(LOCAL.match(c.to_wkt()) for c in (vcrs, raster))
        if not local and horizontal(vcrs) != horizontal(raster):
            raise CliError(f"the raster {dem} is in {crs_name(raster)} and the line features {lines} in "
                           f"{crs_name(vcrs)}: reproject one of them into the other's CRS")
        return raster if vcrs == raster else vcrs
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


def joins_text(joins, fids, snap, after_split=False, shown=SHOWN_JOINS):
    """What the joins of ends apart in one cell did, with the first few of them and the advice."""
    left = joins[:, 4] < 0
    apart = float(joins[:, 2].max(initial=0.0))
    named = [f"feature {fids[int(f)]} at ({x:.3f}, {y:.3f}), {d:.3f} m from "
             + ("its other end" if o < 0 else f"feature {fids[int(o)]}")
             for x, y, d, f, o, _ in joins[:shown].tolist()]
    if after_split:
        advice = ("a split put a junction less than a cell from an end (an end joins only an end that stays where it "
                  "is; a split moves an end onto the other line): mend them at these positions, or give --no-split")
    elif not snap:
        advice = f"give --snap METRES to join ends that lie that close (these lie up to {apart:.3f} m apart)"
    else:
        advice = f"these ends lie farther apart than --snap {snap:g} (up to {apart:.3f} m): mend them"
    many = len(joins) != 1
    return (f"{len(joins)} line end{'s' if many else ''} lie{'' if many else 's'} apart from another in one cell "
            f"of 1 m, which the run cannot hold apart (it "
            f"needs one position per cell): {'; '.join(named)}{' ...' if len(joins) > shown else ''}; joined "
            f"{int((~left).sum())} of them for the run at the position most ends of their cell share"
            + (f", and left out {int(left.sum())} piece{'s' if left.sum() != 1 else ''} whose two ends lie in one "
               f"such cell" if left.any() else "")
            + f" (findings of kind join); {advice}")


def join_network(lines, snap, split, say, warn, fids):
    """Ends joined within --snap, then those still apart in one 1 m cell (which would stop the
    run), and features split where another line ends on them. Returns (lines, the joins in cells
    as join_crowded gives them)."""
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
    lines, joins = join_crowded(lines, in_module=False)
    if len(joins):
        warn(joins_text(joins, fids, snap))
    if split:
        lines, splits = split_at_junctions(lines, snap or 0.0)
        if splits:
            say(f"split lines at {splits} junctions where another line ends on them")
    return lines, joins


def prepare_network(lines, features, west, north, snap, split, cut, lines_path, say, warn):
    """Snapping, splits at junctions, cuts at the tile's edges, the module's coordinates; refuses
    what would stop the run. The lines it returns carry the links before the cuts (xy, piece,
    feature row) as LINKS, for the network checks."""
    lines, joins = join_network(lines, snap, split, say, warn, features.fids)
    links = (lines.xy, lines.piece, lines.feature)
    if cut:
        lines, cut, gone = cut_to_square(lines, west, north)
        say(f"cut {cut} line pieces at the tile's edges ({gone} of them lay wholly outside)")
        if not lines.count:
            raise CliError(f"no line of {lines_path} lies within the tile ({tile_text(west, north)})")
    lines = tile_lines(lines, features.fids, west, north, snap, lines_path, say, warn, joins)
    lines.links = links
    return lines


def tile_lines(lines, fids, west, north, snap, lines_path, say, warn=None, joins=None):
    """The lines of one tile in the module's frame, with their cut ends placed and the ends that
    would stop the run joined (said through WARN, else SAY); refuses what the run cannot take.
    JOINS: those join_network made, of which the tile keeps the ones in its square as lines.joins."""
    lines.mxy = to_module(lines.xy, west, north)
    lines = without_repeats(lines)
    joins = np.zeros((0, len(JOIN_FIELDS))) if joins is None else joins
    x, y = joins[:, 0], joins[:, 1]
    joins = joins[(x >= west) & (x < west + SIZE) & (y <= north) & (y > north - SIZE)]
    vertices, polylines = len(lines.xy), lines.count
    if vertices > VERTEX_CAPACITY or polylines > POLYLINE_CAPACITY:
        raise CliError(f"{lines_path} gives {vertices} vertices in {polylines} polylines on the tile; a run takes "
                       f"at most {VERTEX_CAPACITY} vertices and {POLYLINE_CAPACITY} polylines")
    lines, moved_cuts, dropped_cuts = place_cuts(lines, west, north)
    if moved_cuts or dropped_cuts:
        say(f"moved {moved_cuts} cut ends inward along their lines to a cell of their own"
                 + (f"; dropped {dropped_cuts} pieces too short for one" if dropped_cuts else ""))
    if crowded_ends(lines)[0].any():
        # A split put a junction less than a cell from an end, or a cut end shares a cell.
        lines, late = join_crowded(lines)
        (warn or say)(joins_text(late, fids, snap, after_split=True))
        joins = np.r_[joins, late]
    lines.joins = joins
    return lines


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
