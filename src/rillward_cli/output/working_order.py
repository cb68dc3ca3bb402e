"""The findings list in the order a reviewer works it: by severity (fix, check, note), within a
severity by kind (the rarest kind first, so the few joins come before thousands of flips; equal
counts by how quick a kind is to settle; the kinds off by default in QGIS after all others), then by place along a Hilbert curve, so that findings
next to each other on the map come one after the other. Its `rank` (1, 2, ...) is a column QGIS's
attribute table sorts by."""

import numpy as np

from .finding_looks import OFF

# Equal counts: the kind settled with the least work first (a join, a flip, then what needs a look).
QUICKEST = ("dangle", "improper_end", "flip", "known_conflict", "conflict", "embankment", "climb", "sink",
            "divergence", "outlet", "isolated", "crossing", "nodata", "dropped", "head_near")
CELL = 10.0  # metres: findings closer than this share a place on the curve
BITS = 24  # 2^24 cells of CELL metres: 167,000 km across, any area


def hilbert_key(x, y, bits=BITS):
    """The distance along a Hilbert curve of cells of CELL metres over the points' frame; points
    without a place last."""
    x, y = np.asarray(x, np.float64), np.asarray(y, np.float64)
    known = np.isfinite(x) & np.isfinite(y)
    out = np.full(len(x), np.iinfo(np.int64).max, np.int64)
    if not known.any():
        return out
    xi = ((x[known] - x[known].min()) // CELL).astype(np.int64)
    yi = ((y[known] - y[known].min()) // CELL).astype(np.int64)
    # As many levels as the frame needs: a county's 10 m cells in 14.
    bits = int(min(bits, max(1, int(max(xi.max(), yi.max())).bit_length())))
    side = np.int64(1) << bits
    xi, yi = np.minimum(xi, side - 1), np.minimum(yi, side - 1)
    d = np.zeros(len(xi), np.int64)
    s = side >> 1
    while s > 0:
        rx = (xi & s) > 0
        ry = (yi & s) > 0
        d += s * s * ((3 * rx) ^ ry)
        # The quadrant turned so that the curve runs on through it.
        flip = ~ry & rx
        xf, yf = np.where(flip, side - 1 - xi, xi), np.where(flip, side - 1 - yi, yi)
        xi, yi = np.where(ry, xf, yf), np.where(ry, yf, xf)
        s >>= 1
    out[known] = d
    return out


def kind_order(kinds):
    """Each row's kind as its place in the working order (the kinds shown by default first, among
    them the rarest first, then the quickest)."""
    kinds = np.asarray(kinds, dtype=object).astype(str)
    names, inverse, counts = np.unique(kinds, return_inverse=True, return_counts=True)
    quick = np.array([QUICKEST.index(n) if n in QUICKEST else len(QUICKEST) for n in names])
    off = np.isin(names, OFF)
    place = np.empty(len(names), np.int64)
    place[np.lexsort((names, quick, counts, off))] = np.arange(len(names))
    return place[inverse.ravel()]


def working_order(severity, kinds, x, y, later=None):
    """The rows in working order (indices); LATER: rows that come after all others (findings no
    longer open for work: fixed, withdrawn), in the same order among themselves."""
    severity = np.asarray(severity, np.float64)
    severity = np.where(np.isfinite(severity), severity, np.inf)
    later = np.zeros(len(severity), bool) if later is None else np.asarray(later, bool)
    return np.lexsort((np.arange(len(severity)), hilbert_key(x, y), kind_order(kinds), severity, later))
