"""The QA report of a check, to hand in with a delivery: DIR/qa.html (the inputs and the options
used, the verdict's shares, counts and rates per check with their review state, the overview and
a map per kind of finding, a stratified random sample for visual review, who reviewed what and
when) and DIR/findings.csv (every finding, with its position). Read from the check's folder, in
either layout; written under a temporary name, then renamed."""

import collections
import csv
import datetime
import json
import os
import warnings

import numpy as np

from ..errors import CliError, library_message, need
from ..gpkg import read_columns
from . import qa_maps, qa_page
from .finding_looks import LOOKS
from .qa_sample import stratified_sample
from .review_status import STATUSES

Layer = collections.namedtuple("Layer", "columns geoms integers")

PAGE = "qa.html"
TABLE = "findings.csv"
SAMPLE = 50  # features in the sample for visual review, at least one per stratum
# A text cell starting so is a formula to a spreadsheet: written after a quote, it stays text.
FORMULA = ("=", "+", "-", "@", "\t", "\r")
NEAR_ROAD = 10.0  # metres: a climb this near an embankment is a road crossing

# What the check's options mean, for the reviewer who reads the report without the command.
MEANINGS = {
    "snap": "line ends within this distance (m) are joined, and ends this near another line split it",
    "split": "features are split where another line ends on them",
    "fill_nodata": "cells without data were filled from the cells around them",
    "network_field": "the field that numbers the networks",
    "layer": "the layer of the line source",
    "band": "the raster band of the elevations",
    "nodata": "the value of cells without data, where the raster does not say it",
    "z_unit": "the unit of the DEM's elevations (m, ft, us-ft), converted to metres when read",
    "corrected": "the corrected copy of the lines",
    "accept": "places (culverts, roads, dams) near which findings start accepted",
    "accept_layer": "the layer of the places of --accept",
    "accept_kinds": "the kinds of findings that the places accept",
    "layout": "one GeoPackage (single) or one per block of tiles (blocks)",
    "min_link": "a link (a line between two nodes) shorter than this (m) is a short_link",
    "min_vertex_gap": "vertices closer than this (m) to the one before are close_vertices (none: not checked)",
    "overshoot": "a line that crosses another and ends within this (m) beyond it is an overshoot",
    "type_field": "the field of the lines' types, which give each line its role",
    "type_map": "the values of the type field mapped to roles",
    "waterbodies": "lakes and ponds: the lines inside are artificial paths",
    "direction_field": "the field of the directions the user knows (with, against, unknown): they hold",
    "direction_values": "the direction field's values for with, against and unknown",
    "outlets": "points where the user knows water leaves the network",
    "sinks": "closed basins the user knows (points or polygons): they hold their water",
    "storage_mm": "a closed depression ends a part of the network only where it holds this much runoff (mm) "
                  "from its catchment; else it fills and spills",
    "z_tolerance": "a vertex's Z may lie this far (m) from the DEM before it is a z_offset (none: 3 times the "
                   "DEM's noise, at least 0.3)",
    "z_samples": "the DEM was sampled at the features' own vertices, for the corrected copy's Z or culverts",
    "z": "the corrected copy's Z: keep (the lines' own), dem (the DEM's), monotonic (the DEM's made to fall "
         "downstream)",
    "swap_fields": "fields whose values the corrected copy swaps where it reverses a line",
    "culverts": "the corrected copy's lines were cut where they climb over an embankment or a narrow obstacle, a "
                "connector across each (the culverts layer)",
}
STAMPED = ("waterbodies", "outlets", "sinks")  # files the check keeps as (path, size, time)
SPECIAL = {"headwaters": "features that start at a channel head", "confluences": "features that end at a confluence",
           "road crossings": "features that climb within 10 m of an embankment",
           "culverts": "features cut for a culvert (--culverts), and climbs accepted by the reviewer or at the "
                       "user's places",
           "isolated networks": "features of a part with no outlet in the data"}


