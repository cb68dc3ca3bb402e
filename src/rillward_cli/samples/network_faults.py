"""Faults of the network checks planted in generated lines, where each is known: a multi-part
feature, a short stub at a node, two vertices 0.2 m apart, a kickback, a tributary that runs
2 m past the stem it was to join (plant); a confluence's outflow line cut short at its start, a
small part far from any line (plant_ends); and how many of them a check's findings found."""

import numpy as np

KINDS = ("multipart", "short_link", "close_vertices", "self_overlap", "overshoot")
GAP = 0.2  # metres between the close vertices planted (found with --min-vertex-gap 0.5)
STUB = 0.6  # metres: the short link planted
PAST = 2.0  # metres an overshoot runs past its stem
FOUND_WITHIN = 3.0  # metres: a finding this close to a planted fault found it


def plant(lines, share=0.01, seed=37):
    """LINES: per feature its vertices (in file order). Returns (geometries: the features, some
    made multi-part, and the stubs added after them; per kind the places planted, and the
    feature indexes they were planted on)."""
    import shapely

    rng = np.random.default_rng(seed)
    lines = [np.asarray(line, float) for line in lines]
    n = len(lines)
    ends = np.concatenate([np.stack([line[0], line[-1]]) for line in lines])
    _, node, degree = np.unique(np.round(ends, 6), axis=0, return_inverse=True, return_counts=True)
    node = node.ravel()
    per_kind = max(1, int(share * n))
    long_enough = np.array([len(line) >= 4 for line in lines])
    free = rng.permutation(np.flatnonzero(long_enough))
    taken = iter(free.tolist())
    truth, geoms, extra = {k: [] for k in KINDS}, [None] * n, []
    used = set()

    def take():
        k = next(taken)
        used.add(k)
        return k

    for _ in range(per_kind):
        k = take()
        mid = len(lines[k]) // 2
        geoms[k] = shapely.MultiLineString([lines[k][:mid + 1], lines[k][mid:]])
        truth["multipart"].append((lines[k][mid], k))
    for _ in range(per_kind):
        k = take()
        q = 1 + int(rng.integers(len(lines[k]) - 2))
        step = lines[k][q + 1] - lines[k][q]
        new = lines[k][q] + GAP * step / np.hypot(*step)
        lines[k] = np.insert(lines[k], q + 1, new, axis=0)
        truth["close_vertices"].append(((lines[k][q] + new) / 2, k))
    for _ in range(per_kind):
        k = take()
        q = 1 + int(rng.integers(len(lines[k]) - 2))
        back = lines[k][q] - 0.4 * (lines[k][q] - lines[k][q - 1])
        lines[k] = np.insert(lines[k], q + 1, back, axis=0)
        truth["self_overlap"].append((lines[k][q], k))
    # A stub at a node of two lines (a through node), off to the side.
    through = [k for k in free.tolist() if k not in used and degree[node[2 * k]] == 2][:per_kind]
    for k in through:
        used.add(k)
        a, b = lines[k][0], lines[k][1]
        d = (b - a) / np.hypot(*(b - a))
        tip = a + STUB * np.array([-d[1], d[0]])
        extra.append(shapely.LineString([a, tip]))
        truth["short_link"].append(((a + tip) / 2, n + len(extra) - 1))
    # A tributary (a line whose last end is a confluence) made to cross its stem 3 m from the node
    # and run PAST beyond it.
    tree = shapely.STRtree([shapely.LineString(line) for line in lines])
    stems = {}
    for k in range(n):
        stems.setdefault(int(node[2 * k]), []).append(k)
    planted = 0
    for k in free.tolist():
        if planted == per_kind:
            break
        c = int(node[2 * k + 1])
        if k in used or degree[c] != 3 or len(lines[k]) < 3:
            continue
        out = [s for s in stems.get(c, []) if s != k and s not in used and len(lines[s]) >= 3]
        if not out:
            continue
        s = out[0]
        stem = shapely.LineString(lines[s])
        if stem.length < 10.0:
            continue
        t = np.asarray(shapely.get_coordinates(stem.interpolate(3.0))[0])
        p = lines[k][-2]
        d = (t - p) / np.hypot(*(t - p))
        line = np.r_[lines[k][:-1], [t + PAST * d]]
        # A clear overshoot: it crosses its stem alone, its end well off it.
        last = shapely.LineString(line[-2:])
        others = set(tree.query(last, predicate="intersects").tolist()) - {k, s}
        near = set(tree.query(shapely.Point(line[-1]), predicate="dwithin", distance=1.0).tolist()) - {k}
        if others or near or not shapely.crosses(shapely.LineString(line), stem):
            continue
        lines[k] = line
        used.update((k, s))
        truth["overshoot"].append((t, k))
        planted += 1
    for k in range(n):
        if geoms[k] is None:
            geoms[k] = shapely.LineString(lines[k])
    return geoms + extra, {kind: (np.array([p for p, _ in v]).reshape(-1, 2), np.array([f for _, f in v], np.int64))
                           for kind, v in truth.items()}


def write(path, geoms, networks, crs):
    """The planted lines as a GeoPackage layer of MultiLineStrings and LineStrings."""
    import os

    import pyogrio
    import shapely

    nets = np.r_[networks, np.zeros(len(geoms) - len(networks), np.int64)].astype(np.int32)
    if os.path.exists(path):
        os.remove(path)
    pyogrio.raw.write(path, shapely.to_wkb(np.array(geoms, dtype=object)), [nets], ["network"], layer="drains",
                      driver="GPKG", geometry_type="Unknown", crs=crs, dataset_options={"VERSION": "1.2"})
    return path


