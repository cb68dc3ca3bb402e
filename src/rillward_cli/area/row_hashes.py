"""The content of every feature row as the planner reads it, in 128 bits a row: its geometry's WKB
and its network number's value, hashed by array code a block of rows at a time (no row is held
longer). A tile whose features' hashes, ids and rasters' stamps are those of its last finished run
is reused without reading its raster window or its features."""

import numpy as np

from ..errors import CliError, library_message, need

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


def arrow_hashes(column, seed):
    """Per row of an Arrow array (binary or text, or numbers), one uint64."""
    pa = need("gis", "pyarrow")
    column = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    valid = ~np.asarray(column.is_null().to_numpy(zero_copy_only=False), bool)
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type) or \
            pa.types.is_binary(column.type) or pa.types.is_large_binary(column.type):
        large = pa.types.is_large_string(column.type) or pa.types.is_large_binary(column.type)
        _, offs, data = column.buffers()
        offsets = np.frombuffer(offs, np.int64 if large else np.int32)[column.offset:column.offset + len(column) + 1]
        raw = np.frombuffer(data, np.uint8) if data is not None else np.zeros(0, np.uint8)
        return bytes_hashes(offsets, raw, valid, seed)
    # Numbers, dates and the like by their text: the value as the task reads it.
    text = column.cast(pa.string()) if not pa.types.is_null(column.type) else pa.nulls(len(column), pa.string())
    return arrow_hashes(text, seed)


def read_row_hashes(path, layer, network_field):
    """GDAL's ids and the content hash (n x 2 uint64) of every feature of the layer: its geometry
    and its NETWORK_FIELD's value."""
    pyogrio = need("gis", "pyogrio")
    fids, hashes = [], []
    try:
        with pyogrio.raw.open_arrow(path, layer=layer, return_fids=True, batch_size=BLOCK, use_pyarrow=True,
                                    columns=[network_field] if network_field else []) as (meta, reader):
            geometry = meta["geometry_name"] or "wkb_geometry"
            for batch in reader:
                fids.append(np.asarray(batch.column(0).to_numpy(zero_copy_only=False), np.int64))
                wkb = batch.column(batch.schema.get_field_index(geometry))
                h = np.column_stack([arrow_hashes(wkb, s) for s in SEEDS])
                if network_field:
                    value = batch.column(batch.schema.get_field_index(network_field))
                    with np.errstate(over="ignore"):
                        h = mix(h ^ np.column_stack([mix(arrow_hashes(value, s)) for s in SEEDS]))
                hashes.append(h)
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None
    return (np.concatenate(fids) if fids else np.zeros(0, np.int64)), \
        (np.concatenate(hashes) if hashes else np.zeros((0, 2), np.uint64))


def planned_hashes(bound_fids, fids, hashes):
    """HASHES (read with FIDS) in the order of BOUND_FIDS, the planner's rows."""
    order = np.argsort(fids, kind="stable")
    at = np.searchsorted(fids[order], bound_fids)
    at = np.minimum(at, max(len(fids) - 1, 0))
    if len(bound_fids) and (not len(fids) or (fids[order][at] != bound_fids).any()):
        raise CliError("the line features changed while they were read: run the check again")
    return hashes[order][at] if len(fids) else np.zeros((0, 2), np.uint64)
