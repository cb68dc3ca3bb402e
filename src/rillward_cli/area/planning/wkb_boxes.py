"""The bounding boxes of geometries given as WKB, a block of rows at a time: the line strings GDAL
writes (little-endian, 2D, Z, M or ZM) read in place by array code, every other geometry by GEOS.
Boxes as GDAL gives them: the least and greatest x and y over every vertex, (0, 0, 0, 0) for an
empty geometry; NaN for a NULL or unreadable one."""

import numpy as np

from ...errors import need

# ISO WKB's line string types and their coordinates per vertex.
LINE_DIMENSIONS = {2: 2, 1002: 3, 2002: 3, 3002: 4}
HEADER = 9  # byte order, type, vertex count


def little_uint32(data, at):
    """The little-endian uint32 at each byte offset AT of DATA (uint8)."""
    b = [data[at + k].astype(np.uint32) for k in range(4)]
    return b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)


def wkb_boxes(column):
    """(xmin, ymin, xmax, ymax) of each row of an Arrow binary array of WKB (n x 4 float64)."""
    from .row_hashes import arrow_bytes

    offsets, data = arrow_bytes(column)
    n = len(column)
    boxes = np.full((n, 4), np.nan)
    starts, lengths = offsets[:-1], np.diff(offsets)
    valid = ~np.asarray(column.is_null().to_numpy(zero_copy_only=False), bool)
    head = np.flatnonzero(valid & (lengths >= HEADER))
    at = starts[head]
    kind = little_uint32(data, at + 1)
    dims = np.zeros(len(head), np.int64)
    for code, d in LINE_DIMENSIONS.items():
        dims[kind == code] = d
    count = little_uint32(data, at + 5).astype(np.int64)
    simple = (data[at] == 1) & (dims > 0) & (lengths[head] == HEADER + 8 * dims * count)
    rows, count, dims = head[simple], count[simple], dims[simple]
    some = count > 0
    boxes[rows[~some]] = 0.0
    rows, count, dims = rows[some], count[some], dims[some]
    if len(rows):
        # Every float64 at every byte offset, read where the vertices are.
        values = np.ndarray((max(len(data) - 7, 0),), "<f8", buffer=data, strides=(1,))
        first = np.cumsum(count) - count
        owner = np.repeat(np.arange(len(rows)), count)
        at_x = (starts[rows] + HEADER)[owner] + 8 * dims[owner] * (np.arange(int(count.sum())) - first[owner])
        x, y = values[at_x], values[at_x + 8]
        boxes[rows] = np.column_stack([np.minimum.reduceat(x, first), np.minimum.reduceat(y, first),
                                       np.maximum.reduceat(x, first), np.maximum.reduceat(y, first)])
    # Any other geometry (a multi-line, a collection, a big-endian one) by GEOS.
    other = np.flatnonzero(valid & (lengths > 0))
    other = other[~np.isin(other, head[simple])]
    if len(other):
        shapely = need("gis", "shapely")
        geoms = shapely.from_wkb(column.take(other).to_numpy(zero_copy_only=False), on_invalid="ignore")
        boxes[other] = np.where(shapely.is_empty(geoms)[:, None], 0.0, shapely.bounds(geoms))
    return boxes