def sources(folder):
    """Where the check in FOLDER keeps each layer: (path, layer name or None)."""
    single = os.path.join(folder, "network.gpkg")
    if os.path.isfile(single):
        return lambda layer: (single, layer)
    blocks = os.path.join(folder, "network")
    if os.path.isdir(blocks):
        return lambda layer: (os.path.join(blocks, f"{layer}.vrt"), None)
    raise CliError(f"{folder} holds no check's results (network.gpkg or network/): give the folder of rillward check")


def read_layer(where, layer, required=True):
    """The Layer (columns by name, shapely geometries, the whole-number fields), or None where
    the layer is not there."""
    need("report", "pyogrio")
    import shapely

    path, name = where(layer)
    if not os.path.exists(path):
        if required:
            raise CliError(f"{path} is missing: the check's results are not whole; run rillward check again")
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if name is not None:
                import pyogrio
                if name not in [str(n) for n in pyogrio.list_layers(path)[:, 0]]:
                    if required:
                        raise CliError(f"{path} has no layer {name}: it was not written by rillward check")
                    return None
            meta, _, wkb, data = read_columns(path, layer=name)
    except CliError:
        raise
    except Exception as e:
        raise CliError(f"cannot read the layer {layer} of {path}: {library_message(e)}") from None
    columns = {str(k): v for k, v in zip(meta["fields"], data)}
    # Whole-number fields come as floats where they hold NULLs: the table writes them as integers.
    integers = {str(k) for k, d in zip(meta["fields"], meta["dtypes"]) if np.dtype(d).kind in "iu"}
    geoms = shapely.from_wkb(wkb, on_invalid="ignore") if wkb is not None else np.zeros(0, object)
    return Layer(columns, geoms, integers)


def point_keys(xy):
    """A key per point, equal for points within a millimetre on the same grid."""
    q = np.round(np.asarray(xy, float) * 1000).astype(np.int64)
    return q[:, 0] * 4_000_000_007 + q[:, 1]


def special_cases(features, polylines, nodes, findings, embankments, culverts=None):
    """The special cases' features: name -> source_fid."""
    import shapely

    fid = np.asarray(polylines.columns["source_fid"], np.int64)
    geoms = polylines.geoms
    ok = ~shapely.is_missing(geoms) & ~shapely.is_empty(geoms)
    start = shapely.get_coordinates(shapely.get_point(geoms[ok], 0))
    end = shapely.get_coordinates(shapely.get_point(geoms[ok], -1))
    fid = fid[ok]
    kind = np.asarray(nodes.columns["kind"], dtype=object).astype(str)
    node_xy = shapely.get_coordinates(nodes.geoms)
    out = {}
    if len(node_xy) == len(kind) and len(start):
        # Polylines run in flow direction: a headwater starts at a source, a tributary ends at a confluence.
        out["headwaters"] = fid[np.isin(point_keys(start), point_keys(node_xy[kind == "source"]))]
        out["confluences"] = fid[np.isin(point_keys(end), point_keys(node_xy[kind == "confluence"]))]
    f_kind = np.asarray(findings.columns["kind"], dtype=object).astype(str)
    f_fid = np.asarray(findings.columns["source_fid"], float)
    f_status = status_of(findings.columns, len(f_kind))
    climbs = (f_kind == "climb") & np.isfinite(f_fid)
    if embankments is not None and len(embankments.geoms) and climbs.any():
        tree = shapely.STRtree(embankments.geoms)
        hit, _ = tree.query(findings.geoms[climbs], predicate="dwithin", distance=NEAR_ROAD)
        out["road crossings"] = f_fid[climbs][np.unique(hit)].astype(np.int64)
    out["culverts"] = f_fid[climbs & (f_status == "accepted")].astype(np.int64)
    if culverts is not None and "source_fid" in culverts.columns:  # those --culverts cut in
        cut = np.asarray(culverts.columns["source_fid"], float)
        out["culverts"] = np.unique(np.r_[out["culverts"], cut[np.isfinite(cut)].astype(np.int64)])
    isolated = (f_kind == "isolated") & np.isfinite(f_fid)
    out["isolated networks"] = f_fid[isolated].astype(np.int64)
    return out


