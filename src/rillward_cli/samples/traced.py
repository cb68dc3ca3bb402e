"""A drainage network traced on a real DEM, whose true flow is then the tracing's, made into data
as deliveries come: the DEM's shallow depressions filled (priority flood, a millimetre's fall
across flats) and each cell draining to its steepest lower neighbour (D8), the cells that gather
more than AREA square metres are channels, cut into links at their confluences; then a share of
the links digitised backwards and some of the ends at confluences moved by a few centimetres.
Used to measure the verdict and the findings on ground that nobody generated.

A closed depression at least KEEP deep (a kettle, a pothole) holds the water that reaches it, as
the ground does: it is not filled, and the links that run into it end at its bottom. Shallower
ones are the DEM's noise and are filled."""

import heapq
import os

import numpy as np

AREA = 1500.0        # m²: a cell that gathers more is on a channel
KEEP = 0.5           # metres: a closed depression at least this deep keeps its water
SINK_REACH = 2.0     # metres: a sink this close to a kept depression's bottom is that depression
SHORTEST = 10        # cells: a first-order channel shorter than this is left out
BACKWARDS = 0.44     # share of the links digitised against the flow
MOVED = 0.05         # share of the confluence ends moved
MOVED_BY = (0.05, 0.30)  # metres
STEPS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]


def depression_bottoms(z, keep=KEEP):
    """The bottoms (flat indices) of the closed depressions at least KEEP deep. A depression's
    depth is how far its lowest cell lies below the pass where it first joins ground that drains
    lower (another depression's or the grid's edge): the cells taken from lowest to highest, each
    joins its lower neighbours' basins (union-find), and of two basins meeting at a cell the one
    with the higher bottom ends there."""
    rows, cols = z.shape
    flat = z.ravel().astype(np.float64)
    outside = flat.size
    parent = np.arange(flat.size + 1)
    low = np.r_[flat, -np.inf]  # per basin's root: its bottom's elevation (the edge: below all)
    seen = np.zeros(flat.size, bool)
    bottoms = []

    def root(a):
        top = a
        while parent[top] != top:
            top = parent[top]
        while parent[a] != top:
            parent[a], a = top, parent[a]
        return top

    for k in np.argsort(flat, kind="stable").tolist():
        r, c = divmod(k, cols)
        seen[k] = True
        basins = {root(outside)} if r in (0, rows - 1) or c in (0, cols - 1) else set()
        for dr, dc in STEPS:
            rr, cc = r + dr, c + dc
            if 0 <= rr < rows and 0 <= cc < cols and seen[rr * cols + cc]:
                basins.add(root(rr * cols + cc))
        if not basins:
            continue  # a new basin's bottom
        kept = min(basins, key=lambda b: low[b])
        for b in basins - {kept}:
            if flat[k] - low[b] >= keep:
                bottoms.append(b)  # a basin's root is its bottom until it joins another
            parent[b] = kept
        parent[k] = kept
    return np.array(sorted(bottoms), np.int64)


def filled(z, kept=()):
    """Priority flood from the grid's edge and from the bottoms KEPT: every cell raised to its
    spill level, plus a millimetre per cell along the way out so that flats drain."""
    rows, cols = z.shape
    out = z.astype(np.float64).copy()
    done = np.zeros(z.shape, bool)
    heap = []
    edge = np.zeros(z.shape, bool)
    edge[0], edge[-1], edge[:, 0], edge[:, -1] = True, True, True, True
    edge.ravel()[np.asarray(kept, np.int64)] = True
    for r, c in zip(*np.nonzero(edge)):
        heap.append((out[r, c], int(r), int(c)))
        done[r, c] = True
    heapq.heapify(heap)
    while heap:  # one pass over the cells, in order of spill level
        level, r, c = heapq.heappop(heap)
        for dr, dc in STEPS:
            rr, cc = r + dr, c + dc
            if 0 <= rr < rows and 0 <= cc < cols and not done[rr, cc]:
                done[rr, cc] = True
                out[rr, cc] = max(out[rr, cc], level + 0.001)
                heapq.heappush(heap, (out[rr, cc], rr, cc))
    return out


def receivers(z):
    """Per cell (flat index) its steepest lower neighbour, -1 where none (the edge's cells drain
    out, a kept depression's bottom holds)."""
    rows, cols = z.shape
    best = np.zeros(z.shape)
    to = np.full(z.shape, -1, np.int64)
    index = np.arange(z.size).reshape(z.shape)
    pad = np.pad(z, 1, constant_values=np.inf)
    ipad = np.pad(index, 1, constant_values=-1)
    for dr, dc in STEPS:
        n = pad[1 + dr:rows + 1 + dr, 1 + dc:cols + 1 + dc]
        slope = (z - n) / np.hypot(dr, dc)
        better = slope > best
        best[better] = slope[better]
        to[better] = ipad[1 + dr:rows + 1 + dr, 1 + dc:cols + 1 + dc][better]
    return to.ravel()


def accumulation(z, to):
    """Cells gathered by each cell (itself included), highest cells first."""
    acc = np.ones(z.size)
    for k in np.argsort(-z.ravel(), kind="stable").tolist():
        if to[k] >= 0:
            acc[to[k]] += acc[k]
    return acc


