"""Checks a known-flow area with roles given to some of its lines and prints what the roles
change against the same area checked without them:
    .venv/bin/python tools/role_check.py [KM] [FOLDER] [--terrain valleys|depressions|plain]
The lines across the road's embankment are connectors (culverts); the lines with a climb or conflict
away from the road in the check without roles, and one line in twenty besides, are canals; a
coastline is drawn along the side where most lines leave the area, through their ends. Four
checks: without roles; every line typed StreamRiver (nothing may change); the roles; the
coastline without roles (what a coastline does to a network taken as streams)."""

import argparse
import json
import os
import sys

import numpy as np

from rillward_cli.commands.check import check
from rillward_cli.samples import known_flow

CANAL_SHARE = 0.05
CULVERT_REACH = 8.0  # metres from the road's centre: the lines across its embankment are connectors
COAST_IN = 6.0  # metres: the coastline this far inside the area's side, beyond its outermost 2 m
REACH = 25.0  # metres: the generated lines end this close to the area's sides


def read(path, layer):
    import pyogrio
    import shapely

    meta, fids, wkb, data = pyogrio.raw.read(path, layer=layer, return_fids=True)
    return fids, shapely.from_wkb(wkb), dict(zip([str(n) for n in meta["fields"]], data))


def write(path, geoms, networks, types):
    import pyogrio
    import shapely

    if os.path.exists(path):
        os.remove(path)
    pyogrio.raw.write(path, shapely.to_wkb(np.asarray(geoms, dtype=object)),
                      [np.asarray(networks, np.int32), np.asarray(types, dtype=object)], ["network", "ftype"],
                      layer="drains", driver="GPKG", geometry_type="LineString", crs="EPSG:32617",
                      dataset_options={"VERSION": "1.2"})
    return path


def run(folder, name, rasters, lines):
    out = os.path.join(folder, name)
    given = {"type_field": "ftype"} if name in ("typed", "roles", "coast-roles") else {}
    status = check(rasters, lines, out, snap=0.5, network_field="network", workers=min(4, os.cpu_count() or 1),
                   **given)
    return status, os.path.join(out, "network.gpkg")


def against(gpkg):
    """Per feature id its verdict (-1 where none)."""
    fids, _, f = read(gpkg, "features")
    return dict(zip(f["source_fid"].astype(int).tolist(), np.nan_to_num(f["against_flow"], nan=-1).tolist()))


def main():
    import shapely

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("km", nargs="?", type=int, default=2)
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--terrain", choices=known_flow.TERRAINS, default="valleys")
    args = parser.parse_args()
    folder = args.folder or f"build/role-check-{args.terrain}-{args.km}"
    west, north = 513000.0, 4652000.0
    rasters, lines, truth = known_flow.write_known_area(os.path.join(folder, "data"), west=west, north=north,
                                                        km_east=args.km, km_south=args.km, terrain=args.terrain)
    _, first_gpkg = run(folder, "first", rasters, lines)
    fids, geoms, fields = read(lines, "drains")
    n = len(fids)
    # The lines that leave on the side where most leave are drawn on to COAST_IN from it, where the
    # coastline runs: the data of every check below.
    _, node_points, nodes = read(first_gpkg, "nodes")
    geoms, coast, touched = to_the_coast(geoms, shapely.get_coordinates(node_points), nodes["kind"].astype(str),
                                         west, north, args.km)
    base = write(os.path.join(folder, "data", "base.gpkg"), geoms, fields["network"], ["StreamRiver"] * n)
    _, plain_gpkg = run(folder, "plain", rasters, base)
    _, typed_gpkg = run(folder, "typed", rasters, base)
    road = shapely.LineString(truth["road"])
    types = np.full(n, "StreamRiver", dtype=object)
    types[shapely.distance(geoms, road) <= CULVERT_REACH] = "Connector"
    _, points, found = read(plain_gpkg, "findings")
    kinds = found["kind"].astype(str)
    off_road = shapely.distance(points, road) > 30.0
    climbing = np.unique(found["source_fid"][np.isin(kinds, ("climb", "conflict")) & off_road].astype(int))
    canal = np.zeros(n, bool)
    canal[np.searchsorted(fids, climbing[np.isin(climbing, fids)])] = True
    canal |= np.random.default_rng(7).random(n) < CANAL_SHARE
    types[canal & (types == "StreamRiver")] = "CanalDitch"
    roles = write(os.path.join(folder, "data", "roles.gpkg"), geoms, fields["network"], types)
    _, roles_gpkg = run(folder, "roles", rasters, roles)
    with_coast = list(geoms) + [shapely.LineString(coast)]
    nets = np.r_[fields["network"], 0]
    coast_typed = write(os.path.join(folder, "data", "coast.gpkg"), with_coast, nets, ["StreamRiver"] * n + ["Coastline"])
    _, coast_gpkg = run(folder, "coast-roles", rasters, coast_typed)
    coast_plain = write(os.path.join(folder, "data", "coast-plain.gpkg"), with_coast, nets, ["StreamRiver"] * (n + 1))
    _, coast_plain_gpkg = run(folder, "coast-plain", rasters, coast_plain)

    plain_dir, typed_dir, roles_dir, coast_dir, coast_plain_dir = (
        against(p) for p in (plain_gpkg, typed_gpkg, roles_gpkg, coast_gpkg, coast_plain_gpkg))
    streams = [int(f) for f, t in zip(fids.tolist(), types.tolist()) if t == "StreamRiver"]
    report = {
        "terrain": args.terrain, "features": n, "connectors": int((types == "Connector").sum()),
        "canals": int((types == "CanalDitch").sum()), "coastline_outlets": touched,
        "plain": {"verdict": confusion(plain_dir, truth, fids), "findings": live_findings(plain_gpkg)},
        "typed_as_streams_same": typed_dir == plain_dir and live_findings(typed_gpkg) == live_findings(plain_gpkg),
        "canals_connectors": {"verdict": confusion(roles_dir, truth, fids), "findings": live_findings(roles_gpkg),
                              "streams_changed": sum(roles_dir.get(f) != plain_dir.get(f) for f in streams),
                              "canals_connectors_changed": sum(roles_dir.get(f) != plain_dir.get(f)
                                                               for f in plain_dir if f not in set(streams)),
                              **role_findings(roles_gpkg, types, fids, road)},
        "coastline_role": {"verdict": confusion(coast_dir, truth, fids), "findings": live_findings(coast_gpkg),
                           "changed": sum(coast_dir.get(f) != plain_dir.get(f) for f in plain_dir)},
        "coastline_as_stream": {"verdict": confusion(coast_plain_dir, truth, fids),
                                "findings": live_findings(coast_plain_gpkg),
                                "changed": sum(coast_plain_dir.get(f) != plain_dir.get(f) for f in plain_dir)},
    }
    print(json.dumps(report, indent=1))
    return 0


