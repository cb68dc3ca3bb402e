"""Measures the network checks on a known-flow area: the faults planted (samples/network_faults)
found, and the features flagged per kind on the same area clean:
    .venv/bin/python tools/network_checks_measure.py [KM] [FOLDER] [EAST_SHIFT,NORTH_SHIFT] [clip]
Both checks run on a local cluster of 4 workers; their times are printed beside each other."""

import glob
import json
import os
import shutil
import sys
import time


def main():
    import pyogrio
    import shapely

    from rillward_cli.commands.check import check
    from rillward_cli.samples import area_data, known_flow, network_faults

    km = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    folder = sys.argv[2] if len(sys.argv) > 2 else f"build/network-checks-{km}"
    de, dn = (float(v) for v in sys.argv[3].split(",")) if len(sys.argv) > 3 else (0.0, 0.0)
    clip = len(sys.argv) > 4 and sys.argv[4] == "clip"
    rasters, lines, _ = known_flow.write_known_area(os.path.join(folder, "data"), west=513000.0 + de,
                                                    north=4652000.0 + dn, km_east=km, km_south=km, clip=clip)
    _, _, wkb, (nets,) = pyogrio.raw.read(lines)
    coords = [shapely.get_coordinates(g) for g in shapely.from_wkb(wkb)]
    geoms, truth = network_faults.plant(coords)
    planted = network_faults.write(os.path.join(folder, "data", "faults.gpkg"), geoms, nets, area_data.CRS)
    result, seconds = {}, {}
    for name, path in (("clean", lines), ("planted", planted)):
        out = os.path.join(folder, name)
        shutil.rmtree(out, ignore_errors=True)  # found afresh: no review carried over
        start = time.perf_counter()
        check(rasters, path, out, snap=0.5, network_field="network", workers=4, min_vertex_gap=0.5, force=True)
        seconds[name] = round(time.perf_counter() - start, 2)
        tiles = [json.load(open(p)) for p in glob.glob(os.path.join(out, "tiles", "*", "result.json"))]
        seconds[name + " tile tasks"] = round(sum(t.get("seconds") or 0.0 for t in tiles), 3)
        seconds[name + " network checks"] = round(sum(t.get("checks_seconds") or 0.0 for t in tiles), 3)
        meta, _, wkb, data = pyogrio.raw.read(os.path.join(out, "network.gpkg"), layer="findings")
        fields = dict(zip(meta["fields"], data))
        result[name] = network_faults.found((fields, shapely.from_wkb(wkb)), truth if name == "planted" else
                                            {k: (truth[k][0][:0], truth[k][1][:0]) for k in truth}, len(coords))
    print(json.dumps({"features": len(coords), "seconds": seconds, **result}, indent=1))


if __name__ == "__main__":
    main()
