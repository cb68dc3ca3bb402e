"""The content of every feature row as the planner reads it, in 128 bits a row: its geometry's WKB,
its network number's value and its other fields' (an edited attribute writes its feature again), hashed by array code a block of rows at a time (line_rows reads
them; no row is held longer). A tile whose features' hashes, ids and rasters' stamps are those of its last finished run
is reused without reading its raster window or its features."""

import numpy as np

from ...errors import need

BLOCK = 32768
SEEDS = (0x243F6A8885A308D3, 0x13198A2E03707344)
NULL = np.uint64(0xA4093822299F31D0)


def mix(x):
    """splitmix64's finaliser on uint64 arrays (wrapping arithmetic)."""
    x = x.astype(np.uint64, copy=True)
    with np.errstate(over="ignore"):
        x ^= x >> np.uint64(30)
        x *= np.uint64(0xBF58476D1CE4E5B9)
        x ^= x >> np.uint64(27)
        x *= np.uint64(0x94D049BB133111EB)
        x ^= x >> np.uint64(31)
    return x


WEIGHTS = {}


def weights(seed, length):
    """The odd weights of the byte positions 0 .. LENGTH - 1, drawn once per seed."""
    have = WEIGHTS.get(seed)
    if have is None or len(have) < length:
        size = max(length, 2 * len(have) if have is not None else 4096)
        have = WEIGHTS[seed] = mix(np.arange(size, dtype=np.uint64) + np.uint64(seed)) | np.uint64(1)
    return have


def bytes_hashes(offsets, data, valid, seed):
    """One uint64 per row of bytes data[offsets[k]:offsets[k + 1]]: the sum of each byte times a
    weight drawn from its position, then mixed with the row's length; NULL rows a constant."""
    offsets = np.asarray(offsets, np.int64)
    lengths = np.diff(offsets)
    n = len(lengths)
    body = data[offsets[0]:offsets[-1]] if n else data[:0]
    pos = np.arange(len(body), dtype=np.int64) - np.repeat(offsets[:-1] - offsets[0], lengths)
    with np.errstate(over="ignore"):
        terms = (body.astype(np.uint64) + np.uint64(1)) * weights(seed, int(lengths.max()) if n else 0)[pos]
        sums = np.zeros(n, np.uint64)
        full = lengths > 0
        if full.any():
            sums[full] = np.add.reduceat(terms, (offsets[:-1] - offsets[0])[full])
        out = mix(sums ^ mix(lengths.astype(np.uint64) + np.uint64(seed)))
    return np.where(valid, out, NULL)


# The hashes' sums a column at a time: each row's bytes in chunks of at most CHUNK, the bytes at
# one place of many chunks times their weights at once (wrapping uint64 arithmetic, as per byte).
# Chunks are grouped by their place in their row when rows have at most FEW chunks.
CHUNK = 256
FEW = 16


def rows_hashes(offsets, data, valid, seeds=SEEDS):
    """bytes_hashes of the rows for each of SEEDS (n x len(SEEDS)), the same values, without an
    array the size of the rows' bytes in uint64."""
    offsets = np.asarray(offsets, np.int64)
    lengths = np.diff(offsets)
    n, m = len(lengths), len(seeds)
    sums = np.zeros((m, n), np.uint64)
    longest = int(lengths.max()) if n else 0
    if longest:
        width = min(CHUNK, longest)
        chunks = -(-lengths // width)
        total = int(chunks.sum())
        first = np.cumsum(chunks) - chunks
        owner = np.repeat(np.arange(n), chunks)
        place = (np.arange(total) - first[owner]) * width  # each chunk's first byte in its row
        grid = np.zeros((total, width), np.uint8)
        grid[np.arange(width) < np.minimum(lengths[owner] - place, width)[:, None]] = data[offsets[0]:offsets[-1]]
        table = [weights(s, longest + width) for s in seeds]
        places = -(-longest // width)
        order = np.argsort(place, kind="stable") if 1 < places <= FEW else None
        grid = (grid if order is None else grid[order]).T.copy()  # a place's bytes side by side
        # Runs of chunks at one place: their weights are one number each.
        at = np.searchsorted(place[order] if order is not None else place, np.arange(places + 1) * width) \
            if places <= FEW else np.array([0, total])
        per_chunk = [np.zeros(total, np.uint64) for _ in seeds]
        with np.errstate(over="ignore"):
            for lo, hi, start in zip(at[:-1].tolist(), at[1:].tolist(), range(0, places * width, width)):
                for j in range(width):
                    byte = grid[j, lo:hi].astype(np.uint64)
                    for k, w in enumerate(table):
                        per_chunk[k][lo:hi] += byte * (w[start + j] if places <= FEW else w[place + j])
            if order is not None:
                back = np.empty(total, np.int64)
                back[order] = np.arange(total)
                per_chunk = [c[back] for c in per_chunk]
            full = chunks > 0
            for k, w in enumerate(table):
                sums[k, full] = np.add.reduceat(per_chunk[k], first[full])
                # Each byte's weight once more: the sum of (byte + 1) times its weight.
                sums[k] += np.r_[np.uint64(0), np.cumsum(w[:longest])][lengths]
    out = np.empty((n, m), np.uint64)
    for k, s in enumerate(seeds):
        with np.errstate(over="ignore"):
            out[:, k] = np.where(valid, mix(sums[k] ^ mix(lengths.astype(np.uint64) + np.uint64(s))), NULL)
    return out


def arrow_hashes(column, seeds=SEEDS):
    """Per row of an Arrow array (binary or text, or numbers), one uint64 for each of SEEDS."""
    pa = need("gis", "pyarrow")
    column = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    valid = ~np.asarray(column.is_null().to_numpy(zero_copy_only=False), bool)
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type) or \
            pa.types.is_binary(column.type) or pa.types.is_large_binary(column.type):
        offsets, raw = arrow_bytes(column)
        return rows_hashes(offsets, raw, valid, seeds)
    # Numbers, dates and the like by their text: the value as the task reads it.
    if pa.types.is_null(column.type):
        text = pa.nulls(len(column), pa.string())
    else:
        try:
            text = column.cast(pa.string())
        except (pa.ArrowNotImplementedError, pa.ArrowInvalid):  # lists and the like: by their values' text
            text = pa.array([None if v is None else repr(v) for v in column.to_pylist()], pa.string())
    return arrow_hashes(text, seeds)


def arrow_bytes(column):
    """The offsets (n + 1, int64) and the bytes of an Arrow binary or text array."""
    pa = need("gis", "pyarrow")
    large = pa.types.is_large_string(column.type) or pa.types.is_large_binary(column.type)
    _, offs, data = column.buffers()
    offsets = np.frombuffer(offs, np.int64 if large else np.int32)[column.offset:column.offset + len(column) + 1]
    raw = np.frombuffer(data, np.uint8) if data is not None else np.zeros(0, np.uint8)
    return offsets.astype(np.int64), raw


def content_hashes(wkb, value=None, others=()):
    """The content hash (n x 2 uint64) of rows of geometry WKB (an Arrow array) and, when given,
    their network field's VALUE, then the columns OTHERS in their order."""
    h = arrow_hashes(wkb)
    with np.errstate(over="ignore"):
        if value is not None:
            h = mix(h ^ mix(arrow_hashes(value)))
        for column in others:
            h = mix(h ^ mix(arrow_hashes(column)))
    return h
