"""The files of a run's input set, from a tile's grid and polylines.

A DEM points file is a header and 1,000,000 lines "easting<TAB>northing<TAB>elevation",
row by row from the north-west corner of the tile, at cell centres. A raw SDP vertices
file is a header and one line of eight fields per vertex:
    x  y  z  vertexIndex  network  segment  distance  flag
where the distance along the polyline is 0 at its first vertex. Beside them: tile.json,
network.npz (what every polyline of the run is) and features.gpkg (the source features as read)."""

import hashlib
import json
import os
import threading

import numpy as np

from .. import fs_paths
from ..arrays import lasts
from ..errors import need
from .frame import CELLS, MODULE_NORTH, MODULE_WEST, TILE_RECORD, module_cells

SET_FILES = ["DEMxyz.txt", "RawSDPs.txt", "tile.json", "network.npz", "features.gpkg"]
NETWORK_ARRAYS = "network.npz"
FEATURES = "features.gpkg"
FEATURES_LAYER = "features"
DEM_HEADER = "X\tY\tZ\n"
SDP_HEADER = "X\tY\tZ\tVtxIndex\tNetwork\tSegment\tDistance\tFlag\n"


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
    return SDP_HEADER.encode() + body


def features_writer(features):
    """Writes the source features, their fields and GDAL's id as source_fid, as read."""
    pyogrio = need("gis", "pyogrio")

    def write(path):
        from ..gpkg import FAST_SQLITE, GPKG_OPTIONS

        pyogrio.set_gdal_config_options(FAST_SQLITE)
        fields = ["source_fid"] + features.fields
        data = [features.fids] + features.field_data
        with fs_paths.for_gdal(path, writing=True) as name:
            pyogrio.raw.write(name, features.wkb, data, fields, layer=FEATURES_LAYER, driver="GPKG",
                              geometry_type=features.geometry_type, crs=features.crs, promote_to_multi=False,
                              dataset_options=GPKG_OPTIONS)
    return write


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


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
    # Ends joined in a crowded cell, pieces left out there: x, y, how far apart, the piece's length;
    # the source fid and the fid it joins (-1 for a piece left out), as 64-bit ids.
    joins = np.asarray(getattr(lines, "joins", np.zeros((0, 6))), float).reshape(-1, 6)
    rows = joins[:, 3:5].astype(np.int64)
    join_fids = np.where(rows >= 0, np.asarray(fids, np.int64)[np.maximum(rows, 0)], -1).reshape(-1, 2)
    return {"xy": lines.xy, "mxy": lines.mxy, "first": first, "feature": lines.feature,
            "source_fid": fids[lines.feature], "part": part, "network": networks[lines.feature], "cut": lines.cut,
            "cross": cross, "dropped": dropped,
            "joins": joins[:, [0, 1, 2, 5]], "join_fids": join_fids,
            # The network checks of the lines as given (c_ and the findings' fields).
            **{f"c_{k}": v for k, v in getattr(lines, "checks", {}).items()}}


COVERED = "covered"  # network.npz: the cells with data before --fill-nodata, where it filled some


def module_values(grid):
    """The DEM's values as the run reads them back from the text prepare writes."""
    return np.where(np.isnan(grid), np.nan, millimetres(grid) / 1000.0)


def ends_on_nodata(arrays, module_grid):
    first = arrays["first"]
    last = lasts(first, len(arrays["mxy"]))
    rows, cols = module_cells(arrays["mxy"][np.r_[first, last]])
    return int(np.isnan(module_grid[rows, cols]).sum())


def write_inputs(fresh, lines, features, networks, grid, dem_written, features_written, record, say, warn,
                 covered=None):
    """The set's files; the DEM text and features.gpkg come from processes of their own (their
    joins DEM_WRITTEN and FEATURES_WRITTEN). COVERED: the cells with data before --fill-nodata
    filled some."""
    arrays = polyline_arrays(lines, features.fids, networks)
    module_grid = module_values(grid)
    on_nodata = ends_on_nodata(arrays, module_grid)
    if on_nodata:
        warn(f"{on_nodata} line ends lie on cells without data: the run's threshold would not be a number and it "
             f"would orient no line; give --fill-nodata to fill the holes from the cells around them")
    holes = int(np.isnan(grid).sum())
    if holes:
        say(f"{holes} cells of the tile have no data and are written as nan")
    record.update(write_set(fresh, arrays, module_grid, lines.piece, dem_written, covered))
    record["ends_on_nodata"] = on_nodata
    features_written()
    with open(os.path.join(fresh, TILE_RECORD), "w") as f:
        json.dump(record, f, indent=1)
        f.write("\n")


