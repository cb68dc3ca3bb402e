"""Measures what directions the user knows (--direction-field) do on an area of known flow, and
prints it as JSON:
    .venv/bin/python tools/known_directions_check.py [KM] [FOLDER] [EAST_SHIFT,NORTH_SHIFT] [clip]
        [--terrain valleys|depressions|plain] [--share 0.1] [--planted 10]
Three checks of the same area: without the field; with SHARE of the features given their true
direction (the rest unknown); with those and PLANTED more given the wrong one. Per check: the
features' directions right, wrong and none (all, and those within NEAR metres of a known one
but not known themselves), and the known_conflict findings on planted and on true directions."""

import json
import os
import sys

import numpy as np

from rillward_cli.commands.check import check
import known_area_args

NEAR = 1.0  # metres: a feature this near a known one (joined to it) is "near the known ones"
FIELD = "flow_dir"


def with_field(lines, path, says):
    """A copy of the lines at PATH with FIELD: per feature 'with', 'against' or '' (SAYS)."""
    import pyogrio

    meta, _, wkb, data = pyogrio.raw.read(lines)
    fields = [str(n) for n in meta["fields"]] + [FIELD]
    pyogrio.raw.write(path, wkb, geometry_type=meta["geometry_type"], crs=meta["crs"], encoding="UTF-8",
                      fields=fields, field_data=list(data) + [np.asarray(says, dtype=object)], driver="GPKG")
    return path


def outcome(gpkg, truth, known, planted, near):
    import pyogrio

    _, _, _, data = pyogrio.raw.read(gpkg, layer="features", columns=["source_fid", "against_flow"],
                                     read_geometry=False)
    fid, against = data[0].astype(np.int64), data[1].astype(float)
    uphill = truth["uphill"][fid - 1]
    right = ((against == 1) & uphill) | ((against == 0) & ~uphill)
    wrong = ((against == 1) & ~uphill) | ((against == 0) & uphill)
    nearby = near[fid - 1] & ~known[fid - 1] & ~planted[fid - 1]

    def counts(mask):
        return {"right": int((right & mask).sum()), "wrong": int((wrong & mask).sum()),
                "none": int((np.isnan(against) & mask).sum())}
    _, _, _, found = pyogrio.raw.read(gpkg, layer="findings", columns=["kind", "source_fid"], read_geometry=False)
    conflicts = found[1][found[0].astype(str) == "known_conflict"].astype(np.int64)
    return {"all": counts(np.ones(len(fid), bool)), "near_known": counts(nearby),
            "known_conflict": {"on_planted": int(planted[conflicts - 1].sum()),
                               "on_true": int(known[conflicts - 1].sum()),
                               "others": int((~planted[conflicts - 1] & ~known[conflicts - 1]).sum())},
            "flips": int((found[0].astype(str) == "flip").sum())}


def main():
    import shapely
    import pyogrio

    parser = known_area_args.parser(__doc__.splitlines()[0], 3)
    parser.add_argument("--share", type=float, default=0.1)
    parser.add_argument("--planted", type=int, default=10)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    folder = args.folder or f"build/known-directions-{args.terrain}-{args.km}{'-clip' if args.clip else ''}"
    rasters, lines, truth = known_area_args.write_area(args, folder)
    n = len(truth["uphill"])
    rng = np.random.default_rng(args.seed)
    order = rng.permutation(n)
    known = np.zeros(n, bool)
    known[order[:int(round(args.share * n))]] = True
    planted = np.zeros(n, bool)
    planted[order[len(order) - args.planted:]] = True
    geoms = shapely.from_wkb(pyogrio.raw.read(lines, columns=[])[2])
    near = np.zeros(n, bool)
    hit, _ = shapely.STRtree(geoms[known]).query(geoms, predicate="dwithin", distance=NEAR)
    near[hit] = True
    true_says = np.where(truth["uphill"], "against", "with")
    runs = {"without": (lines, None),
            "known": (with_field(lines, os.path.join(folder, "data", "known.gpkg"),
                                 np.where(known, true_says, "")), FIELD),
            "planted": (with_field(lines, os.path.join(folder, "data", "planted.gpkg"),
                                   np.where(known, true_says, np.where(planted, np.where(truth["uphill"], "with",
                                                                                         "against"), ""))), FIELD)}
    result = {"features": n, "given_known": int(known.sum()), "given_planted": int(planted.sum()),
              "near_known": int((near & ~known & ~planted).sum())}
    status = 0
    for name, (path, field) in runs.items():
        out = os.path.join(folder, name)
        status |= check(rasters, path, out, snap=0.5, network_field="network", workers=min(4, os.cpu_count() or 1),
                        direction_field=field)
        result[name] = outcome(os.path.join(out, "network.gpkg"), truth, known, planted, near)
    print(json.dumps(result, indent=1))
    return status


if __name__ == "__main__":
    sys.exit(main())
