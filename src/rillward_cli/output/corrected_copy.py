"""The user's line layer written back as it came (the driver of the output's extension:
GeoPackage, Shapefile, GeoJSON; the layer's name, fields, field types, feature ids, Z and M), each
feature's geometry reversed where the verdict is sure (a flip to make), with rw_status
(reversed, kept, check, undecided) and rw_findings (the kinds of its open findings; rw_kinds in a
Shapefile), and rw_role (its role) where the check gives roles. What the copy will be is decided before the check runs (copy_plan): a GeoPackage
holding other layers gets this layer added or replaced, never the file replaced."""

import dataclasses
import glob
import os
import sqlite3
import warnings

import numpy as np
import shapely

from .. import fs_paths
from ..errors import CliError, library_message, need
from .finding_looks import OFF

DRIVERS = {".gpkg": "GPKG", ".shp": "ESRI Shapefile", ".geojson": "GeoJSON", ".json": "GeoJSON"}
STATUS_FIELD, FINDINGS_FIELD = "rw_status", "rw_findings"
SHAPEFILE_FINDINGS = "rw_kinds"  # a Shapefile's field names hold 10 characters
ROLE_FIELD = "rw_role"  # the line's role (tile/feature_roles), where the check gives roles
TYPE_FIELD, SOURCE_FIELD = "rw_type", "rw_source"  # with --culverts: culvert or the role; the id cut from
OWN_FIELDS = (STATUS_FIELD, FINDINGS_FIELD, SHAPEFILE_FINDINGS, ROLE_FIELD, TYPE_FIELD, SOURCE_FIELD)
RW_STATUSES = ("reversed", "kept", "check", "undecided")
SHAPEFILE_NAME = 10  # bytes of a field name in a Shapefile's table
SHOWN = 10  # field names named in a refusal


@dataclasses.dataclass(frozen=True)
class CopyPlan:
    """What the corrected copy will be: its driver, the check's two fields as this driver names
    them, whether it goes into an existing GeoPackage beside its other layers, and the source's
    own fields of those names that an earlier copy wrote (written anew)."""
    path: str
    driver: str
    fields: tuple
    into: bool = False
    anew: tuple = ()
    z: str = "keep"  # the copy's Z: keep, dem, monotonic (output/z_copy)
    swap: tuple = ()  # (FROM, TO) fields swapped where a line is reversed
    snap: float = None  # the check's --snap: ends this near are one node of the copy's Z
    culverts: bool = False  # lines cut at their culverts, a connector across each (output/culverts)


def driver_of(path):
    """The driver of PATH by its extension; any other is refused before the check starts."""
    driver = DRIVERS.get(os.path.splitext(path)[1].lower())
    if driver is None:
        raise CliError(f"--corrected {path}: give a file ending in .gpkg, .shp or .geojson (the driver is taken "
                       f"from the extension)")
    return driver


def target_checks(path):
    """What PATH alone decides, before anything is read: its driver, a file on a disk, in a folder
    that exists and takes new files."""
    if fs_paths.virtual(path):
        raise CliError(f"--corrected {path}: give a file on a disk (GDAL's virtual file systems are read here, "
                       f"not written)")
    driver = driver_of(path)
    if os.path.isdir(path):
        raise CliError(f"--corrected {path} is a folder: give a file ending in .gpkg, .shp or .geojson")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise CliError(f"--corrected {path}: the folder {folder} does not exist: create it, or give a file in a folder "
                       f"that does")
    why = fs_paths.unwritable(folder)
    if why:
        raise CliError(f"--corrected {path}: cannot write into the folder {folder} ({why}): give a folder you can "
                       f"write to")
    return driver


