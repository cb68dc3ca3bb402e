"""Measures the network checks on a known-flow area: the faults planted (samples/network_faults)
found, and the features flagged per kind on the same area clean:
    .venv/bin/python tools/network_checks_measure.py [KM] [FOLDER] [EAST_SHIFT,NORTH_SHIFT] [clip]
        [--terrain valleys|depressions|plain]
Three checks: the area clean, with the faults of the given lines planted (plant), with the
network's ends planted (plant_ends: improper_end, isolated); the counts of outlet and head_near
beside isolated and improper_end in each, and the isolated parts of the clean area at the
generator's own ends (a network that ends inside the data, nothing holding its water). All run on
a local cluster of 4 workers; their times are printed beside each other."""

import glob
import json
import os
import shutil
import sys
import time


def main():
    import numpy as np
    import pyogrio
    import shapely

    from rillward_cli.commands.check import check
    from rillward_cli.samples import area_data, known_flow, network_faults

    args = list(sys.argv[1:])
    terrain = "valleys"
    if "--terrain" in args:
        at = args.index("--terrain")
        terrain = args[at + 1]
        del args[at:at + 2]
    km = int(args[0]) if len(args) > 0 else 3
    folder = args[1] if len(args) > 1 else f"build/network-checks-{km}"
    de, dn = (float(v) for v in args[2].split(",")) if len(args) > 2 else (0.0, 0.0)
    clip = len(args) > 3 and args[3] == "clip"
    west, north = 513000.0 + de, 4652000.0 + dn
    rasters, lines, known = known_flow.write_known_area(os.path.join(folder, "data"), west=west, north=north,
                                                        km_east=km, km_south=km, clip=clip, terrain=terrain)
    _, _, wkb, (nets,) = pyogrio.raw.read(lines)
    coords = [shapely.get_coordinates(g) for g in shapely.from_wkb(wkb)]
    geoms, truth = network_faults.plant(coords)
    planted = network_faults.write(os.path.join(folder, "data", "faults.gpkg"), geoms, nets, area_data.CRS)
    # The network's ends, well inside the data, off the ground that explains water staying.
    inside = shapely.box(west + 30, north - 1000 * km + 30, west + 1000 * km - 30, north - 30)
    if clip:
        inside = shapely.intersection(inside, shapely.buffer(known_flow.delivery(west, north, km, km), -30.0))
    held = np.r_[known["bowls"], known["hollows"]].reshape(-1, 2)
    reach = known_flow.BOWL_RADIUS if len(known["bowls"]) else known_flow.HOLLOW_RADIUS[1]
    avoid = shapely.union_all([shapely.buffer(shapely.LineString(known["road"]), 40.0)] +
                              list(shapely.buffer(shapely.points(held), reach + 20.0)))
    end_geoms, end_truth = network_faults.plant_ends(coords, known["uphill"], inside, avoid)
    ends = network_faults.write(os.path.join(folder, "data", "ends.gpkg"), end_geoms, nets, area_data.CRS)
    none = {k: (v[0][:0], v[1][:0]) for k, v in {**truth, **end_truth}.items()}
    kinds = network_faults.KINDS + network_faults.END_KINDS
    result, seconds, counted = {}, {}, {}
    for name, path, faults in (("clean", lines, none), ("planted", planted, {**none, **truth}),
                               ("ends planted", ends, {**none, **end_truth})):
        out = os.path.join(folder, name.replace(" ", "_"))
        shutil.rmtree(out, ignore_errors=True)  # found afresh: no review carried over
        start = time.perf_counter()
        check(rasters, path, out, snap=0.5, network_field="network", workers=4, min_vertex_gap=0.5, force=True)
        seconds[name] = round(time.perf_counter() - start, 2)
        tiles = [json.load(open(p)) for p in glob.glob(os.path.join(out, "tiles", "*", "result.json"))]
        seconds[name + " tile tasks"] = round(sum(t.get("seconds") or 0.0 for t in tiles), 3)
        seconds[name + " network checks"] = round(sum(t.get("checks_seconds") or 0.0 for t in tiles), 3)
        meta, _, wkb, data = pyogrio.raw.read(os.path.join(out, "network.gpkg"), layer="findings")
        fields = dict(zip(meta["fields"], data))
        points = shapely.from_wkb(wkb)
        result[name] = network_faults.found((fields, points), faults, len(coords), kinds)
        kind = np.asarray(fields["kind"]).astype(str)
        counted[name] = {k: int((kind == k).sum()) for k in ("outlet", "head_near", "isolated", "improper_end",
                                                             "dangle", "sink")}
        if name == "clean":
            xy = shapely.get_coordinates(points[kind == "isolated"]).reshape(-1, 2)
            at_end = known_flow.near(xy, known["sinks"], known_flow.SINK_REACH)
            counted["clean isolated at the generator's ends"] = [int(at_end.sum()), len(xy)]
            counted["generator's ends (sinks) inside the data"] = len(known["sinks"])
    print(json.dumps({"terrain": terrain, "features": len(coords), "seconds": seconds, "counts": counted,
                      **result}, indent=1))


if __name__ == "__main__":
    main()
