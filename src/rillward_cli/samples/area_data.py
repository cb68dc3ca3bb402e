"""A generated area for the area check's demo, tests and benchmark: a smooth terrain with valleys
delivered as 1 km GeoTIFF tiles, and a traced drainage network at the density of real
hydrography (about 1,000 lines and 10,000 vertices per km²): every junction of a 31.25 m lattice
joins its steepest-descent neighbour by a gently bent line of ten vertices, half of them
digitised uphill, some ends a few decimetres off their junction, and some main stems running as
one feature through a junction where tributaries end on them."""

import os

import numpy as np

SPACING = 31.25
VERTICES = 10
CRS = "EPSG:32617"


def surface(x, y, west, north):
    e, s = x - west, north - y
    return (400.0 - 0.015 * s + 25.0 * np.sin(e / 410.0) * np.cos(s / 530.0)
            + 12.0 * np.abs(np.sin((e + 0.4 * s) / 260.0)) + 3.0 * np.sin(e / 61.0 + s / 83.0))


def write_rasters(folder, west, north, km_east, km_south, terrain=surface, noise=0.0, seed=0):
    """1 km GeoTIFF tiles of TERRAIN, with NOISE metres of scatter per cell (the DEM's own noise)."""
    rasterio = __import__("rasterio")
    rng = np.random.default_rng(seed)
    from rasterio.transform import from_origin

    paths = []
    c = np.arange(1000) + 0.5
    for i in range(km_east):
        for j in range(km_south):
            w, n = west + 1000 * i, north - 1000 * j
            z = terrain(w + c[None, :], n - c[:, None], west, north)
            if noise:
                z = z + rng.normal(0.0, noise, z.shape)
            z = np.where(np.isnan(z), -9999.0, z).astype(np.float32)  # NaN: beyond the delivery
            path = os.path.join(folder, f"dem_{int(w // 1000)}_{int(n // 1000)}.tif")
            with rasterio.open(path, "w", driver="GTiff", width=1000, height=1000, count=1, dtype="float32",
                               crs=CRS, transform=from_origin(w, n, 1.0, 1.0), nodata=-9999.0) as dst:
                dst.write(z, 1)
            paths.append(path)
    return paths


def network(west, north, km_east, km_south, moved=0.05, merged=0.03, seed=731, terrain=surface, braids=0,
            truth=False, filled=False, backwards=0.5):
    """The lines as (vertex arrays of the features, network number of each); with TRUTH also what
    the generated flow is: per feature whether it is digitised uphill and whether it is one of
    BRAIDS second channels beside a link (a loop), and the positions of the network's sinks (the
    junctions that nothing lower joins) and of the braids' heads. With FILLED the junctions'
    closed depressions are filled first (priority flood from the lattice's edge): every line
    through one leaves it over its rim, and water stays only at the lattice's edge. BACKWARDS:
    the share of the features digitised uphill."""
    rng = np.random.default_rng(seed)
    nx, ny = int((1000 * km_east - 20) / SPACING) + 1, int((1000 * km_south - 20) / SPACING) + 1
    jc, jr = np.meshgrid(np.arange(nx), np.arange(ny))
    # Ten metres in from the area's edges, so that bends and moved ends stay inside it.
    x = west + 10.25 + SPACING * jc
    y = north - 10.25 - SPACING * jr
    z = terrain(x, y, west, north)
    if filled:
        from .traced import filled as flooded

        z = flooded(z)
    best = z.copy()
    target = np.full(z.shape, -1)
    index = np.arange(z.size).reshape(z.shape)
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            if not (dr or dc):
                continue
            shifted = np.full(z.shape, np.inf)
            idx = np.full(z.shape, -1)
            rs, re = max(0, -dr), ny - max(0, dr)
            cs, ce = max(0, -dc), nx - max(0, dc)
            shifted[rs:re, cs:ce] = z[rs + dr:re + dr, cs + dc:ce + dc]
            idx[rs:re, cs:ce] = index[rs + dr:re + dr, cs + dc:ce + dc]
            lower = shifted < best
            best[lower], target[lower] = shifted[lower], idx[lower]
    start = np.flatnonzero(target.ravel() >= 0)
    end = target.ravel()[start]
    a = np.column_stack([x.ravel()[start], y.ravel()[start]])
    b = np.column_stack([x.ravel()[end], y.ravel()[end]])
    t = np.linspace(0.0, 1.0, VERTICES)
    bend = np.column_stack([b[:, 1] - a[:, 1], a[:, 0] - b[:, 0]]) * rng.uniform(-0.15, 0.15, (len(a), 1))
    pts = a[:, None, :] + (b - a)[:, None, :] * t[None, :, None] + bend[:, None, :] * np.sin(np.pi * t)[None, :, None]
    pts[:, 0], pts[:, -1] = a, b
    # Main stems through a junction: a link and the link leaving its end, as one feature.
    out_link = np.full(z.size, -1)
    out_link[start] = np.arange(len(start))
    follow = out_link[end]
    chosen = np.flatnonzero((rng.random(len(start)) < merged) & (follow >= 0))
    used = np.zeros(len(start), bool)
    pairs = []
    for k in chosen.tolist():  # a few percent of the links: disjoint pairs
        f = follow[k]
        if not used[k] and not used[f]:
            used[k] = used[f] = True
            pairs.append((k, f))
    lines = [pts[k] for k in np.flatnonzero(~used)]
    lines += [np.concatenate([pts[k], pts[f][1:]]) for k, f in pairs]
    # Braids: a second channel beside a link, bent the other way.
    side = rng.choice(np.flatnonzero(~used), size=min(braids, int((~used).sum())), replace=False) if braids else \
        np.zeros(0, np.int64)
    offset = np.column_stack([b[:, 1] - a[:, 1], a[:, 0] - b[:, 0]])[side] * 0.3
    second = pts[side] - (bend[side] + offset)[:, None, :] * np.sin(np.pi * t)[None, :, None]
    lines += list(second)
    braid = np.r_[np.zeros(len(lines) - len(side), bool), np.ones(len(side), bool)]
    # Ends traced a little off their junction.
    for line in lines:
        if rng.random() < moved:
            angle = rng.uniform(0, 2 * np.pi)
            line[-1] = line[-1] + rng.uniform(0.05, 0.3) * np.array([np.cos(angle), np.sin(angle)])
    uphill = rng.random(len(lines)) < backwards
    lines = [line[::-1] if u else line for line, u in zip(lines, uphill)]
    networks = 1 + np.arange(len(lines)) // 1000
    if not truth:
        return lines, networks
    inflow = np.bincount(end, minlength=z.size)
    sinks = np.flatnonzero((target.ravel() < 0) & (inflow > 0))
    return lines, networks, {"uphill": uphill, "braid": braid,
                             "sinks": np.column_stack([x.ravel()[sinks], y.ravel()[sinks]]), "braid_heads": a[side]}