def links(z, area=AREA):
    """The channels as links in flow direction: lists of flat cell indices from a channel head or
    confluence to the next confluence (included) or the grid's edge."""
    to = receivers(z)
    acc = accumulation(z, to)
    channel = acc >= area
    into = np.bincount(to[channel & (to >= 0)], minlength=z.size)
    # A channel that starts less than SHORTEST cells above where it joins another (or a kept
    # depression's bottom, where the ground's water gathers from every side) is no channel yet.
    for cells in followed(to, channel, into):
        if len(cells) < SHORTEST and into[cells[0]] == 0:
            channel[cells[:-1]] = False
    return followed(to, channel, np.bincount(to[channel & (to >= 0)], minlength=z.size))


def followed(to, channel, into):
    """The links of the CHANNEL cells, INTO: per cell the channel cells draining into it."""
    heads = np.flatnonzero(channel & ((into == 0) | (into >= 2)))
    out = []
    for h in heads.tolist():  # each link followed downstream once
        cells = [h]
        k = to[h]
        while k >= 0 and channel[k]:
            cells.append(int(k))
            if into[k] >= 2:
                break
            k = to[k]
        if len(cells) >= 2:
            out.append(cells)
    return out


def write_traced(folder, dem_path, seed=25):
    """The traced lines of DEM_PATH in FOLDER/traced.gpkg; returns (lines path, truth: per feature
    whether it is digitised uphill, and where the kept depressions' bottoms lie)."""
    import pyogrio
    import rasterio
    import shapely

    os.makedirs(folder, exist_ok=True)
    with rasterio.open(dem_path) as src:
        z = src.read(1, masked=True).filled(np.nan).astype(np.float64)
        west, north = src.transform.c, src.transform.f
        crs = src.crs.to_wkt()
    cols = z.shape[1]
    bottoms = depression_bottoms(z)
    chains = links(filled(z, bottoms))
    rng = np.random.default_rng(seed)
    lines, uphill = [], []
    ends = np.concatenate([[c[-1] for c in chains]]) if chains else np.zeros(0, np.int64)
    confluence = np.bincount(ends, minlength=z.size) >= 2
    for cells in chains:
        r, c = np.divmod(np.asarray(cells), cols)
        xy = np.column_stack([west + c + 0.5, north - r - 0.5])
        if confluence[cells[-1]] and rng.random() < MOVED:
            angle = rng.uniform(0, 2 * np.pi)
            xy[-1] += rng.uniform(*MOVED_BY) * np.array([np.cos(angle), np.sin(angle)])
        back = rng.random() < BACKWARDS
        lines.append(xy[::-1] if back else xy)
        uphill.append(back)
    path = os.path.join(folder, "traced.gpkg")
    if os.path.exists(path):
        os.remove(path)
    geoms = shapely.to_wkb(np.array([shapely.LineString(line) for line in lines], dtype=object))
    pyogrio.raw.write(path, geoms, [np.ones(len(lines), np.int32)], ["network"], layer="drains", driver="GPKG",
                      geometry_type="LineString", crs=crs, dataset_options={"VERSION": "1.2"})
    r, c = np.divmod(bottoms, cols)
    return path, {"uphill": np.array(uphill, bool), "bottoms": np.column_stack([west + c + 0.5, north - r - 0.5])}


def evaluate(gpkg, truth):
    """What a check's network.gpkg got right on a traced network: the features' verdicts against
    the tracing (confusion counts), the flips and the sinks that are right, and the findings by
    kind."""
    import pyogrio
    import shapely

    def layer(name):
        meta, _, _, data = pyogrio.raw.read(gpkg, layer=name)
        return dict(zip([str(n) for n in meta["fields"]], data))

    features = layer("features")
    fid = features["source_fid"].astype(np.int64)
    uphill = truth["uphill"][fid - 1]
    said = features["against_flow"]
    meta, _, points, data = pyogrio.raw.read(gpkg, layer="findings")
    found = dict(zip([str(n) for n in meta["fields"]], data))
    kinds = found["kind"].astype(str)
    at = shapely.get_coordinates(shapely.from_wkb(points[kinds == "sink"]))
    bottoms = truth["bottoms"]
    near = np.linalg.norm(at[:, None, :] - bottoms[None, :, :], axis=2).min(axis=1) if len(bottoms) else \
        np.full(len(at), np.inf)
    flip_fids = found["source_fid"][kinds == "flip"].astype(np.int64)
    return {"features": len(fid),
            "verdict": {"right": int(((said == 1) & uphill).sum() + ((said == 0) & ~uphill).sum()),
                        "wrong": int(((said == 1) & ~uphill).sum() + ((said == 0) & uphill).sum()),
                        "none": int(np.isnan(said.astype(float)).sum())},
            "flips": (int(truth["uphill"][flip_fids - 1].sum()), len(flip_fids)),
            # A sink is real at a kept depression's bottom, where the tracing's links end.
            "sinks": (int((near <= SINK_REACH).sum()), len(at)),
            "findings": {k: int((kinds == k).sum()) for k in sorted(set(kinds))}}