def status_of(columns, n):
    status = columns.get("status")
    if status is None:
        return np.full(n, "open", dtype=object)
    return np.array(["open" if s is None else str(s).strip().lower() for s in status.tolist()], dtype=object)


def verdict_of(against, pieces):
    """Per feature: flip, keep, no verdict, or not checked."""
    return np.where(pieces <= 0, "not checked", np.where(against == 1, "flip", np.where(against == 0, "keep",
                                                                                         "no verdict")))


def shown_value(value):
    if value is None:
        return "not given"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, (list, tuple)):
        return ", ".join(str(v) for v in value)
    return "" if value is None else str(value)


def shown_option(key, value):
    """An option as the user gave it: a file by its path (the check keeps its size and time too),
    the fields to swap as FROM:TO."""
    if key in STAMPED and isinstance(value, list) and value:
        value = value[0]
    elif key == "accept" and isinstance(value, list):
        value = [v[0] if isinstance(v, list) else v for v in value]
    elif key == "swap_fields" and isinstance(value, list):
        value = [":".join(map(str, v)) if isinstance(v, list) else v for v in value] or None
    return shown_value(value)


def report_figures(folder, seed=0, size=SAMPLE):
    """Everything the page shows, read from the check's FOLDER."""
    import shapely

    try:
        with open(os.path.join(folder, "check.json"), encoding="utf-8") as f:
            record = json.load(f)
    except FileNotFoundError:
        raise CliError(f"{folder} is not the folder of a check (no check.json): give the folder of rillward "
                       f"check") from None
    except (OSError, ValueError) as e:
        raise CliError(f"cannot read {os.path.join(folder, 'check.json')}: {library_message(e)}") from None
    options = record.get("options") or {}
    where = sources(folder)
    features = read_layer(where, "features")
    polylines = read_layer(where, "polylines")
    nodes = read_layer(where, "nodes")
    findings = read_layer(where, "findings")
    embankments = read_layer(where, "embankments", required=False)
    culverts = read_layer(where, "culverts", required=False)
    tiles = read_layer(where, "tiles", required=False)

    f_fid = np.asarray(features.columns["source_fid"], np.int64)
    against = np.nan_to_num(np.asarray(features.columns["against_flow"], float), nan=-1)
    pieces = np.nan_to_num(np.asarray(features.columns["pieces"], float), nan=0)
    verdict = verdict_of(against, pieces)
    checked = int((pieces > 0).sum())

    kinds = np.asarray(findings.columns["kind"], dtype=object).astype(str)
    n = len(kinds)
    severity = np.nan_to_num(np.asarray(findings.columns["severity"], float), nan=9).astype(int)
    status = status_of(findings.columns, n)
    known = list(dict.fromkeys([*STATUSES, "withdrawn"]))
    shown_statuses = known + sorted(set(status.tolist()) - set(known))
    checks = []
    for kind in sorted(set(kinds.tolist()), key=lambda k: (int(severity[kinds == k].min()), k)):
        at = kinds == kind
        values, counts = np.unique(status[at], return_counts=True)
        checks.append({"kind": kind, "severity": int(severity[at].min()), "count": int(at.sum()),
                       "rate": f"{1000 * at.sum() / max(checked, 1):.2f}",
                       "statuses": dict(zip(values.tolist(), counts.tolist())),
                       "means": LOOKS[kind].style_label if kind in LOOKS else kind.replace("_", " ")})

    # Maps: the lines once as a backdrop, then each kind's points over it.
    geoms = features.geoms
    ok = ~shapely.is_missing(geoms) & ~shapely.is_empty(geoms)
    coords, index = shapely.get_coordinates(geoms[ok], return_index=True)
    extent = qa_maps.square_extent(coords)
    starts = np.flatnonzero(np.r_[True, index[1:] != index[:-1]]) if len(index) else np.zeros(0, int)
    image = qa_maps.backdrop(coords, starts, extent)
    finding_xy = shapely.get_coordinates(findings.geoms) if n else np.zeros((0, 2))
    maps = {c["kind"]: qa_maps.kind_map(image, extent, c["kind"], finding_xy[kinds == c["kind"]]) for c in checks} \
        if len(finding_xy) == n else {}
    overview = None
    for name in ("overview.png",):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                overview = f.read()
        except OSError:
            pass

    # The sample: per verdict, per kind of finding, per special case.
    strata = {f"verdict: {v}": f_fid[verdict == v] for v in ("flip", "keep", "no verdict")}
    has_fid = np.isfinite(np.asarray(findings.columns["source_fid"], float))
    finding_fids = np.asarray(findings.columns["source_fid"], float)
    for kind in sorted(set(kinds.tolist())):
        strata[f"finding: {kind}"] = finding_fids[(kinds == kind) & has_fid].astype(np.int64)
    for name, fids in special_cases(features, polylines, nodes, findings, embankments, culverts).items():
        strata[name] = fids
    roles = features.columns.get("role")  # the lines' types (--type-field, --waterbodies): one stratum each
    if roles is not None:
        roles = np.array(["" if r is None else str(r) for r in roles.tolist()], dtype=object)
        for role in sorted(set(roles.tolist()) - {""}):
            strata[f"type: {role}"] = f_fid[roles == role]
    ids, names = stratified_sample(strata, size, seed)
    row_of = {int(v): k for k, v in enumerate(f_fid.tolist())}
    sample = []
    by_feature = {}
    for fid, kind in zip(finding_fids[has_fid].astype(np.int64).tolist(), kinds[has_fid].tolist()):
        by_feature.setdefault(fid, set()).add(kind)
    for k, (fid, stratum) in enumerate(zip(ids.tolist(), names.tolist())):
        row = row_of.get(fid)
        xy = (np.nan, np.nan)
        if row is not None and ok[row]:
            p = shapely.line_interpolate_point(geoms[row], 0.5, normalized=True)
            xy = (p.x, p.y)
        sample.append((k + 1, stratum, fid, verdict[row] if row is not None else "",
                       f"{xy[0]:.1f}", f"{xy[1]:.1f}", ", ".join(sorted(by_feature.get(fid, ())))))
    present = [s for s in SPECIAL if len(strata.get(s, ()))]
    absent = [s for s in SPECIAL if s not in present]
    sample_note = (f"{len(ids)} features drawn at random (seed {seed}) from {sum(1 for v in strata.values() if len(v))} "
                   f"strata, at least one from each: every verdict, every kind of finding, every type, and "
                   f"{', '.join(present) or 'no special case'}" +
                   (f" ({', '.join(absent)}: none in this check)" if absent else "") +
                   ". Open each in QGIS by its source_fid and judge its direction on the DEM.")

    # Review: totals, and who reviewed what and when where the findings say it.
    values, counts = np.unique(status, return_counts=True)
    review_totals = dict(zip(values.tolist(), counts.tolist()))
    reviewers = []
    by = findings.columns.get("reviewed_by")
    at_ = findings.columns.get("reviewed_at")
    if by is not None:
        who = np.array(["" if v is None else str(v).strip() for v in by.tolist()], dtype=object)
        when = np.array(["" if v is None else str(v) for v in (at_.tolist() if at_ is not None else [None] * n)],
                        dtype=object)
        for name in sorted(set(who.tolist()) - {""}):
            times = sorted(t for t in when[who == name].tolist() if t)
            reviewers.append((name, int((who == name).sum()), times[0] if times else "", times[-1] if times else ""))

    verdict_rows = [(label, int((verdict == v).sum()), f"{100 * (verdict == v).sum() / max(checked, 1):.2f} %")
                    for label, v in (("kept: digitised in flow direction", "keep"),
                                     ("to flip: digitised against the flow", "flip"),
                                     ("without a verdict", "no verdict"))]
    verdict_rows.append(("checked", checked, "100.00 %"))
    inputs = [("check folder", os.path.abspath(folder)),
              ("line features", shown_value(options.get("lines"))),
              ("rasters", f"{len(options.get('dems') or [])}: " + shown_value((options.get("dems") or [])[:5]) +
               (" ..." if len(options.get("dems") or []) > 5 else ""))]
    if tiles is not None:
        t_status = np.asarray(tiles.columns.get("status", np.zeros(0, object)), dtype=object).astype(str)
        values, counts = np.unique(t_status, return_counts=True)
        inputs.append(("tiles", f"{len(t_status)}: " + ", ".join(f"{c} {v}" for v, c in zip(values, counts))))
    inputs.append(("features checked", f"{checked} in {len(polylines.geoms)} polylines"))
    option_rows = [(k, shown_option(k, v), MEANINGS.get(k, "")) for k, v in options.items()
                   if k not in ("lines", "dems", "keep_inputs")]
    files = [("every finding as a table (findings.csv)", TABLE)]
    files += [("the layers (network.gpkg)", "network.gpkg")] if os.path.isfile(os.path.join(folder, "network.gpkg")) \
        else [("the layers' index (network/)", "network/")]
    if overview is not None:
        files.append(("the overview map (overview.png)", "overview.png"))
    return {"title": f"Rillward QA report: {os.path.basename(os.path.abspath(folder))}",
            "subtitle": f"written {datetime.datetime.now().astimezone().isoformat(timespec='seconds')} from the "
                        f"check in {os.path.abspath(folder)}",
            "inputs": inputs, "options": option_rows, "verdict": verdict_rows, "checks": checks,
            "statuses": shown_statuses, "maps": maps, "overview": overview, "sample": sample,
            "sample_note": sample_note, "review_totals": review_totals, "reviewers": reviewers, "files": files,
            "findings": findings, "finding_xy": finding_xy}


