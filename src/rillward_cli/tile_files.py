"""Writers of the two input files of a run, for the demo, the tests and the benchmark.

A DEM points file is a header and 1,000,000 lines "easting<TAB>northing<TAB>elevation",
row by row from the north-west corner of the tile, at cell centres. A raw SDP vertices
file is a header and one line of eight fields per vertex:
    x  y  z  vertexIndex  network  segment  distance  flag
where the distance along the polyline is 0 at its first vertex.
"""

import math
import os

# The tile: 1000 x 1000 cells of 1 m from its north-west corner.
WEST, SOUTH, EAST, NORTH = 308000.0, 4408000.0, 309000.0, 4409000.0
CELLS = 1000
DEM_HEADER = "X\tY\tZ\n"
SDP_HEADER = "X\tY\tZ\tVtxIndex\tNetwork\tSegment\tDistance\tFlag\n"


def dem_text(elevation, header=DEM_HEADER):
    """The DEM file's text; elevation(row, column) gives each cell's value as text or float."""
    lines = [header]
    for r in range(CELLS):
        y = f"{NORTH - 0.5 - r:.2f}"
        for c in range(CELLS):
            z = elevation(r, c)
            if not isinstance(z, str):
                z = f"{z:.3f}"
            lines.append(f"{WEST + 0.5 + c:.2f}\t{y}\t{z}\n")
    return "".join(lines)


def write_dem(path, elevation, header=DEM_HEADER):
    with open(path, "w", newline="\n") as f:
        f.write(dem_text(elevation, header))


def sdp_text(polylines, header=SDP_HEADER):
    """polylines: a list of (network, [(x, y), ...]); distances are cumulative lengths."""
    out = [header]
    index = 0
    for network, points in polylines:
        dist = 0.0
        for k, (x, y) in enumerate(points):
            if k:
                px, py = points[k - 1]
                dist += math.hypot(x - px, y - py)
            out.append(f"{x!r}\t{y!r}\t0\t{index}\t{network}\t0\t{dist!r}\t1\n")
            index += 1
    return "".join(out)


def valley_surface(rows, cols):
    """A smooth surface falling to the south with a valley along column 500, over
    arrays of rows and columns."""
    import numpy as np

    return 120.0 + 0.04 * (CELLS - rows) + 0.03 * np.abs(cols - 500) + 1.5 * np.sin(cols / 37.0) * np.cos(rows / 53.0)


def demo_network():
    """A main channel down the valley in 100 m reaches, tributaries joining at the
    reach ends; every other polyline is digitised uphill."""
    polylines = []
    x0 = WEST + 500.25
    junctions = [NORTH - 50.25 - 100 * k for k in range(10)]
    for k in range(9):
        top, bottom = junctions[k], junctions[k + 1]
        reach = [(x0, top - 20 * s) for s in range(5)] + [(x0, bottom)]
        polylines.append((1, reach if k % 2 else reach[::-1]))
    for k in range(1, 9):
        for side in (-1, 1):
            y = junctions[k]
            trib = [(x0 + side * 40 * s, y + 15 * s) for s in range(6, 0, -1)] + [(x0, y)]
            polylines.append((2 + k, trib if side > 0 else trib[::-1]))
    return polylines


def millimetres(z):
    """Elevations as the whole millimetres the DEM file prints (0 where there is no data)."""
    import numpy as np

    z = np.asarray(z, dtype=np.float64)
    mm = np.zeros(z.shape, dtype=np.int64)
    finite = np.isfinite(z)
    mm[finite] = np.rint(z[finite] * 1000.0)
    return mm


def dem_bytes(z):
    """The DEM file's bytes for a 1000 x 1000 array of elevations (NaN where there is no data)."""
    return DEM_HEADER.encode() + dem_rows(z).tobytes()


# Per process: the DEM text's rows for one width, their x and y columns written once (they are the
# same for every tile); each tile fills in its elevations.
_FRAMES = {}


def _frame(width):
    import numpy as np

    if width not in _FRAMES:
        _FRAMES.clear()  # one width at a time: a frame is 30 MB
        xs = np.frombuffer("".join(f"{WEST + 0.5 + c:.2f}\t" for c in range(CELLS)).encode(), np.uint8)
        ys = np.frombuffer("".join(f"{NORTH - 0.5 - r:.2f}\t" for r in range(CELLS)).encode(), np.uint8)
        out = np.empty((CELLS, CELLS, width), np.uint8)
        out[:, :, 0:10] = xs.reshape(CELLS, 10)[None, :, :]
        out[:, :, 10:21] = ys.reshape(CELLS, 11)[:, None, :]
        _FRAMES[width] = out.reshape(CELLS * CELLS, width)
    return _FRAMES[width]


def dem_rows(z):
    """The DEM file's rows (after its header) as one array of bytes per row: every value with three
    decimals like LiDAR text, right-aligned in one width (white space separates the fields), built
    with array arithmetic (a Python loop over a million cells takes seconds) into the process's
    ready x and y columns, which the next call fills again."""
    import numpy as np

    from .text_columns import TRIPLES, digits as digit_columns

    z = np.asarray(z, dtype=np.float64).reshape(CELLS * CELLS)
    finite = np.isfinite(z)
    mm = millimetres(z)
    if np.any(np.abs(mm) >= 10**15):
        raise ValueError("elevations beyond +-1e12 cannot be written")
    a = np.abs(mm)
    whole, frac = np.divmod(a, 1000)
    negative = np.flatnonzero(mm < 0)
    sign = 1 if len(negative) else 0
    digits = len(str(int(whole.max())))  # integer digits of the widest elevation
    nodata = np.flatnonzero(~finite)
    # "nan" takes the place of the digits, the point and the decimals, right-aligned
    pad = max(0, 3 - (sign + digits + 4)) if len(nodata) else 0
    number = 21 + pad + sign  # first column of the whole part
    dot = number + digits
    width = dot + 5
    out = _frame(width)
    out[:, 21:number] = 32
    # Leading zeros become spaces, and a sign takes the place before the first digit.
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
    process's ready x and y columns; returns the file's sha256 when DIGEST asks for it."""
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
