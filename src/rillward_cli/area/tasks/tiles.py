"""One tile of an area, prepared by its task from the features within its margin: read by their
ids, numbered, and prepared by the rules of the whole area's preparation (snapping, splits at
junctions, then the cut at the tile's edges); or the reason the tile is refused."""

import os
import time

import numpy as np
import shapely

from ...errors import CliError
from ...tile.cuts import cut_to_square
from ...tile.input_files import polyline_arrays
from ...tile.line_features import read_by_ids, whole_numbers
from ...tile.preparation import tile_lines
from ..planning.outputs import PLANNED

PLANNED_ARRAYS = ("fids", "rows", "hashes")


def write_planned(folder, fids, rows, hashes=None):
    """The features a tile's task reads, as planned (GDAL ids, rows, their rows' content hashes when
    known), into the tile's folder; returns the file's path."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, PLANNED)
    rows = np.asarray(rows, np.int64)
    # Rows in the smallest type that holds them (the task reads them back as int64).
    arrays = {"fids": np.asarray(fids, np.int64),
              "rows": rows.astype(np.uint32) if not len(rows) or rows.max() < 2**32 else rows}
    if hashes is not None:
        arrays["hashes"] = np.ascontiguousarray(hashes, np.uint64)
    with open(path + ".part", "wb") as f:
        np.savez(f, **arrays)
    os.replace(path + ".part", path)
    return path


def with_planned(spec):
    """A tile's task's SPEC with the features it reads: read from the file its "planned" names."""
    if spec.get("planned") is None:
        return spec
    with np.load(spec["planned"], allow_pickle=False) as a:
        got = {k: a[k] for k in PLANNED_ARRAYS if k in a.files}
    return dict(spec, fids=got["fids"], rows=got["rows"].astype(np.int64), hashes=got.get("hashes"))


def read_tile_features(path, layer, fids, rows, network_field, type_field=None, direction_field=None):
    """The features a tile's task reads, by their ids: (geometries, wkb as read, network numbers or
    None); in the order of ROWS (their order in the source). With TYPE_FIELD, its values too (a
    fourth item); with DIRECTION_FIELD, the type values (or None) and its values (a fifth)."""
    from ...errors import library_message

    fields = [f for f in (network_field, type_field, direction_field) if f]
    try:
        _, got, wkb, data = read_by_ids(path, layer, fids, list(dict.fromkeys(fields)))
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None
    order = np.argsort(fids, kind="stable")
    at = order[np.searchsorted(fids[order], np.asarray(got, dtype=np.int64))]
    placed = np.empty(len(fids), dtype=object)
    placed[at] = wkb

    def field_values(name):
        if not name:
            return None
        values = np.empty(len(fids), dtype=object)
        values[at] = data[list(dict.fromkeys(fields)).index(name)]
        return values
    geoms = shapely.force_2d(shapely.from_wkb(placed, on_invalid="ignore"))
    if direction_field is not None:
        return geoms, placed, field_values(network_field), field_values(type_field), field_values(direction_field)
    if type_field is None:
        return geoms, placed, field_values(network_field)
    return geoms, placed, field_values(network_field), field_values(type_field)


def tile_roles(rules, geoms, values):
    """Per feature read (GEOMS, their type VALUES) its role, and the waterbodies around them;
    (None, None) when the check gives no roles (RULES: its tile rules)."""
    from ...tile.feature_roles import feature_roles, mapping_of, read_waterbodies

    if not rules.get("type_field") and not rules.get("waterbodies"):
        return None, None
    lakes = None
    if rules.get("waterbodies"):
        known = geoms[~shapely.is_missing(geoms) & ~shapely.is_empty(geoms)]
        lakes = read_waterbodies(rules["waterbodies"][0], tuple(shapely.total_bounds(known))) if len(known) else None
    return feature_roles(values, geoms, mapping_of(rules.get("type_map")), lakes), lakes


def tile_numbers(values, fids, field, lines_path):
    """The network numbers of the tile's features from the field's values (as network_numbers)."""
    return whole_numbers(values, fids, field, lines_path)


def prepare_tile(geoms, rows, fids, networks, west, north, snap, split, lines_path, owns=(True,) * 4, rules=None):
    """One tile's network from the features within its margin, by the rules of the whole area's
    preparation (snapping, splits at junctions, then the cut at the tile's edges): the same pieces,
    as long as what decides the tile's ends lies within the margin. Returns (lines, arrays for
    the run and the layers, each piece's position along its feature); lines.feature indexes ROWS.
    RULES: the check's tile rules, whose tolerances the network checks take (the faults in the
    tile's square, arrays c_NAME)."""
    from ...analysis.network_checks import MIN_LINK, OVERSHOOT, given_checks
    from ...tile.network_prep import duplicates, from_geometries
    from ...tile.preparation import join_network

    kinds = shapely.get_type_id(geoms)
    is_line = (kinds == shapely.GeometryType.LINESTRING) | (kinds == shapely.GeometryType.MULTILINESTRING)
    lines, _ = from_geometries(geoms[is_line], np.flatnonzero(is_line))
    if not lines.count:
        return None, None, None
    if not np.isfinite(lines.xy).all():
        raise CliError(f"{lines_path} has vertices whose coordinates are not numbers")
    # A line drawn twice is dropped, as prepare drops it; the calling process names them all.
    dup, repeats = duplicates(lines)
    repeated = np.column_stack([fids[lines.feature[dup]], fids[lines.feature[repeats[dup]]]])
    lines = lines.take(np.ones(len(lines.xy), bool), ~dup)
    lines, joins = join_network(lines, snap, split, say=lambda text: None, warn=lambda text: None, fids=fids)
    links = (lines.xy, lines.piece, lines.feature)
    lines, _, _ = cut_to_square(lines, west, north, owns)
    if not lines.count:
        return None, None, None
    lines = tile_lines(lines, fids, west, north, snap, lines_path, say=lambda text: None, joins=joins)
    rules = rules or {}
    started = time.perf_counter()
    checks = given_checks(links, geoms, fids, (west, north), rules.get("min_link") or MIN_LINK,
                          rules.get("min_vertex_gap"), rules.get("overshoot") or OVERSHOOT, lines.joins)
    first, _ = lines.bounds()
    # Parts are counted over the whole feature, in the calling process: each piece says where it
    # starts along its feature as digitised.
    along = shapely.line_locate_point(geoms[lines.feature], shapely.points(lines.xy[first]))
    arrays = polyline_arrays(lines, fids, networks, part=np.zeros(lines.count, np.int64))
    arrays["feature"] = rows[lines.feature]
    arrays["repeated"] = repeated
    arrays.update({f"c_{k}": v for k, v in checks.items()})
    arrays["checks_seconds"] = time.perf_counter() - started
    return lines, arrays, along
