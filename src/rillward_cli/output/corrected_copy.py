"""The user's line layer written back as it came (the driver of the output's extension:
GeoPackage, Shapefile, GeoJSON; the layer's name, fields, field types and feature ids), each
feature's geometry reversed where the verdict is sure (a flip to make), with rw_status
(reversed, kept, check, undecided) and rw_findings (the kinds of its open findings)."""

import glob
import os
import warnings

import numpy as np
import shapely

from ..errors import CliError, library_message, need

DRIVERS = {".gpkg": "GPKG", ".shp": "ESRI Shapefile", ".geojson": "GeoJSON", ".json": "GeoJSON"}
STATUS_FIELD, FINDINGS_FIELD = "rw_status", "rw_findings"


def driver_of(path):
    """The driver of PATH by its extension; any other is refused before the check starts."""
    driver = DRIVERS.get(os.path.splitext(path)[1].lower())
    if driver is None:
        raise CliError(f"--corrected {path}: give a file ending in .gpkg, .shp or .geojson (the driver is taken "
                       f"from the extension)")
    return driver


def feature_statuses(fids, against, found, status):
    """Per feature of FIDS: rw_status and rw_findings. A feature is reversed where it has a flip
    finding of severity 1 not marked a false alarm; check where it has an open flip of severity 2
    or other open findings; undecided where it has no verdict; else kept. FOUND: the findings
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
    sets, which = np.unique(bits, return_inverse=True)
    names = np.array([",".join(k for i, k in enumerate(FINDING_KINDS) if b >> i & 1) for b in sets.tolist()],
                     dtype=object)
    listed = names[which] if len(fids) else np.zeros(0, dtype=object)
    rw = np.where(np.asarray(against) < 0, "undecided", "kept").astype(object)
    rw[((bits & ~flip_bit) != 0) | unsure] = "check"
    rw[flip] = "reversed"
    return flip, rw, listed


def read_layer(lines, layer):
    """The user's layer as GDAL reads it: meta, fids, wkb, field data (integer fields with NULLs
    back to their type, with their masks), the FID column's name."""
    pyogrio = need("gis", "pyogrio")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        info = pyogrio.read_info(lines, layer=layer)
        meta, fids, wkb, data = pyogrio.raw.read(lines, layer=layer, return_fids=True)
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


def write_corrected(path, lines, layer, fids, against, found, status):
    """The corrected copy of LINES (layer LAYER) at PATH, written under a temporary name and then
    put in place. FIDS, AGAINST: per feature of the check (AGAINST -1: no verdict); FOUND, STATUS: the
    findings and their review. Returns the counts of each rw_status."""
    pyogrio = need("gis", "pyogrio")
    from ..gpkg import FAST_SQLITE

    driver = driver_of(path)
    # Written under a temporary name and renamed when whole: SQLite's journal buys nothing.
    pyogrio.set_gdal_config_options(FAST_SQLITE)
    meta, info, src_fids, wkb, data, masks = read_layer(lines, layer)
    names = [str(n) for n in meta["fields"]]
    for ours in (STATUS_FIELD, FINDINGS_FIELD):
        if ours in names:  # a corrected copy given back as the lines: the check's own columns written anew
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
    if reverse.any():
        k = np.flatnonzero(reverse)
        geoms = shapely.from_wkb(wkb[k], on_invalid="ignore")
        readable = ~shapely.is_missing(geoms)  # curves GEOS cannot read stay as they are
        wkb = wkb.copy()
        # Z and M kept: the WKB written back with every dimension the geometry has.
        wkb[k[readable]] = shapely.to_wkb(shapely.reverse(geoms[readable]), output_dimension=4, flavor="iso")
    fields, values, field_masks = list(names), list(data), list(masks)
    layer_options = {}
    if driver == "GPKG":
        fid_column = info.get("fid_column") or "fid"
        if fid_column.lower() in [n.lower() for n in names]:  # a Shapefile's own FID field, say
            fid_column = "rw_fid"
        fields, values, field_masks = [fid_column] + fields, [src_fids] + values, [None] + field_masks
        layer_options = {"FID": fid_column, "SPATIAL_INDEX": "YES"}
    elif driver == "GeoJSON" and "id" not in [n.lower() for n in names]:  # else the source's own id field stays
        fields, values, field_masks = ["id"] + fields, [src_fids] + values, [None] + field_masks
        layer_options = {"ID_FIELD": "id"}
    elif driver == "ESRI Shapefile" and len(src_fids) and not (src_fids == np.arange(len(src_fids))).all():
        raise CliError(f"--corrected {path}: a Shapefile numbers its features 0, 1, 2, ... and cannot keep the ids of "
                       f"{lines} (from {int(src_fids.min())} to {int(src_fids.max())}): give a .gpkg")
    fields += [STATUS_FIELD, FINDINGS_FIELD]
    values += [row_status, row_findings]
    field_masks += [None, None]
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    stem, ext = os.path.splitext(base)
    tmp = os.path.join(folder, f"{stem}.part{ext}")
    for old in (shapefile_files(tmp) if driver == "ESRI Shapefile" else [tmp]):
        if os.path.exists(old):
            os.remove(old)
    geometry_type = meta.get("geometry_type") or "Unknown"
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pyogrio.raw.write(tmp, wkb, values, fields, field_mask=field_masks, layer=info["layer_name"],
                              driver=driver, geometry_type=geometry_type, crs=meta.get("crs"),
                              encoding="UTF-8" if driver == "ESRI Shapefile" else None, promote_to_multi=False,
                              layer_options=layer_options, dataset_options={"VERSION": "1.2"} if driver == "GPKG"
                              else None)
        if driver == "ESRI Shapefile":
            for part in shapefile_files(tmp):
                os.replace(part, os.path.join(folder, stem + os.path.splitext(part)[1]))
        else:
            os.replace(tmp, path)
    except Exception as e:
        for part in (shapefile_files(tmp) if driver == "ESRI Shapefile" else [tmp]):
            if os.path.exists(part):
                os.remove(part)
        if isinstance(e, CliError):
            raise
        raise CliError(f"cannot write the corrected copy {path}: {library_message(e)}") from None
    return {s: int((row_status == s).sum()) for s in ("reversed", "kept", "check", "undecided")}
