"""Lists, per planted improper_end that a network_checks_measure.py run missed, what the check
reported within REACH of the mouth and the verdict of the lines with an end there:
    .venv/bin/python tools/improper_end_misses.py FOLDER [EAST_SHIFT,NORTH_SHIFT] [clip] [--terrain T]
(FOLDER, the shift, clip and the terrain as given to network_checks_measure.py with 3 km)"""

import os
import sys


def main():
    import numpy as np
    import pyogrio
    import shapely

    from rillward_cli.analysis.line_checks import REACH
    from rillward_cli.samples import known_flow, network_faults

    args = list(sys.argv[1:])
    terrain = "valleys"
    if "--terrain" in args:
        at = args.index("--terrain")
        terrain = args[at + 1]
        del args[at:at + 2]
    folder = args[0]
    de, dn = (float(v) for v in args[1].split(",")) if len(args) > 1 else (0.0, 0.0)
    clip = len(args) > 2 and args[2] == "clip"
    km = 3
    west, north = 513000.0 + de, 4652000.0 + dn
    _, lines, known = known_flow.write_known_area(os.path.join(folder, "data"), west=west, north=north,
                                                  km_east=km, km_south=km, clip=clip, terrain=terrain)
    _, _, wkb, _ = pyogrio.raw.read(lines)
    coords = [shapely.get_coordinates(g) for g in shapely.from_wkb(wkb)]
    inside = shapely.box(west + 30, north - 1000 * km + 30, west + 1000 * km - 30, north - 30)
    if clip:
        inside = shapely.intersection(inside, shapely.buffer(known_flow.delivery(west, north, km, km), -30.0))
    held = np.r_[known["bowls"], known["hollows"]].reshape(-1, 2)
    reach = known_flow.BOWL_RADIUS if len(known["bowls"]) else known_flow.HOLLOW_RADIUS[1]
    avoid = shapely.union_all([shapely.buffer(shapely.LineString(known["road"]), 40.0)] +
                              list(shapely.buffer(shapely.points(held), reach + 20.0)))
    geoms, truth = network_faults.plant_ends(coords, known["uphill"], inside, avoid)
    mouths, cut = truth["improper_end"]
    gpkg = os.path.join(folder, "ends_planted", "network.gpkg")
    meta, _, wkb, data = pyogrio.raw.read(gpkg, layer="findings")
    f = dict(zip(meta["fields"], data))
    fxy = shapely.get_coordinates(shapely.from_wkb(wkb))
    meta, _, wkb, data = pyogrio.raw.read(gpkg, layer="features")
    feat = dict(zip(meta["fields"], data))
    against = dict(zip(feat["source_fid"].astype(int).tolist(), feat["against_flow"].tolist()))
    ends = np.array([[g[0], g[-1]] for g in (np.asarray(shapely.get_coordinates(g)) for g in geoms)])
    kind = f["kind"].astype(str)
    for m, k in zip(mouths, cut):
        d = np.hypot(*(fxy - m).T)
        if ((kind == "improper_end") & (d <= network_faults.FOUND_WITHIN)).any():
            continue
        print(f"missed at {m.round(1).tolist()} (cut feature {k + 1}, uphill {bool(known['uphill'][k])})")
        for i in np.flatnonzero(d <= REACH):
            print(f"   {kind[i]:12s} fid {int(f['source_fid'][i])} {d[i]:.1f} m: {str(f['message'][i])[:110]}")
        near = np.hypot(*(ends - m).transpose(2, 0, 1)) <= REACH
        for line, end in zip(*np.nonzero(near)):
            if line >= len(known["uphill"]):
                continue
            verdict = against.get(line + 1)
            right = None if verdict is None or np.isnan(verdict) else bool(verdict) == bool(known["uphill"][line])
            print(f"   line {line + 1} {'last' if end else 'first'} end, against_flow {verdict}, right {right}")


if __name__ == "__main__":
    main()
