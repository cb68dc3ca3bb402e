"""SQLite's R-tree of a GeoPackage layer written at once: its node, parent and rowid tables
packed from all the rows' envelopes (sort-tile-recursive), in SQLite's own format (big-endian
cells of an id and four floats, each envelope rounded outward as SQLite rounds it), instead of
one insert per row (about 14 us each; a county has millions of rows)."""

import numpy as np

# SQLite's rounding of a double to the float it stores: outward by one part in 2^23.
TOWARDS, AWAY = 1.0 - 1.0 / 8388608.0, 1.0 + 1.0 / 8388608.0


def float_down(x):
    f = x.astype(np.float32)
    return np.where(f.astype(np.float64) > x, (x * np.where(x < 0, AWAY, TOWARDS)).astype(np.float32), f)


def float_up(x):
    f = x.astype(np.float32)
    return np.where(f.astype(np.float64) < x, (x * np.where(x < 0, TOWARDS, AWAY)).astype(np.float32), f)


def packed_rtree(ids, box, node_size):
    """Node, parent and rowid rows of SQLite's R-tree over BOX (minx, maxx, miny, maxy per id),
    packed level by level (sort-tile-recursive), the root as node 1."""
    per = (node_size - 4) // 24
    coords = np.column_stack([float_down(box[:, 0]), float_up(box[:, 1]), float_down(box[:, 2]), float_up(box[:, 3])])
    keys = np.asarray(ids, np.int64)
    nodes, parents, rowids = [], [], None
    depth = 0
    next_no = 2
    while True:
        n = len(keys)
        # Sort-tile-recursive: slices along x, each sorted along y, cut into nodes of PER cells.
        count = -(-n // per)
        slices = max(1, int(np.ceil(np.sqrt(count))))
        cx = coords[:, 0].astype(np.float64) + coords[:, 1]
        cy = coords[:, 2].astype(np.float64) + coords[:, 3]
        by_x = np.argsort(cx, kind="stable")
        slice_of = np.empty(n, np.int64)
        slice_of[by_x] = np.arange(n) * slices // n
        order = np.lexsort((cy, slice_of))
        keys, coords = keys[order], coords[order]
        owner = np.arange(n) // per
        count = owner[-1] + 1 if n else 1
        root = count == 1
        numbers = np.array([1]) if root else np.arange(next_no, next_no + count)
        if not root:
            next_no += count
        # The nodes' blobs: 2 bytes depth (the root's), 2 bytes cells, then the cells, big-endian.
        cells = np.zeros(n, dtype=[("key", ">i8"), ("c", ">f4", (4,))])
        cells["key"] = keys
        cells["c"] = coords
        raw = cells.tobytes()
        starts = np.r_[0, np.flatnonzero(np.diff(owner)) + 1] if n else np.zeros(1, np.int64)
        stops = np.r_[starts[1:], n]
        for k, (a, b) in enumerate(zip(starts.tolist(), stops.tolist())):
            head = (depth if root else 0).to_bytes(2, "big") + (b - a).to_bytes(2, "big")
            body = raw[24 * a:24 * b]
            nodes.append((int(numbers[k]), head + body + bytes(node_size - 4 - len(body))))
        if rowids is None:
            rowids = list(zip(keys.tolist(), numbers[owner].tolist()))
        else:
            parents.extend(zip(keys.tolist(), numbers[owner].tolist()))
        if root:
            break
        # The level above: one cell per node, its box the union of its cells'.
        up = np.column_stack([np.minimum.reduceat(coords[:, 0], starts), np.maximum.reduceat(coords[:, 1], starts),
                              np.minimum.reduceat(coords[:, 2], starts), np.maximum.reduceat(coords[:, 3], starts)])
        keys, coords = numbers.astype(np.int64), up
        depth += 1
    return nodes, parents, rowids
