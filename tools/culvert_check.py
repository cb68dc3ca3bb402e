"""Culverts in the corrected copy against the true road crossings of an area of known flow (the
generator knows its road), or on the real DEM (tools/real_dem_check.py's, which has no road the
generator planted: every culvert there is one to judge): the check with --corrected --z monotonic
--culverts, then the copy and network.gpkg's culverts layer read back:
    .venv/bin/python tools/culvert_check.py [KM] [FOLDER] [EAST_SHIFT,NORTH_SHIFT] [clip]
        [--terrain valleys|depressions|plain] [--real]
A crossing is found where a connector lies within HIT metres of it; a culvert is away from the road
farther than AWAY metres from its centre line."""

import json
import os
import sys

import numpy as np
import pyogrio
import shapely

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rillward_cli.commands.check import check  # noqa: E402
import known_area_args  # noqa: E402
from z_delivery_check import falls  # noqa: E402

HIT = 15.0   # metres: a connector this near a true crossing is its culvert
AWAY = 30.0  # metres from the road's centre line: a culvert away from the road


def copy_figures(copy, network):
    """What the copy and its culverts layer hold: the connectors, their lengths, the copy's fall
    along every feature, and the Z at the ends that meet (one Z per place)."""
    meta, _, wkb, data = pyogrio.raw.read(copy, return_fids=True)
    names = list(meta["fields"])
    geoms = shapely.from_wkb(wkb)
    kind = np.asarray(data[names.index("rw_type")]).astype(str)
    _, _, cwkb, cdata = pyogrio.raw.read(network, layer="culverts")
    culverts = shapely.from_wkb(cwkb)
    xyz, owner = shapely.get_coordinates(geoms, include_z=True, return_index=True)
    counts = np.bincount(owner, minlength=len(geoms))
    start = np.r_[0, np.cumsum(counts)[:-1]]
    ends = np.r_[start, start + counts - 1]
    key = np.round(xyz[ends, :2], 6)
    _, place = np.unique(key, axis=0, return_inverse=True)
    place = place.ravel()
    z = xyz[ends, 2]
    spread = np.zeros(place.max() + 1 if len(place) else 0)
    low = np.full(len(spread), np.inf)
    high = np.full(len(spread), -np.inf)
    np.minimum.at(low, place, z)
    np.maximum.at(high, place, z)
    spread = high - low
    length = shapely.length(geoms[kind == "culvert"])
    return {"features": len(geoms), "connectors": int((kind == "culvert").sum()),
            "culverts_layer": len(culverts), "connector_length_min": float(length.min()) if len(length) else None,
            "connector_length_median": float(np.median(length)) if len(length) else None,
            "connectors_not_over_1.5": int((length <= 1.5).sum()),
            "falling_share": float(falls(geoms).mean()),
            "node_z_spread_largest": float(spread.max()) if len(spread) else 0.0}, culverts


def main():
    parser = known_area_args.parser(__doc__.splitlines()[0], 2)
    parser.add_argument("--real", action="store_true", help="the real DEM of tools/real_dem_check.py")
    args = parser.parse_args()
    workers = min(3, os.cpu_count() or 1)
    if args.real:
        from real_dem_check import real_dem
        from rillward_cli.samples import traced

        folder = os.path.abspath(args.folder or "build/culverts-real")
        dem = real_dem()
        lines, _ = traced.write_traced(os.path.join(folder, "data"), dem)
        copy = os.path.join(folder, "monotonic.gpkg")
        check([dem], lines, os.path.join(folder, "check"), snap=0.5, workers=1, corrected=copy, z="monotonic",
              culverts=True)
        result, _ = copy_figures(copy, os.path.join(folder, "check", "network.gpkg"))
        print(json.dumps({"real_dem": True, **result}, indent=1))
        return 0
    folder = os.path.abspath(args.folder or f"build/culverts-{args.terrain}-{args.km}")
    rasters, lines, truth = known_area_args.write_area(args, folder)
    copy = os.path.join(folder, "monotonic.gpkg")
    check(rasters, lines, os.path.join(folder, "check"), snap=0.5, network_field="network", workers=workers,
          corrected=copy, z="monotonic", culverts=True)
    result, culverts = copy_figures(copy, os.path.join(folder, "check", "network.gpkg"))
    crossings = truth["road_crossings"]
    road = shapely.LineString(truth["road"])
    found = np.zeros(len(crossings), bool)
    if len(culverts) and len(crossings):
        at, _ = shapely.STRtree(culverts).query(shapely.points(crossings), predicate="dwithin", distance=HIT)
        found[at] = True
    away = shapely.distance(culverts, road) > AWAY if len(culverts) else np.zeros(0, bool)
    print(json.dumps({"terrain": args.terrain, "shift": args.shift, "clip": bool(args.clip),
                      "road_crossings": len(crossings), "crossings_with_culvert": int(found.sum()),
                      "culverts_away_from_road": int(away.sum()), **result}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