def write_set(folder, arrays, module_grid, piece, dem_hash, covered=None):
    """RawSDPs.txt and network.npz; returns the counts and hashes for tile.json. DEM_HASH is the
    DEM text's hash, or a function that gives it once its writer is done."""
    sdp_hash = write_file(os.path.join(folder, "RawSDPs.txt"),
                          sdp_bytes(arrays["mxy"], piece, arrays["network"]))
    np.savez(os.path.join(folder, NETWORK_ARRAYS), grid=module_grid, **arrays, **coverage(covered, module_grid))
    return {"vertices": len(arrays["xy"]), "polylines": len(arrays["first"]),
            "sha256": {"DEMxyz.txt": dem_hash() if callable(dem_hash) else dem_hash, "RawSDPs.txt": sdp_hash}}


def coverage(covered, module_grid):
    """The cells with data before filling, kept beside the filled grid where they differ: the
    ends beside them still lie at the data's edge."""
    if covered is None or np.array_equal(covered, np.isfinite(module_grid)):
        return {}
    return {COVERED: np.asarray(covered, bool)}


def millimetres(z):
    """Elevations as the whole millimetres the DEM file prints (0 where there is no data)."""
    import numpy as np

    z = np.asarray(z, dtype=np.float64)
    # One pass over the cells, without gathering the finite ones and scattering them back.
    return np.rint(np.where(np.isfinite(z), z, 0.0) * 1000.0).astype(np.int64)


def dem_bytes(z):
    """The DEM file's bytes for a 1000 x 1000 array of elevations (NaN where there is no data)."""
    return DEM_HEADER.encode() + dem_rows(z).tobytes()


# Per thread: the DEM text's rows for one width, their x and y columns written once (they are the
# same for every tile); each tile fills in its elevations. Tiles in threads of one worker each
# fill their own.
_THREAD = threading.local()


def _frame(width):
    import numpy as np

    if not hasattr(_THREAD, "frames"):
        _THREAD.frames = {}
    frames = _THREAD.frames
    if width not in frames:
        frames.clear()  # one width at a time: a frame is 30 MB
        xs = np.frombuffer("".join(f"{MODULE_WEST + 0.5 + c:.2f}\t" for c in range(CELLS)).encode(), np.uint8)
        ys = np.frombuffer("".join(f"{MODULE_NORTH - 0.5 - r:.2f}\t" for r in range(CELLS)).encode(), np.uint8)
        out = np.empty((CELLS, CELLS, width), np.uint8)
        out[:, :, 0:10] = xs.reshape(CELLS, 10)[None, :, :]
        out[:, :, 10:21] = ys.reshape(CELLS, 11)[:, None, :]
        frames[width] = out.reshape(CELLS * CELLS, width)
    return frames[width]


# Elevations of up to this many whole digits take their text from a table (10**N rows), and those
# of a tile whose lowest and highest lie less than TEXTS_LIMIT millimetres apart from one of each.
WHOLE_DIGITS = 5
TEXTS_LIMIT = 1 << 21
_WHOLES = {}


def _whole_texts(digits):
    """Per whole number below 10**DIGITS: its digits right-aligned in DIGITS columns (leading
    zeros as spaces) and the decimal point."""
    if digits not in _WHOLES:
        text = "".join(f"{k:>{digits}d}." for k in range(10 ** digits)).encode()
        _WHOLES[digits] = np.frombuffer(text, np.uint8).reshape(10 ** digits, digits + 1)
    return _WHOLES[digits]


def _decimals_text():
    return np.frombuffer("".join(f"{k:03d}\n" for k in range(1000)).encode(), np.uint8).reshape(1000, 4)