def found(findings, truth, features, kinds=KINDS, reach=None):
    """Per kind: (planted faults found, planted) and the share of the features with a finding of
    that kind that no fault explains. FINDINGS: the findings layer's fields and points; REACH:
    per kind how near a finding finds its fault (FOUND_WITHIN where not given: an isolated
    part's finding lies at the mouth the verdict chose, anywhere on the part)."""
    reach = {"isolated": ARM + FOUND_WITHIN, **(reach or {})}
    import shapely

    fields, points = findings
    # What the review loop keeps of an earlier check (fixed since) is not found by this one.
    now = np.asarray(fields.get("status", np.full(len(fields["kind"]), "open"))) != "fixed"
    fields = {k: np.asarray(v)[now] for k, v in fields.items()}
    points = np.asarray(points)[now]
    out = {}
    for kind in kinds:
        planted = truth[kind][0]
        mine = np.flatnonzero(fields["kind"] == kind)
        xy = shapely.get_coordinates(points[mine]).reshape(-1, 2)
        hit = np.zeros(len(planted), bool)
        explained = np.zeros(len(mine), bool)
        if len(planted) and len(mine):
            d = np.hypot(*(planted[:, None, :] - xy[None, :, :]).transpose(2, 0, 1))
            within = d <= reach.get(kind, FOUND_WITHIN)
            hit, explained = within.any(axis=1), within.any(axis=0)
        out[kind] = {"found": int(hit.sum()), "planted": len(planted),
                     "other": int((~explained).sum()), "other_share": float((~explained).sum() / max(features, 1))}
    return out


END_KINDS = ("improper_end", "isolated")
END_GAP = (1.0, 3.0)  # metres: the gap cut at the start of a confluence's outflow line
CLEAR = 10.0  # metres: no other line this near a planted isolated part
ARM = 4.0     # metres: the two lines of a planted isolated part, meeting at its mouth


def plant_ends(lines, uphill, inside, avoid, share=0.01, seed=41):
    """The faults of network_ends planted where each is known, on SHARE of the features each:
    a gap of END_GAP metres cut at the start of a confluence's outflow line (the confluence is
    its mouth, the line's new start its head), and a part of two ARM-metre lines meeting at a
    point where no line lies within CLEAR metres. LINES: per feature its vertices (file order);
    UPHILL: per feature digitised against the flow; INSIDE: where the data is, well inside its
    edges (a shapely polygon); AVOID: ground that would explain a mouth (closed depressions, the
    road). Returns (geometries: the features, then the parts added; per kind the mouths planted,
    and the feature index of the line cut or added)."""
    import shapely

    rng = np.random.default_rng(seed)
    lines = [np.asarray(line, float) for line in lines]
    flows = [line[::-1] if u else line for line, u in zip(lines, uphill)]
    n = len(lines)
    per_kind = max(1, int(share * n))
    up = np.array([f[0] for f in flows])
    down = np.array([f[-1] for f in flows])
    ends = np.r_[up, down]
    # Ends a few decimetres apart are one node: joined by the check's --snap.
    tree = shapely.STRtree(shapely.points(ends))
    a, b = tree.query(shapely.points(ends), predicate="dwithin", distance=0.5)
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    _, node = connected_components(coo_matrix((np.ones(len(a)), (a, b)), shape=(2 * n, 2 * n)), directed=False)
    node_up, node_down = node[:n], node[n:]
    arriving = np.bincount(node_down, minlength=2 * n)
    leaving = np.bincount(node_up, minlength=2 * n)
    truth = {k: [] for k in END_KINDS}
    geoms = [None] * n
    shapely.prepare(inside)
    length = np.array([np.hypot(*np.diff(f, axis=0).T).sum() for f in flows])
    for k in rng.permutation(n).tolist():
        if len(truth["improper_end"]) == per_kind:
            break
        c = node_up[k]
        mouth = down[node_down == c].mean(axis=0) if arriving[c] else None
        if arriving[c] < 2 or leaving[c] != 1 or length[k] < 20.0 or \
                not shapely.contains_xy(inside, *mouth) or shapely.intersects(avoid, shapely.Point(mouth)):
            continue
        f = flows[k]
        run = np.r_[0.0, np.cumsum(np.hypot(*np.diff(f, axis=0).T))]
        gap = rng.uniform(*END_GAP)
        start = shapely.get_coordinates(shapely.LineString(f).interpolate(gap))[0]
        cut = np.vstack([start, f[run > gap + 1e-6]])
        lines[k] = cut[::-1] if uphill[k] else cut
        truth["improper_end"].append((mouth, k))
    # Isolated parts: where no line lies near, inside the data, off the ground that would explain them.
    all_lines = shapely.linestrings(np.concatenate(lines), indices=np.repeat(np.arange(n), [len(g) for g in lines]))
    line_tree = shapely.STRtree(all_lines)
    box = shapely.bounds(inside)
    extra = []
    for _ in range(200 * per_kind):
        if len(extra) == 2 * per_kind:
            break
        p = rng.uniform(box[:2], box[2:])
        part = [p + ARM * np.array([np.cos(t), np.sin(t)]) for t in rng.uniform(0, 2 * np.pi, 2)]
        two = [shapely.LineString([q, p]) for q in part]
        whole = shapely.union_all(two)
        if not shapely.contains(inside, whole) or shapely.intersects(avoid, whole.buffer(CLEAR)) or \
                len(line_tree.query(whole, predicate="dwithin", distance=CLEAR)) or \
                any(shapely.distance(whole, g) < CLEAR for g in extra):
            continue
        extra += two
        truth["isolated"].append((p, n + len(extra) - 1))
    for k in range(n):
        geoms[k] = shapely.LineString(lines[k])
    return geoms + extra, {kind: (np.array([p for p, _ in v]).reshape(-1, 2), np.array([f for _, f in v], np.int64))
                           for kind, v in truth.items()}
