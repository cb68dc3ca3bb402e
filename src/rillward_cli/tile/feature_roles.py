"""What kind of line each feature is (its role), from a type field and lakes: stream, canal (canal
or ditch: managed flow), connector (connector or culvert), pipeline, artificial_path (through a
lake), coastline, drainageway. --type-field NAME names the field; --type-map VALUE:ROLE,... maps
its values, over defaults for NHD-like FType, FCode and feature type names; a value the map does
not hold is a stream. --waterbodies FILE (polygons): a line at least half inside one is an
artificial path."""

import numpy as np

from ..errors import CliError, UsageError, library_message, need

ROLES = ("stream", "canal", "connector", "pipeline", "artificial_path", "coastline", "drainageway")
STREAM, CANAL, CONNECTOR, PIPELINE, ARTIFICIAL_PATH, COASTLINE, DRAINAGEWAY = range(len(ROLES))
# Names a map may give a role by.
ROLE_NAMES = {**{name: code for code, name in enumerate(ROLES)}, "ditch": CANAL, "culvert": CONNECTOR,
              "artificialpath": ARTIFICIAL_PATH, "river": STREAM}
# NHD-like FType codes and feature type names; an FCode (five digits) is its FType and two more.
DEFAULT_MAP = {"460": STREAM, "streamriver": STREAM, "336": CANAL, "canalditch": CANAL, "334": CONNECTOR,
               "connector": CONNECTOR, "428": PIPELINE, "pipeline": PIPELINE, "558": ARTIFICIAL_PATH,
               "artificialpath": ARTIFICIAL_PATH, "566": COASTLINE, "coastline": COASTLINE, "468": DRAINAGEWAY,
               "drainageway": DRAINAGEWAY}
INSIDE = 0.5  # share of a line's length inside a waterbody that makes it an artificial path


def value_key(value):
    """A field value as the map knows it: lower case, letters and digits only; a whole number as
    its digits, an FCode (five digits) as its FType."""
    if value is None:
        return ""
    if isinstance(value, (int, float, np.integer, np.floating)):
        if not np.isfinite(value) or value != np.round(value):
            return str(value)
        value = str(int(value))
    text = "".join(c for c in str(value).lower() if c.isalnum())
    if text.isdigit() and len(text) == 5:
        return text[:3]
    return text


def parse_type_map(text):
    """--type-map VALUE:ROLE,...: the defaults with these values added (the given ones win)."""
    mapping = dict(DEFAULT_MAP)
    if text is None:
        return mapping
    for item in [i for i in str(text).split(",") if i.strip()]:
        value, colon, role = item.rpartition(":")
        code = ROLE_NAMES.get("".join(c for c in role.lower() if c.isalnum() or c == "_"))
        if not colon or not value.strip():
            raise UsageError(f"--type-map {text}: give VALUE:ROLE pairs separated by commas (such as "
                             f"336:canal,Culvert:connector), not {item!r}")
        if code is None:
            raise UsageError(f"--type-map {text}: {role.strip()!r} is no role; give one of {', '.join(ROLES)}")
        mapping[value_key(value.strip())] = code
    return mapping


def map_as_given(mapping):
    """The map as a record keeps it (sorted pairs of value and role name)."""
    return sorted([k, ROLES[v]] for k, v in mapping.items())


def mapping_of(record):
    return None if record is None else {k: ROLES.index(v) for k, v in record}


def value_roles(values, mapping):
    """Per value its role code, and whether the map knows it (else a stream)."""
    keys = np.array([value_key(v) for v in values], dtype=object)
    uniq, inverse = np.unique(keys.astype(str), return_inverse=True)
    codes = np.array([mapping.get(k, -1) for k in uniq.tolist()], np.int64)[inverse.ravel()] if len(uniq) else \
        np.zeros(0, np.int64)
    known = codes >= 0
    return np.where(known, codes, STREAM).astype(np.int8), known


def unknown_text(values, known, field):
    """One sentence for the values the map does not hold, with their counts."""
    names, counts = np.unique(np.array(["NULL" if v is None else str(v) for v in np.asarray(values, object)[~known]]),
                              return_counts=True)
    order = np.argsort(-counts, kind="stable")[:10]
    listed = ", ".join(f"{names[k]} ({counts[k]})" for k in order) + (" ..." if len(names) > 10 else "")
    count = int((~known).sum())
    return (f"{count} feature{'s have' if count != 1 else ' has'} a {field} value that no role is mapped to, taken as "
            f"stream{'s' if count != 1 else ''}: {listed} (give --type-map VALUE:ROLE to map them)")


def read_waterbodies(path, bbox=None):
    """The polygons of --waterbodies (those reaching into BBOX, when given), their coordinates as
    read."""
    pyogrio = need("gis", "pyogrio")
    import shapely
    import warnings

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _, _, wkb, _ = pyogrio.raw.read(path, read_geometry=True, columns=[], bbox=bbox)
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read --waterbodies {path}: {library_message(e)}") from None
    geoms = shapely.from_wkb(wkb, on_invalid="ignore")
    kinds = shapely.get_type_id(geoms)
    areal = (kinds == shapely.GeometryType.POLYGON) | (kinds == shapely.GeometryType.MULTIPOLYGON)
    if bbox is None and len(geoms) and not areal.any():
        raise CliError(f"--waterbodies {path} holds no polygons: give the lakes and ponds as polygons")
    return shapely.make_valid(geoms[areal])


def inside_waterbodies(geoms, lakes):
    """Per line geometry: at least INSIDE of its length lies inside a waterbody."""
    import shapely

    inside = np.zeros(len(geoms), bool)
    if lakes is None or not len(lakes) or not len(geoms):
        return inside
    tree = shapely.STRtree(lakes)
    line, lake = tree.query(geoms, predicate="intersects")
    if not len(line):
        return inside
    length = shapely.length(shapely.intersection(geoms[line], lakes[lake]))
    within = np.bincount(line, weights=length, minlength=len(geoms))
    total = shapely.length(geoms)
    return within >= INSIDE * np.where(total > 0, total, np.inf)


def end_in_waterbodies(xy, lakes, reach):
    """Per position: inside a waterbody or within REACH metres of one."""
    import shapely

    near = np.zeros(len(xy), bool)
    if lakes is None or not len(lakes) or not len(xy):
        return near
    tree = shapely.STRtree(lakes)
    point, _ = tree.query(shapely.points(xy), predicate="dwithin", distance=reach)
    near[point] = True
    return near


def feature_roles(values, geoms, mapping, lakes):
    """Per feature its role code: by its type value (VALUES, None without a type field) and lakes."""
    roles = np.zeros(len(geoms), np.int8) if values is None else value_roles(values, mapping)[0]
    inside = inside_waterbodies(geoms, lakes)
    # A coastline stays a coastline along a lake's shore.
    roles[inside & (roles != COASTLINE)] = ARTIFICIAL_PATH
    return roles