DECIMALS_TEXT = _decimals_text()


def dem_rows(z):
    """The DEM file's rows (after its header) as one array of bytes per row: every value with three
    decimals like LiDAR text, right-aligned in one width (white space separates the fields), built
    with array arithmetic (a Python loop over a million cells takes seconds) into the
    thread's ready x and y columns, which its next call fills again."""
    import numpy as np

    from .text_columns import TRIPLES
    from .text_columns import digits as digit_columns

    z = np.asarray(z, dtype=np.float64).reshape(CELLS * CELLS)
    finite = np.isfinite(z)
    mm = millimetres(z)
    if np.any(np.abs(mm) >= 10**15):
        raise ValueError("elevations beyond +-1e12 cannot be written")
    a = np.abs(mm)
    high = int(a.max())
    low = int(np.min(a, where=finite, initial=high))  # cells without data are written as nan
    negative = np.flatnonzero(mm < 0)
    sign = 1 if len(negative) else 0
    digits = len(str(high // 1000))  # integer digits of the widest elevation
    nodata = np.flatnonzero(~finite)
    # "nan" takes the place of the digits, the point and the decimals, right-aligned
    pad = max(0, 3 - (sign + digits + 4)) if len(nodata) else 0
    number = 21 + pad + sign  # first column of the whole part
    dot = number + digits
    width = dot + 5
    out = _frame(width)
    out[:, 21:number] = 32
    if not sign and digits <= WHOLE_DIGITS and high - low < TEXTS_LIMIT:
        # The text "ddd.fff\n" of every millimetre between the lowest and the highest elevation
        # (leading zeros as spaces), then one gather of whole texts into the rows.
        k = np.arange(low, high + 1)
        texts = np.empty((len(k), digits + 5), np.uint8)
        texts[:, :digits + 1] = _whole_texts(digits).take(k // 1000, axis=0)
        texts[:, digits + 1:] = DECIMALS_TEXT.take(k % 1000, axis=0)
        row = np.dtype({"names": ["text"], "formats": [f"V{digits + 5}"], "offsets": [number], "itemsize": width})
        out.view(row).reshape(-1)["text"] = texts.view(f"V{digits + 5}").reshape(-1).take(a - low, mode="clip")
    elif not sign and digits <= WHOLE_DIGITS:
        # Every elevation's "ddd.fff\n" in two lookups of ready texts (leading zeros as spaces).
        whole, frac = np.divmod(a, 1000)
        out[:, number:dot + 1] = _whole_texts(digits).take(whole, axis=0)
        out[:, dot + 1:dot + 5] = DECIMALS_TEXT.take(frac, axis=0)
    if not sign and digits <= WHOLE_DIGITS:
        if len(nodata):
            out[nodata, 21:dot + 1] = 32
            out[nodata, dot + 1:dot + 4] = np.frombuffer(b"nan", np.uint8)
        return out
    # Leading zeros become spaces, and a sign takes the place before the first digit.
    whole, frac = np.divmod(a, 1000)
    block, kept = digit_columns(whole, digits)
    block[~kept] = 32
    out[:, number:dot] = block
    if sign:
        out[negative, number - 1 + (digits - kept[negative].sum(axis=1))] = 45
    out[:, dot] = 46
    out[:, dot + 1:dot + 4] = TRIPLES[frac]
    out[:, dot + 4] = 10
    if len(nodata):
        out[nodata, 21:dot + 1] = 32
        out[nodata, dot + 1:dot + 4] = np.frombuffer(b"nan", np.uint8)
    return out


def write_dem_fast(path, z, digest=False):
    """Writes the same bytes as dem_bytes(z) to PATH in one pass over the elevations, from the
    thread's ready x and y columns; returns the file's sha256 when DIGEST asks for it."""
    import hashlib

    out = dem_rows(z)
    header = DEM_HEADER.encode()
    with open(path + ".part", "wb") as f:
        f.write(header)
        f.write(memoryview(out).cast("B"))
    os.replace(path + ".part", path)
    if not digest:
        return None
    h = hashlib.sha256(header)
    h.update(memoryview(out).cast("B"))
    return h.hexdigest()