def write_lines(path, lines, networks, extra=()):
    import pyogrio
    import shapely

    geoms = [shapely.LineString(line) for line in lines] + list(extra)
    nets = np.r_[networks, np.zeros(len(extra), np.int64)].astype(np.int32)
    if os.path.exists(path):
        os.remove(path)
    pyogrio.raw.write(path, shapely.to_wkb(np.array(geoms, dtype=object)), [nets], ["network"], layer="drains",
                      driver="GPKG", geometry_type="LineString", crs=CRS, dataset_options={"VERSION": "1.2"})
    return path


def write_area(folder, west=513000.0, north=4652000.0, km_east=2, km_south=2, extra=()):
    """The rasters and drains.gpkg of an area in FOLDER; returns (raster paths, lines path)."""
    os.makedirs(folder, exist_ok=True)
    rasters = write_rasters(folder, west, north, km_east, km_south)
    lines, networks = network(west, north, km_east, km_south)
    return rasters, write_lines(os.path.join(folder, "drains.gpkg"), lines, networks, extra)


def move_feature(path, fid, dx):
    """The GeoPackage's feature FID moved east by DX, in place, as an editor saves it (its other
    rows byte for byte as they were)."""
    import sqlite3
    import struct

    import shapely

    db = sqlite3.connect(path)
    table, column = db.execute("SELECT table_name, column_name FROM gpkg_geometry_columns").fetchone()
    blob = db.execute(f'SELECT "{column}" FROM "{table}" WHERE fid = ?', (fid,)).fetchone()[0]
    srs = struct.unpack("<i", blob[4:8])[0]
    geom = shapely.transform(shapely.from_wkb(blob[8 + 32:]), lambda xy: xy + [dx, 0.0])
    x0, y0, x1, y1 = shapely.bounds(geom)
    new = b"GP\x00\x03" + struct.pack("<i4d", srs, x0, x1, y0, y1) + shapely.to_wkb(geom)
    for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'rtree_%'").fetchall():
        db.execute(f'DROP TRIGGER "{name}"')  # GDAL's functions are not in plain SQLite
    db.execute(f'UPDATE "{table}" SET "{column}" = ? WHERE fid = ?', (new, fid))
    db.execute(f'UPDATE "rtree_{table}_{column}" SET minx = ?, maxx = ?, miny = ?, maxy = ? WHERE id = ?',
               (x0, x1, y0, y1, fid))
    db.commit()
    db.close()
