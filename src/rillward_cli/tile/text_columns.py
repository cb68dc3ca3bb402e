"""Text of the module's input files built with array arithmetic, one byte column at a time: a
Python loop over a million cells or a quarter of a million vertices takes seconds.

Coordinates in the module's frame are written with 11 (easting) and 10 (northing) decimals,
truncated from their exact binary value: eastings 308000-309000 are multiples of 2**-34 and
northings 4408000-4409000 multiples of 2**-30, so the text lies within 1e-11 (1e-10) of the
double, less than half its spacing, and reads back as exactly that double."""

import numpy as np

EASTING_BITS, EASTING_DECIMALS = 34, 11
NORTHING_BITS, NORTHING_DECIMALS = 30, 10


# Four digits of every number below 10000: one table lookup in place of four divisions.
QUADS = np.frombuffer("".join(f"{k:04d}" for k in range(10000)).encode(), np.uint8).reshape(10000, 4)
TRIPLES = QUADS[:1000, 1:]
QUAD_WORDS = QUADS.view(np.uint32).ravel()  # the four digits as one word: a gather of words, not of bytes


def digit_count(values, width):
    """How many digits each whole number >= 0 has (0 has one), up to WIDTH."""
    return (np.searchsorted(10 ** np.arange(1, width, dtype=np.int64), values, side="right") + 1).astype(np.int8)


def digits(values, width=None):
    """Decimal digits of whole numbers >= 0, right-aligned in WIDTH columns, and which columns are
    digits (leading zeros are not, the units digit always is)."""
    v = np.asarray(values, dtype=np.int64)
    if width is None:
        width = len(str(int(v.max()))) if len(v) else 1
    groups = -(-width // 4)
    out = np.empty((len(v), groups), np.uint32)
    rest = v
    for g in range(groups - 1, -1, -1):
        high = rest // 10000  # a division by a constant is fast, a remainder is not: it comes from it
        out[:, g] = QUAD_WORDS.take(rest - high * 10000)
        rest = high
    keep = np.arange(width, 0, -1, dtype=np.int8) <= digit_count(v, width)[:, None]
    return out.view(np.uint8)[:, 4 * groups - width:], keep


def literal(text, n):
    b = np.frombuffer(text.encode(), np.uint8)
    return np.broadcast_to(b, (n, len(b))), np.ones((n, len(b)), bool)


def signed(values):
    v = np.asarray(values, dtype=np.int64)
    d, k = digits(np.abs(v))
    sign = np.full((len(v), 1), 45, np.uint8)
    return np.concatenate([sign, d], axis=1), np.concatenate([(v < 0)[:, None], k], axis=1)


def binary_fixed(values, bits, decimals):
    """Values in [2**(52-bits), 2**(53-bits)) as text that reads back as the same double: three
    decimals where they do (a coordinate given in millimetres, shifted by whole metres), else
    DECIMALS decimals, truncated exactly."""
    x = np.asarray(values, dtype=np.float64)
    k = (x * 2.0 ** bits).astype(np.int64)  # exact: a power-of-two scale
    whole, fraction = k >> bits, k & ((1 << bits) - 1)
    # fraction / 2**bits * 10**decimals = fraction * 5**decimals / 2**(bits - decimals), within 63 bits
    scaled = (fraction * 5 ** decimals) >> (bits - decimals)
    # The double nearest to d / 1000 is the division's own result, which strtod reads back.
    d = np.rint(x * 1000.0)
    short = d / 1000.0 == x
    milli = d.astype(np.int64)
    milli_whole = milli // 1000
    whole = np.where(short, milli_whole, whole)
    scaled = np.where(short, (milli - milli_whole * 1000) * 10 ** (decimals - 3), scaled)
    w, wk = digits(whole)
    f, fk = digits(scaled, decimals)
    fk[:, :3] = True
    fk[:, 3:] = ~short[:, None]
    dot = np.full((len(k), 1), 46, np.uint8)
    return np.concatenate([w, dot, f], axis=1), np.concatenate([wk, np.ones((len(k), 1), bool), fk], axis=1)


def decimal6(values):
    """Values >= 0 with six decimals, rounded."""
    micro = np.rint(np.asarray(values, dtype=np.float64) * 1e6).astype(np.int64)
    whole = micro // 1_000_000
    w, wk = digits(whole)
    f, fk = digits(micro - whole * 1_000_000, 6)
    dot = np.full((len(micro), 1), 46, np.uint8)
    return np.concatenate([w, dot, f], axis=1), np.concatenate([wk, np.ones((len(micro), 1), bool),
                                                                np.ones_like(fk)], axis=1)


def join(columns):
    """The rows of the columns, each column (bytes, which of them to keep), as one byte string."""
    out = np.concatenate([c for c, _ in columns], axis=1)
    keep = np.concatenate([k for _, k in columns], axis=1)
    return out[keep].tobytes()
