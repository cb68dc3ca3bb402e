"""A delivery in 3D on an area of known flow: the check's corrected copy with the DEM's Z (--z dem)
and with Z made to fall (--z monotonic); that copy checked again (its Z findings: none wanted);
then 10 Z faults of each kind planted in it and checked (found within 5 m of where planted):
    .venv/bin/python tools/z_delivery_check.py [KM] [FOLDER] [EAST_SHIFT,NORTH_SHIFT] [clip]
        [--terrain valleys|depressions|plain] [--spill]
With --spill it also gives the figures of the spill rule tried on the copy: the lines through a
closed depression held at its spill level (the filled surface of analysis/depressions over the
area's DEM) rather than at its bottom, checked again as a delivery: the depressions that fill and
spill by the storage rule (spill), and every one a line passes through (spill_every_depression)."""

import json
import os
import sys

import numpy as np
import pyogrio
import shapely

from rillward_cli.commands.check import check
import known_area_args

FAULTS = 10
REACH = 5.0  # metres: a finding this near a planted fault finds it
Z_KINDS = ("z_offset", "z_rise", "z_node")


def read(path):
    meta, fids, wkb, data = pyogrio.raw.read(path, return_fids=True)
    return (meta, fids, data), shapely.from_wkb(wkb)


def falls(geoms):
    """Per feature: whether its Z never rises along its vertex order (over its parts in turn)."""
    z, owner = shapely.get_coordinates(geoms, include_z=True, return_index=True)
    rise = np.diff(z[:, 2]) > 1e-9
    same = owner[1:] == owner[:-1]
    bad = np.bincount(owner[1:][rise & same], minlength=len(geoms)) > 0
    return ~bad


