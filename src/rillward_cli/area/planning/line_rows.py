"""The line features as the plan needs them, in one pass over the layer's rows: GDAL's ids, the
bounding box and content hash of every row (row_hashes: its geometry, its network field, then
every other field, which the features layer carries), and the geometries of the few whose box
covers many squares, which the plan follows segment by segment. Blocks of rows are read by GDAL
while the blocks before them are measured beside it; no row is held longer than its block."""

import dataclasses
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ...errors import CliError, library_message, need
from .plan import BOX_SQUARES, square_counts
from .row_hashes import BLOCK, content_hashes
from .wkb_boxes import wkb_boxes

# Blocks measured side by side (array code lets go of the interpreter's lock).
THREADS = 4


@dataclasses.dataclass
class LineRows:
    fids: np.ndarray       # GDAL's id of each row, in the layer's order
    bounds: np.ndarray     # n x 4 boxes (NaN for a NULL geometry, zeros for an empty one)
    hashes: np.ndarray     # n x 2 uint64: the content of each row (its geometry, its network field, its other fields)
    long_rows: np.ndarray  # rows whose box covers more than BOX_SQUARES squares
    long_wkb: np.ndarray   # their geometries as WKB


def measured(batch, geometry, network_field):
    """The ids, boxes, hashes and long rows' WKB of one block of rows."""
    fids = np.asarray(batch.column(0).to_numpy(zero_copy_only=False), np.int64)
    wkb = batch.column(batch.schema.get_field_index(geometry))
    value = batch.column(batch.schema.get_field_index(network_field)) if network_field else None
    others = [batch.column(i) for i, name in enumerate(batch.schema.names)
              if i > 0 and name not in (geometry, network_field)]
    boxes = wkb_boxes(wkb)
    sized = np.isfinite(boxes).all(axis=1) & ((boxes[:, 0] != boxes[:, 2]) | (boxes[:, 1] != boxes[:, 3]))
    long = np.flatnonzero(sized)
    long = long[square_counts(boxes[long]) > BOX_SQUARES]
    return (fids, boxes, content_hashes(wkb, value, others), long,
            np.asarray(wkb.take(long).to_numpy(zero_copy_only=False), dtype=object))


def read_line_rows(path, layer, network_field):
    """Every row of the layer as the plan sees it (LineRows), read once."""
    pyogrio = need("gis", "pyogrio")
    parts = []
    try:
        with warnings.catch_warnings(), ThreadPoolExecutor(THREADS) as pool:
            warnings.simplefilter("ignore")
            with pyogrio.raw.open_arrow(path, layer=layer, return_fids=True, batch_size=BLOCK,
                                        use_pyarrow=True) as (meta, reader):
                geometry = meta["geometry_name"] or "wkb_geometry"
                waiting = []
                for batch in reader:
                    waiting.append(pool.submit(measured, batch, geometry, network_field))
                    # No block waits for a thread: each block's hashes take several times its size.
                    while len(waiting) > THREADS:
                        parts.append(waiting.pop(0).result())
                parts += [w.result() for w in waiting]
    except CliError:
        raise
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None
    if not parts:
        return LineRows(np.zeros(0, np.int64), np.zeros((0, 4)), np.zeros((0, 2), np.uint64), np.zeros(0, np.int64),
                        np.zeros(0, dtype=object))
    fids, boxes, hashes, long, wkb = zip(*parts)
    starts = np.cumsum([0] + [len(f) for f in fids[:-1]])
    return LineRows(np.concatenate(fids), np.concatenate(boxes), np.concatenate(hashes),
                    np.concatenate([s + k for s, k in zip(starts, long)]).astype(np.int64),
                    np.concatenate(wkb) if len(wkb) else np.zeros(0, dtype=object))