def copy_plan(path, lines, layer, fids=None, say=None, z="keep", swap=(), snap=None, culverts=False):
    """The corrected copy of LINES (layer LAYER) at PATH as it will be written, or its refusal,
    before any tile runs. FIDS: the layer's feature ids, when the caller has them; Z, SWAP: its
    Z and the fields it swaps where it reverses a line (output/z_copy)."""
    pyogrio = need("gis", "pyogrio")
    driver = target_checks(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        info = pyogrio.read_info(lines, layer=layer)
    names = [str(n) for n in info["fields"]]
    anew = tuple(n for n in names if n.lower() in OWN_FIELDS)
    if anew:
        own_fields_checked(path, lines, layer, anew)
        if say is not None:
            say(f"--corrected {path}: the lines' fields {', '.join(anew)} hold an earlier corrected copy's values: "
                f"the copy writes them anew")
    kept = [n for n in names if n.lower() not in OWN_FIELDS]
    if swap:
        from .z_copy import swap_checked

        swap_checked(swap, names, [str(t) for t in info["dtypes"]], path, lines)
    fields, into = (STATUS_FIELD, FINDINGS_FIELD), False
    if driver == "ESRI Shapefile":
        fields = (STATUS_FIELD, SHAPEFILE_FINDINGS)
        if fids is None:
            fids = source_rows(lines, layer)[0]
        fids = np.asarray(fids, np.int64)
        if len(fids) and not (np.sort(fids) == np.arange(len(fids))).all():
            raise CliError(f"--corrected {path}: a Shapefile numbers its features 0, 1, 2, ... and cannot keep the ids "
                           f"of {lines} (from {int(fids.min())} to {int(fids.max())}): give a .gpkg")
        long = [n for n in kept if len(n.encode("utf-8")) > SHAPEFILE_NAME]
        if long:
            raise CliError(f"--corrected {path}: a Shapefile keeps field names of at most {SHAPEFILE_NAME} characters, "
                           f"and GDAL would cut the lines' fields {', '.join(long[:SHOWN])}"
                           f"{' ...' if len(long) > SHOWN else ''}: give a .gpkg or .geojson, or shorter names")
    elif driver == "GeoJSON":
        if shapely.has_m(shapely.from_wkb(source_rows(lines, layer)[1], on_invalid="ignore")).any():
            raise CliError(f"--corrected {path}: GeoJSON holds no M values, and the lines of {lines} have them: give "
                           f"a .gpkg or .shp, which keep them")
    elif os.path.exists(path):
        into = beside_other_layers(path, info["layer_name"])
    return CopyPlan(path, driver, fields, into, anew, z, tuple(swap), snap, bool(culverts))


def own_fields_checked(path, lines, layer, anew):
    """The source's fields named as the check's own: refused unless they hold only what a corrected
    copy writes there (a corrected copy checked again)."""
    from ..analysis.findings import FINDING_KINDS

    pyogrio = need("gis", "pyogrio")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, _, _, data = pyogrio.raw.read(lines, layer=layer, read_geometry=False, columns=list(anew))
    for name, values in zip(anew, data):
        if name.lower() == SOURCE_FIELD:  # ids of the features an earlier copy cut
            continue
        seen = {str(v) for v in values.tolist() if v is not None and str(v) != "" and v == v}
        from ..tile.feature_roles import ROLES

        allowed = set(RW_STATUSES) if name.lower() == STATUS_FIELD else set(ROLES) if name.lower() == ROLE_FIELD \
            else set(ROLES) | {"culvert"} if name.lower() == TYPE_FIELD else None
        if allowed is not None:
            odd = sorted(seen - allowed)
        else:
            odd = sorted(v for v in seen if not set(v.split(",")) <= set(FINDING_KINDS))
        if odd:
            raise CliError(f"--corrected {path}: the lines have a field {name} of their own (holding {odd[0]!r}, which "
                           f"a corrected copy does not write there): rename it; the copy writes {STATUS_FIELD} and "
                           f"{FINDINGS_FIELD} ({SHAPEFILE_FINDINGS} in a Shapefile)")


def beside_other_layers(path, layer_name):
    """Whether the GeoPackage PATH holds layers besides LAYER_NAME (then the copy is written into it);
    one of that name that no corrected copy wrote, or a file GDAL cannot read, is refused."""
    pyogrio = need("gis", "pyogrio")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            listed = [str(n) for n in pyogrio.list_layers(path)[:, 0]]
            same = [n for n in listed if n.lower() == layer_name.lower()]
            ours = not same or STATUS_FIELD in [str(f) for f in pyogrio.read_info(path, layer=same[0])["fields"]]
    except Exception:
        raise CliError(f"--corrected {path} exists and is no GeoPackage that GDAL reads: give another file, or "
                       f"remove it") from None
    if not ours:
        raise CliError(f"--corrected {path} holds a layer {same[0]} that no corrected copy wrote (it has no "
                       f"{STATUS_FIELD}): give another file; the copy adds or replaces only its own layer")
    return any(n.lower() != layer_name.lower() for n in listed)


def source_rows(lines, layer):
    """The layer's feature ids and geometries (WKB with Z and M as stored: GDAL's Arrow stream keeps
    M, its row reader drops it)."""
    pyogrio = need("gis", "pyogrio")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        meta, table = pyogrio.raw.read_arrow(lines, layer=layer, columns=[], return_fids=True)
    geometry = meta.get("geometry_name") or "wkb_geometry"
    fids = np.asarray(table.column(0).to_numpy(zero_copy_only=False), np.int64)
    wkb = np.asarray(table.column(geometry).to_numpy(zero_copy_only=False), dtype=object) \
        if geometry in table.column_names else np.full(len(fids), None, dtype=object)
    return fids, wkb


def written_type(declared, wkb):
    """The layer's geometry type for WKB, Z and M as its rows have them (GDAL's readers leave M out
    of the declared type)."""
    base = (declared or "Unknown").replace(" Z", "")
    if base == "Unknown" or not len(wkb):
        return declared or "Unknown"
    geoms = shapely.from_wkb(wkb, on_invalid="ignore")
    z = " Z" in (declared or "") or bool(shapely.has_z(geoms).any())
    m = bool(shapely.has_m(geoms).any())
    return f"Measured 3D {base}" if z and m else f"Measured {base}" if m else f"{base} Z" if z else base


def feature_statuses(fids, against, found, status):
    """Per feature of FIDS: rw_status and rw_findings. A feature is reversed where it has a flip
    finding of severity 1 not marked a false alarm; check where it has an open flip of severity 2
    or other open findings (but notes off by default); undecided where it has no verdict; else kept. FOUND: the findings
    table; STATUS: the review status of each of its rows."""
    from ..analysis.findings import FINDING_KINDS

    fids = np.asarray(fids, np.int64)
    order = np.argsort(fids, kind="stable")
    sorted_fids = fids[order]
    at = np.searchsorted(sorted_fids, np.asarray(found["source_fid"], np.int64))
    at = np.minimum(at, max(len(fids) - 1, 0))
    known = (len(fids) > 0) & (sorted_fids[at] == found["source_fid"]) if len(fids) else np.zeros(0, bool)
    row = order[at]
    kind = np.asarray(found["kind"], dtype=object)
    status = np.asarray(status, dtype=object)
    # Sure: a flip of severity 1; one of severity 2 ("reverse, but check") stays as it came, to check.
    sure = np.asarray(found["severity"]) == 1
    flip = np.zeros(len(fids), bool)
    flip[row[known & (kind == "flip") & sure & (status != "false alarm")]] = True
    unsure = np.zeros(len(fids), bool)
    unsure[row[known & (kind == "flip") & ~sure & (status == "open")]] = True
    open_ = known & (status == "open")
    # The kinds of each feature's open findings, in the findings' own order of kinds.
    kinds, inverse = np.unique(kind.astype(str), return_inverse=True)
    codes = np.array([FINDING_KINDS.index(k) if k in FINDING_KINDS else len(FINDING_KINDS) for k in kinds.tolist()],
                     np.int64)[inverse]
    bits = np.zeros(len(fids), np.int64)
    np.bitwise_or.at(bits, row[open_], np.left_shift(1, codes[open_]))
    flip_bit = 1 << FINDING_KINDS.index("flip")
    # A note off by default (a rim climb, a channel head near a line) is listed, but asks for no check.
    off_bits = sum(1 << FINDING_KINDS.index(k) for k in OFF)
    sets, which = np.unique(bits, return_inverse=True)
    names = np.array([",".join(k for i, k in enumerate(FINDING_KINDS) if b >> i & 1) for b in sets.tolist()],
                     dtype=object)
    listed = names[which] if len(fids) else np.zeros(0, dtype=object)
    rw = np.where(np.asarray(against) < 0, "undecided", "kept").astype(object)
    rw[((bits & ~(flip_bit | off_bits)) != 0) | unsure] = "check"
    rw[flip] = "reversed"
    return flip, rw, listed


def read_layer(lines, layer):
    """The user's layer as GDAL reads it: meta, info, fids, wkb (with M), field data (integer fields
    with NULLs back to their type, with their masks)."""
    pyogrio = need("gis", "pyogrio")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        info = pyogrio.read_info(lines, layer=layer)
        meta, fids, _, data = pyogrio.raw.read(lines, layer=layer, read_geometry=False, return_fids=True)
    same_fids, wkb = source_rows(lines, layer)
    if not np.array_equal(np.asarray(fids, np.int64), same_fids):
        raise CliError(f"cannot read the line features {lines}: its rows came in two orders (read it again)")
    masks = []
    data = list(data)
    for k, (declared, values) in enumerate(zip(meta["dtypes"], data)):
        mask = None
        if values.dtype == np.float64 and np.dtype(declared).kind in "iub":
            mask = np.isnan(values)
            data[k] = np.where(mask, 0, values).astype(declared)
        elif values.dtype == object:
            mask = values == None  # noqa: E711 (elementwise: GDAL's NULLs)
            if not mask.any():
                mask = None
        masks.append(mask)
    return meta, info, np.asarray(fids, np.int64), wkb, data, masks


def shapefile_files(path):
    stem = os.path.splitext(path)[0]
    return [p for p in glob.glob(glob.escape(stem) + ".*") if os.path.splitext(p)[1].lower() in
            (".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx")]


def copied_geopackage(path, tmp):
    """The existing GeoPackage PATH copied whole to TMP (its other layers, styles and tables; what
    its -wal holds too), for the copy's layer to be added or replaced there."""
    src, dst = sqlite3.connect(os.fsencode(path)), sqlite3.connect(os.fsencode(tmp))
    try:
        src.backup(dst)
    finally:
        dst.close()
        src.close()


def write_corrected(path, lines, layer, fids, against, found, status, plan=None, roles=None,
                    samples=None, culverts=None):
    """The corrected copy of LINES (layer LAYER) at PATH, written under a temporary name and then
    put in place. FIDS, AGAINST: per feature of the check (AGAINST -1: no verdict); FOUND, STATUS: the
    findings and their review; PLAN: the copy as decided before the check (else decided here);
    ROLES: per feature its role's code, written as rw_role (none: no such field).
    SAMPLES: a function giving the tiles' DEM at the features' vertices (for a copy in 3D, or cut
    at its culverts). CULVERTS: a list that gets the culverts' table (output/culverts), when the
    plan cuts them. Returns the counts of each rw_status (of the features as they came)."""
    pyogrio = need("gis", "pyogrio")
    from ..gpkg import FAST_SQLITE

    plan = plan or copy_plan(path, lines, layer)
    driver = plan.driver
    # Written under a temporary name and renamed when whole: SQLite's journal buys nothing.
    pyogrio.set_gdal_config_options(FAST_SQLITE)
    meta, info, src_fids, wkb, data, masks = read_layer(lines, layer)
    names = [str(n) for n in meta["fields"]]
    for ours in [n for n in names if n.lower() in OWN_FIELDS]:  # an earlier copy's, written anew
        k = names.index(ours)
        del names[k], data[k], masks[k]
    flip, rw, listed = feature_statuses(fids, against, found, status)
    # Each source row's place among the check's features (every row is one, but be safe).
    fids = np.asarray(fids, np.int64)
    order = np.argsort(fids, kind="stable")
    at = np.minimum(np.searchsorted(fids[order], src_fids), max(len(fids) - 1, 0))
    found_row = (fids[order][at] == src_fids) if len(fids) else np.zeros(len(src_fids), bool)
    row = order[at]
    reverse = found_row & flip[row] if len(fids) else found_row
    row_status = np.where(found_row, rw[row] if len(fids) else "undecided", "undecided").astype(object)
    row_findings = np.where(found_row, listed[row] if len(fids) else "", "").astype(object)
    sampled = samples() if samples is not None else None
    source_wkb = wkb
    if reverse.any() or plan.z != "keep":
        from . import z_copy

        flat = None
        if roles is not None and plan.z == "monotonic":  # lines through a waterbody: flat at its outlet's Z
            from ..tile.feature_roles import ROLES

            code = np.where(found_row, np.asarray(roles, np.int64)[row] if len(fids) else -1, -1)
            flat = code == ROLES.index("artificial_path")
        wkb = z_copy.copy_geometries(wkb, reverse, plan.z, sampled, src_fids, plan.snap, flat)
    if plan.swap and reverse.any():
        from .z_copy import swapped

        data, masks = swapped(data, masks, names, plan.swap, reverse)
    counts = {s: int((row_status == s).sum()) for s in RW_STATUSES}
    role_code = None
    if roles is not None:
        role_code = np.where(found_row, np.asarray(roles, np.int64)[row] if len(fids) else -1, -1)
    new_fids, types = src_fids, None
    if plan.culverts:
        wkb, new_fids, data, masks, row_status, row_findings, role_code, types = cut_at_culverts(
            wkb, source_wkb, src_fids, reverse, sampled, found, status, plan, data, masks, row_status, row_findings,
            role_code, culverts)
    geometry_type = written_type(info.get("geometry_type"), wkb)
    fields, values, field_masks = list(names), list(data), list(masks)
    layer_options = {}
    if driver == "GPKG":
        fid_column = info.get("fid_column") or "fid"
        if fid_column.lower() in [n.lower() for n in names]:  # a Shapefile's own FID field, say
            fid_column = "rw_fid"
        fields, values, field_masks = [fid_column] + fields, [new_fids] + values, [None] + field_masks
        layer_options = {"FID": fid_column, "SPATIAL_INDEX": "YES"}
    elif driver == "GeoJSON" and "id" not in [n.lower() for n in names]:  # else the source's own id field stays
        fields, values, field_masks = ["id"] + fields, [new_fids] + values, [None] + field_masks
        layer_options = {"ID_FIELD": "id"}
    fields += list(plan.fields)
    values += [row_status, row_findings]
    field_masks += [None, None]
    if role_code is not None:
        from ..tile.feature_roles import ROLES

        fields.append(ROLE_FIELD)
        values.append(np.array(ROLES + ("",), dtype=object)[role_code])
        field_masks.append(role_code < 0)
    if types is not None:
        fields += [TYPE_FIELD, SOURCE_FIELD]
        values += types
        field_masks += [None, None]
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    stem, ext = os.path.splitext(base)
    tmp = os.path.join(folder, f"{stem}.part{ext}")
    for old in (shapefile_files(tmp) if driver == "ESRI Shapefile" else [tmp]):
        if os.path.exists(old):
            os.remove(old)
    try:
        if plan.into:
            copied_geopackage(path, tmp)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pyogrio.raw.write(tmp, wkb, values, fields, field_mask=field_masks, layer=info["layer_name"],
                              driver=driver, geometry_type=geometry_type, crs=meta.get("crs"),
                              encoding="UTF-8" if driver == "ESRI Shapefile" else None, promote_to_multi=False,
                              layer_options=layer_options, dataset_options={"VERSION": "1.2"} if driver == "GPKG"
                              and not plan.into else None)
        if driver == "ESRI Shapefile":
            for part in shapefile_files(tmp):
                os.replace(part, os.path.join(folder, stem + os.path.splitext(part)[1]))
        else:
            os.replace(tmp, path)
            for stale in (path + "-wal", path + "-shm"):  # the old file's, whose content the copy holds
                if plan.into and os.path.exists(stale):
                    os.remove(stale)
    except Exception as e:
        for part in (shapefile_files(tmp) if driver == "ESRI Shapefile" else [tmp]):
            if os.path.exists(part):
                os.remove(part)
        if isinstance(e, CliError):
            raise
        raise CliError(f"cannot write the corrected copy {path}: {library_message(e)}") from None
    return counts


def cut_at_culverts(wkb, source_wkb, fids, reverse, sampled, found, status, plan, data, masks, row_status,
                    row_findings, role_code, into):
    """The copy's rows with its lines cut at their culverts (output/culverts): each cut line's
    first piece in its row, its other pieces appended with new ids after the largest, every piece
    with the line's fields; rw_type (culvert, else the role or empty) and rw_source (the id it was
    cut from). INTO gets the culverts' table."""
    from . import culverts as cv
    from .z_copy import dem_at_vertices

    geoms = shapely.from_wkb(source_wkb, on_invalid="ignore")
    counts = np.where(shapely.is_missing(geoms), 0, shapely.get_num_coordinates(geoms)).astype(np.int64)
    dem = dem_at_vertices(sampled, fids, counts) if sampled is not None else np.full(int(counts.sum()), np.nan)
    dem = cv.copy_order_dem(dem, counts, reverse)
    cut = cv.cut_lines(wkb, fids, dem, found, status, found.get("bands"), plan.z == "monotonic")
    first, later = cut["first"], ~cut["first"]
    wkb = np.array(wkb, dtype=object, copy=True)
    wkb[cut["rows"][first]] = cut["wkb"][first]
    rows = np.r_[np.arange(len(fids)), cut["rows"][later]].astype(np.int64)
    top = int(fids.max()) if len(fids) else -1
    new_fids = np.r_[fids, top + 1 + np.arange(int(later.sum()))].astype(np.int64)
    piece_fids = np.zeros(len(first), np.int64)
    piece_fids[first] = fids[cut["rows"][first]]
    piece_fids[later] = new_fids[len(fids):]
    data = [d[rows] for d in data]
    masks = [m[rows] if m is not None else None for m in masks]
    connector = np.r_[np.zeros(len(fids), bool), cut["connector"][later]]
    connector[cut["rows"][first & cut["connector"]]] = True  # a line wholly over its obstacle
    if role_code is not None:
        from ..tile.feature_roles import ROLES

        role_code = role_code[rows]
        kind = np.array(ROLES + ("",), dtype=object)[role_code]
    else:
        kind = np.full(len(rows), "", dtype=object)
    kind = np.where(connector, cv.CULVERT, kind).astype(object)
    if into is not None:
        table = cut["culverts"]
        if table is not None:
            table["fid"] = piece_fids[cut["connector"]]
        into.append({"table": table, "skipped": cut["skipped"]})
    return (np.r_[wkb, cut["wkb"][later]].astype(object), new_fids, data, masks, row_status[rows], row_findings[rows],
            role_code, [kind, fids[rows]])