def write_table(path, findings, xy):
    """findings.csv: x, y, then every column of the findings layer as the check (and the reviewer)
    left it."""
    columns, integers = findings.columns, findings.integers
    names = list(columns)
    n = len(xy)

    def cells(k):
        values = columns[k]
        if k in integers and values.dtype.kind == "f":
            return ["" if v != v else int(v) for v in values.tolist()]
        return ["" if v is None or (isinstance(v, float) and v != v) else
                "'" + v if isinstance(v, str) and v.startswith(FORMULA) else v for v in values.tolist()]

    cols = [np.round(xy[:, 0], 3).tolist(), np.round(xy[:, 1], 3).tolist()] + [cells(k) for k in names]
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["x", "y"] + names)
        w.writerows(zip(*cols) if n else [])


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_qa(folder, seed=0, size=SAMPLE):
    """Writes DIR/qa.html and DIR/findings.csv; returns their paths and the figures."""
    qa = report_figures(folder, seed, size)
    page_path, table_path = os.path.join(folder, PAGE), os.path.join(folder, TABLE)
    try:
        for path, write in ((table_path, lambda p: write_table(p, qa["findings"], qa["finding_xy"])),
                            (page_path, lambda p: write_text(p, qa_page.page(qa)))):
            part = path + ".part"
            write(part)
            os.replace(part, path)
    except OSError as e:
        for path in (page_path, table_path):
            if os.path.exists(path + ".part"):
                os.remove(path + ".part")
        raise CliError(f"cannot write the QA report in {folder}: {library_message(e)}") from None
    return page_path, table_path, qa
