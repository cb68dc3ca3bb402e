"""The user's places (--accept: known culverts, roads, dams) and what they accept: a finding of a
kind a culvert explains (a climb, a conflict, an embankment, a crossing; or the kinds given)
within NEAR metres of one of them starts accepted, its note naming the place. A flip never is: a
culvert does not reverse a line; nor a known_conflict: the user's own direction against the
ground. Read from any GDAL vector source, every layer with geometry or the one given."""

import dataclasses
import os
import warnings

import numpy as np
import shapely

from ..errors import CliError, UsageError, library_message, need

NEAR = 5.0  # metres, as the review's own
DEFAULT_KINDS = ("climb", "conflict", "embankment", "crossing")
# A reversed line, a part with no way out, a broken connection: no culvert's doing; the user's own
# direction against the ground is for a person to settle.
NEVER = ("flip", "isolated", "improper_end", "known_conflict")
WHY_NEVER = {"flip": "a line to reverse is no culvert's doing",
             "isolated": "a part with no way out is no culvert's doing",
             "improper_end": "a broken connection is no culvert's doing",
             "known_conflict": "a direction the user gives against the ground is for a person to settle"}
CSV_HINT = "ogr2ogr -oo X_POSSIBLE_NAMES=x -oo Y_POSSIBLE_NAMES=y places.gpkg FILE.csv"


@dataclasses.dataclass
class Places:
    """The places' geometries in the check's CRS, each one's name for a note, and the kinds of
    findings they accept."""
    geoms: np.ndarray
    names: np.ndarray
    kinds: tuple


def accepted_kinds(text):
    """The kinds of --accept-kinds (comma-separated); None: the default ones."""
    from ..analysis.findings import FINDING_KINDS

    if text is None:
        return DEFAULT_KINDS
    kinds = tuple(k.strip() for k in str(text).split(",") if k.strip())
    never = [k for k in kinds if k in NEVER]
    if never:
        raise UsageError(f"--accept-kinds {text}: a place never accepts a {never[0]} ({WHY_NEVER[never[0]]}); give "
                         f"some of {', '.join(k for k in FINDING_KINDS if k not in NEVER)}")
    unknown = [k for k in kinds if k not in FINDING_KINDS]
    if unknown or not kinds:
        raise UsageError(f"--accept-kinds {text}: {'no kind of finding ' + unknown[0] if unknown else 'no kind given'}"
                         f"; give some of {', '.join(k for k in FINDING_KINDS if k not in NEVER)}, comma-separated")
    return kinds


def layers_with_geometry(path, layer):
    """The layers of PATH to read: LAYER, or every one with geometry; a source without any is refused."""
    pyogrio = need("report", "pyogrio")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            listed = [(str(n), t) for n, t in pyogrio.list_layers(path)]
    except Exception as e:
        raise CliError(f"cannot read the places of --accept {path}: {library_message(e)}") from None
    names = [n for n, _ in listed]
    if layer is not None:
        if layer not in names:
            raise CliError(f"--accept-layer {layer}: {path} has no such layer (its layers: {', '.join(names) or 'none'})")
        listed = [(n, t) for n, t in listed if n == layer]
    chosen = [n for n, t in listed if t is not None]
    if not chosen:
        what = f"the layer {layer} is" if layer is not None else \
            f"{'its only layer' if len(listed) == 1 else 'none of its layers'}" + \
            f" ({', '.join(names)}) {'is' if len(listed) == 1 else 'has'}"
        raise CliError(f"--accept {path} holds no geometry ({what} a table without one): give points, lines or polygons "
                       f"of the places whose findings are known; a table of x, y as points: {CSV_HINT}")
    return chosen


def read_places(path, crs, layer=None, kinds=None, say=None):
    """The places of PATH (every layer with geometry, or LAYER) in the check's CRS (a layer in
    another CRS is refused), accepting KINDS (None: the default ones)."""
    pyogrio = need("report", "pyogrio")
    geoms, names, said = [], [], []
    for name in layers_with_geometry(path, layer):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                meta, fids, wkb, _ = pyogrio.raw.read(path, layer=name, read_geometry=True, columns=[],
                                                      return_fids=True)
        except Exception as e:
            raise CliError(f"cannot read the places of --accept {path} (layer {name}): {library_message(e)}") from None
        if crs is not None and meta.get("crs") is not None:
            from rasterio.crs import CRS

            if CRS.from_user_input(meta["crs"]) != CRS.from_user_input(crs):
                raise CliError(f"--accept {path} is in {meta['crs']} (layer {name}), not in the lines' CRS: reproject "
                               f"it into theirs")
        g = shapely.from_wkb(np.asarray(wkb, dtype=object), on_invalid="ignore") if wkb is not None and len(wkb) \
            else np.array([], dtype=object)
        keep = ~shapely.is_missing(g) & ~shapely.is_empty(g) if len(g) else np.zeros(0, bool)
        if keep.any():
            geoms.append(g[keep])
            names.append(np.array([f"feature {f} of {os.path.basename(path)}, layer {name}"
                                   for f in np.asarray(fids)[keep].tolist()], dtype=object))
            said.append(f"{name} ({int(keep.sum())})")
    if not geoms:
        raise CliError(f"--accept {path} holds no geometries: give points, lines or polygons of the places whose "
                       f"findings are known (culverts, roads, dams)")
    kinds = tuple(kinds or DEFAULT_KINDS)
    if say is not None:
        say(f"--accept {path}: the places of the layer{'s' if len(said) > 1 else ''} {', '.join(said)} accept the "
            f"findings of kind {', '.join(kinds)} within {NEAR:g} m of them")
    return Places(np.concatenate(geoms), np.concatenate(names), kinds)


def accepted_by(found, places):
    """Per finding of FOUND (x, y, kind): whether one of PLACES accepts it, and the note that says
    which (the nearest within NEAR metres)."""
    x, y = np.asarray(found["x"], float), np.asarray(found["y"], float)
    hit = np.zeros(len(x), bool)
    note = np.full(len(x), "", dtype=object)
    if places is None or not len(x):
        return hit, note
    if not isinstance(places, Places):  # bare geometries: the default kinds
        places = Places(np.asarray(places), np.full(len(places), "a place of --accept", dtype=object), DEFAULT_KINDS)
    which = np.flatnonzero(np.isin(np.asarray(found["kind"], dtype=object).astype(str), list(places.kinds)))
    if not len(which):
        return hit, note
    pairs = shapely.STRtree(places.geoms).query_nearest(shapely.points(x[which], y[which]), max_distance=NEAR,
                                                        all_matches=False)
    at, place = which[pairs[0]], pairs[1]
    hit[at] = True
    note[at] = np.array([f"accepted by --accept: within {NEAR:g} m of {n}" for n in places.names[place].tolist()],
                        dtype=object)
    return hit, note