def to_the_coast(geoms, nodes_xy, kinds, west, north, km):
    """The lines whose end is an outlet near the side where most outlets lie drawn on to COAST_IN from
    that side (COAST_IN); the coastline along it, through their new ends; how many."""
    import shapely

    size = km * 1000.0
    out = nodes_xy[kinds == "outlet"]
    # Per outlet its distance to the north, south, west and east sides.
    distance = np.stack([north - out[:, 1], out[:, 1] - (north - size), out[:, 0] - west, west + size - out[:, 0]])
    side = int(np.bincount(np.argmin(distance, axis=0), minlength=4).argmax())
    on = out[distance[side] < REACH]
    along = 0 if side < 2 else 1  # the side runs east-west (x) or north-south (y)
    at = [north - COAST_IN, north - size + COAST_IN, west + COAST_IN, west + size - COAST_IN][side]
    geoms = np.array(geoms, dtype=object)
    new_ends = []
    for x, y in on.tolist():
        coords = None
        for k in shapely.STRtree(geoms).query(shapely.Point(x, y), predicate="dwithin", distance=1e-6).tolist():
            c = shapely.get_coordinates(geoms[k])
            end = [x, y]
            end[1 - along] = at
            if np.allclose(c[-1], (x, y)):
                coords = np.vstack([c, end])
            elif np.allclose(c[0], (x, y)):
                coords = np.vstack([end, c])
            if coords is not None:
                geoms[k] = shapely.LineString(coords)
                new_ends.append(end)
                break
    new_ends = np.array(sorted(new_ends, key=lambda e: e[along]))
    lo, hi = (west, west + size) if along == 0 else (north - size, north)
    ends = np.array([[lo + COAST_IN, at], [hi - COAST_IN, at]])
    if along == 1:
        ends = ends[:, ::-1]
    return geoms, np.vstack([ends[:1], new_ends, ends[1:]]), len(new_ends)


def live_findings(gpkg):
    _, _, found = read(gpkg, "findings")
    kinds = found["kind"].astype(str)
    if "status" in found:
        kinds = kinds[~np.isin(found["status"].astype(str), ("fixed", "withdrawn"))]
    return {k: int((kinds == k).sum()) for k in sorted(set(kinds))}


def confusion(directions, truth, fids):
    right = wrong = none = 0
    for f in fids.tolist():
        said, up = directions.get(int(f)), bool(truth["uphill"][int(f) - 1])
        if said is None or said < 0:
            none += 1
        elif bool(said) == up:
            right += 1
        else:
            wrong += 1
    return {"right": right, "wrong": wrong, "none": none}


def role_findings(gpkg, types, fids, road):
    """The climbs and conflicts still on a line whose role never climbs; the embankments by the road."""
    import shapely

    _, points, found = read(gpkg, "findings")
    kinds = found["kind"].astype(str)
    role_of = dict(zip(fids.tolist(), types.tolist()))
    on_role = np.array([role_of.get(int(np.nan_to_num(f, nan=-1)), "") in ("Connector", "CanalDitch") for f in found["source_fid"]], bool)
    by_road = shapely.distance(points, road) <= 30.0
    return {"findings": {k: int((kinds == k).sum()) for k in sorted(set(kinds))},
            "climbs_or_conflicts_on_canals_connectors": int((np.isin(kinds, ("climb", "conflict")) & on_role).sum()),
            "embankments_by_road": int(((kinds == "embankment") & by_road).sum())}


if __name__ == "__main__":
    sys.exit(main())