def plant(geoms, seed=7):
    """10 faults of each kind in a clean 3D delivery (its Z falling along each line's order):
    z_offset, a vertex raised 2 m; z_rise, a vertex raised 0.2 m above the one before it where
    the ground falls less than 0.05 m between them (within the tolerance of the DEM); z_node, the
    upstream end of a line that starts where two others end raised 0.2 m."""
    rng = np.random.default_rng(seed)
    coords, owner = shapely.get_coordinates(geoms, include_z=True, return_index=True)
    counts = np.bincount(owner, minlength=len(geoms))
    start = np.r_[0, np.cumsum(counts)[:-1]]
    planted = {k: [] for k in Z_KINDS}
    used = np.zeros(len(geoms), bool)
    # Starts where two lines end: a confluence's outflow.
    last = start + counts - 1
    key = lambda a: np.round(a, 6).view(np.dtype((np.void, 16))).ravel()
    end_keys, end_counts = np.unique(key(coords[last, :2].copy()), return_counts=True)
    starts_at = np.isin(key(coords[start, :2].copy()), end_keys[end_counts >= 2])
    for f in rng.permutation(np.flatnonzero(starts_at & (counts >= 4))).tolist()[:FAULTS]:
        coords[start[f], 2] += 0.2
        planted["z_node"].append(coords[start[f], :2].copy())
        used[f] = True
    order = rng.permutation(np.flatnonzero((counts >= 6) & ~used))
    for f in order.tolist():
        if len(planted["z_offset"]) >= FAULTS:
            break
        v = start[f] + counts[f] // 2
        coords[v, 2] += 2.0
        planted["z_offset"].append(coords[v, :2].copy())
        used[f] = True
    for f in rng.permutation(np.flatnonzero((counts >= 6) & ~used)).tolist():
        if len(planted["z_rise"]) >= FAULTS:
            break
        v = start[f] + np.arange(2, counts[f] - 2)
        gentle = v[(coords[v - 1, 2] - coords[v, 2]) < 0.05]
        if not len(gentle):
            continue
        v = int(gentle[len(gentle) // 2])
        coords[v, 2] = coords[v - 1, 2] + 0.2
        planted["z_rise"].append(coords[v, :2].copy())
        used[f] = True
    lines = shapely.linestrings(coords, indices=owner)
    return lines, {k: np.array(v).reshape(-1, 2) for k, v in planted.items()}


def findings(network):
    meta, _, wkb, data = pyogrio.raw.read(network, layer="findings", columns=["kind"])
    return shapely.get_coordinates(shapely.from_wkb(wkb)), np.asarray(data[0]).astype(str)


def found_near(network, planted):
    xy, kinds = findings(network)
    out = {}
    for k in Z_KINDS:
        mine = xy[kinds == k]
        p = planted[k]
        hit = (np.hypot(*(p[:, None, :] - mine[None, :, :]).transpose(2, 0, 1)).min(axis=1) <= REACH
               if len(mine) and len(p) else np.zeros(len(p), bool))
        far = (np.hypot(*(mine[:, None, :] - p[None, :, :]).transpose(2, 0, 1)).min(axis=1) > REACH
               if len(mine) and len(p) else np.ones(len(mine), bool))
        out[k] = {"planted": len(p), "found": int(hit.sum()), "others": int(far.sum())}
    return out


def z_counts(network):
    kinds = findings(network)[1]
    return {k: int((kinds == k).sum()) for k in Z_KINDS}


def node_spread(geoms):
    """The largest spread of Z among line ends at one position."""
    xyz, owner = shapely.get_coordinates(geoms, include_z=True, return_index=True)
    start = np.r_[0, np.flatnonzero(owner[1:] != owner[:-1]) + 1]
    ends = np.r_[start, np.r_[start[1:], len(owner)] - 1]
    _, place = np.unique(np.round(xyz[ends, :2], 6), axis=0, return_inverse=True)
    place = place.ravel()
    z = xyz[ends, 2]
    hi, lo = np.full(place.max() + 1, -np.inf), np.full(place.max() + 1, np.inf)
    np.maximum.at(hi, place, z)
    np.minimum.at(lo, place, z)
    return float((hi - lo).max())


def spill_trial(rasters, mono_path, g_mono, z_dem, folder, run, every=False):
    """The spill rule tried on the monotonic copy: its vertices inside a closed depression that
    fills and spills given the filled surface's level, then made to fall as the copy is (one Z at
    every node); its change against the DEM, and the copy checked again as a delivery."""
    import rasterio
    from rasterio.merge import merge

    from rillward_cli.analysis.depressions import LAKE, Depressions
    from rillward_cli.output.z_copy import monotonic

    grid, transform = merge([rasterio.open(r) for r in rasters], nodata=np.nan, dtype="float64")
    dep = Depressions(grid[0], transform.c, transform.f)
    xyz, owner = shapely.get_coordinates(g_mono, include_z=True, return_index=True)
    inside = dep.depth_at(xyz[:, :2]) > LAKE
    if not every:  # only the depressions that fill and spill by the storage rule
        inside &= np.nan_to_num(dep.holding(xyz[:, :2])[0], nan=1.0) == 0
    level = dep.level_at(xyz[:, :2])
    z = np.where(inside & np.isfinite(level), np.fmax(z_dem, level), z_dem)
    z = np.where(np.isnan(z), xyz[:, 2], z)
    new = monotonic(xyz[:, :2], z, owner, run["snap"])
    change = np.abs(new - z_dem)
    spill = shapely.linestrings(np.c_[xyz[:, :2], new], indices=owner)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "spill.gpkg")
    (meta, _, data), _ = read(mono_path)
    pyogrio.raw.write(path, shapely.to_wkb(spill), data, meta["fields"], driver="GPKG", geometry_type="LineString Z",
                      crs=meta["crs"])
    check(rasters, path, os.path.join(folder, "check"), **run)
    return {"clean_z_findings": z_counts(os.path.join(folder, "check", "network.gpkg")),
            "vertices_at_spill_level": int(inside.sum()), "falling_share": float(falls(spill).mean()),
            "node_spread": node_spread(spill), "running_minimum_node_spread": node_spread(g_mono),
            "change_median": float(np.nanmedian(change)), "change_p99": float(np.nanpercentile(change, 99)),
            "change_largest": float(np.nanmax(change)), "change_over_0.3": int((change > 0.3).sum()),
            "above_ground_over_0.3": int((new - z_dem > 0.3).sum()),
            "below_ground_over_0.3": int((z_dem - new > 0.3).sum())}


def main():
    parser = known_area_args.parser(__doc__.splitlines()[0], 2)
    parser.add_argument("--spill", action="store_true")
    args = parser.parse_args()
    folder = os.path.abspath(args.folder or f"build/z-delivery-{args.terrain}-{args.km}")
    rasters, lines, truth = known_area_args.write_area(args, folder)
    workers = min(3, os.cpu_count() or 1)
    run = {"snap": 0.5, "network_field": "network", "workers": workers}
    dem_copy, mono = os.path.join(folder, "dem.gpkg"), os.path.join(folder, "monotonic.gpkg")
    check(rasters, lines, os.path.join(folder, "check"), corrected=dem_copy, z="dem", **run)
    check(rasters, lines, os.path.join(folder, "check"), corrected=mono, z="monotonic", **run)
    _, g_dem = read(dem_copy)
    _, g_mono = read(mono)
    z_dem = shapely.get_coordinates(g_dem, include_z=True)[:, 2]
    z_mono = shapely.get_coordinates(g_mono, include_z=True)[:, 2]
    change = np.abs(z_mono - z_dem)  # below the ground past a rim or an embankment, where it cuts
    result = {"terrain": args.terrain, "shift": args.shift, "clip": bool(args.clip), "features": len(g_mono),
              "falling_share": float(falls(g_mono).mean()),
              "dem_copy_falling_share": float(falls(g_dem).mean()),
              "change_median": float(np.nanmedian(change)), "change_p99": float(np.nanpercentile(change, 99)),
              "change_largest": float(np.nanmax(change)),
              "change_over_0.3": int((change > 0.3).sum()), "vertices": len(change)}
    check(rasters, mono, os.path.join(folder, "clean"), **run)
    result["clean_z_findings"] = z_counts(os.path.join(folder, "clean", "network.gpkg"))
    check(rasters, dem_copy, os.path.join(folder, "draped"), **run)
    result["dem_draped_z_findings"] = z_counts(os.path.join(folder, "draped", "network.gpkg"))
    (meta, fids, data), _ = read(mono)
    faulty, planted = plant(g_mono)
    faulty_path = os.path.join(folder, "faulty.gpkg")
    pyogrio.raw.write(faulty_path, shapely.to_wkb(faulty), data, meta["fields"], driver="GPKG",
                      geometry_type="LineString Z", crs=meta["crs"])
    check(rasters, faulty_path, os.path.join(folder, "faulty"), **run)
    result["planted"] = found_near(os.path.join(folder, "faulty", "network.gpkg"), planted)
    if args.spill:
        result["spill"] = spill_trial(rasters, mono, g_mono, z_dem, os.path.join(folder, "spill"), run)
        result["spill_every_depression"] = spill_trial(rasters, mono, g_mono, z_dem, os.path.join(folder, "spill-every"),
                                                       run, every=True)
    print(json.dumps(result, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
