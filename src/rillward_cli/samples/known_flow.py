"""A generated area whose true flow is known, with what real data holds planted in it: the area
generator's network (half the lines digitised uphill, ends a few decimetres off their junction,
main stems through junctions where tributaries end on their interior) on a DEM with the LiDAR's
own noise, closed depressions that lines drain into, braids, a road embankment that the
streams cross in culverts (the DEM rises over it; the flow goes under it), and undershoots: a
few tributaries stopped short of the confluence they should join. Used to count what the
verdict and the findings get right."""

import os

import numpy as np

from ..analysis.flow_analysis import MOUTH_NEAR_EDGE
from . import area_data

NOISE = 0.05        # metres of scatter per cell
ROAD_RISE = 2.5     # metres: the embankment above the ground
ROAD_HALF = 4.0     # metres: half its width at the top
CLIMB_PLANTED = 1.2  # metres: a crossing whose line climbs this much over the embankment
SINK_REACH = 45.0    # metres: one junction of the generated lattice, diagonally
BOWL_DEPTH = 6.0
BOWL_RADIUS = 90.0
UNDERSHOOTS = 0.05   # share of the confluences where one tributary stops short, not joined
UNDERSHOOT_GAP = (0.5, 4.5)  # metres: how far short of the nearest other line it stops
HOLLOW_SPACING = 300.0       # metres: one closed depression of moraine ground per square this wide
HOLLOW_DEPTH = (1.0, 13.0)   # metres
HOLLOW_RADIUS = (40.0, 110.0)  # metres


def bowls(west, north, km_east, km_south):
    """Centres of the closed depressions: one per 2 km square or so, away from the edges."""
    rng = np.random.default_rng(18)
    count = max(1, (km_east * km_south) // 4)
    return np.column_stack([west + rng.uniform(200, 1000 * km_east - 200, count),
                            north - rng.uniform(200, 1000 * km_south - 200, count)])


def road(west, north, km_east, km_south):
    """The embankment's centre line: straight across the area, west to east, falling gently south."""
    return (west, north - 0.37 * 1000 * km_south), (west + 1000 * km_east, north - 0.55 * 1000 * km_south)


def road_distance(x, y, ends):
    (x0, y0), (x1, y1) = ends
    dx, dy = x1 - x0, y1 - y0
    return np.abs(dy * (x - x0) - dx * (y - y0)) / np.hypot(dx, dy)


def hollows(west, north, km_east, km_south, seed=41):
    """The closed depressions of moraine ground: one per HOLLOW_SPACING square, jittered in it,
    HOLLOW_DEPTH deep and HOLLOW_RADIUS across; returns (centres, depths, radii)."""
    rng = np.random.default_rng(seed)
    e = np.arange(HOLLOW_SPACING / 2, 1000 * km_east, HOLLOW_SPACING)
    s = np.arange(HOLLOW_SPACING / 2, 1000 * km_south, HOLLOW_SPACING)
    ce, cs = (a.ravel() for a in np.meshgrid(e, s))
    jitter = rng.uniform(-0.3, 0.3, (len(ce), 2)) * HOLLOW_SPACING
    centres = np.column_stack([west + ce + jitter[:, 0], north - cs - jitter[:, 1]])
    return centres, rng.uniform(*HOLLOW_DEPTH, len(ce)), rng.uniform(*HOLLOW_RADIUS, len(ce))


def moraine(x, y, west, north):
    """Rolling ground that falls gently south-east, without closed depressions of its own."""
    e, s = x - west, north - y
    return (300.0 - 0.012 * s - 0.004 * e + 6.0 * np.sin(e / 380.0) * np.cos(s / 460.0)
            + 2.0 * np.sin(e / 170.0 + s / 230.0))


def plain(x, y, west, north):
    """A low-relief plain: a few metres per kilometre, with shallow swells of a few decimetres."""
    e, s = x - west, north - y
    return (200.0 - 0.003 * s - 0.001 * e + 1.2 * np.sin(e / 520.0) * np.cos(s / 610.0)
            + 0.25 * np.sin(e / 95.0 + s / 140.0) + 0.1 * np.sin(e / 37.0 - s / 53.0))


# Per terrain family: the ground's base, whether it has closed depressions (bowls: a few that
# hold their water; hollows: many that fill and spill), whether the lines are traced on the
# depression-filled ground, the share digitised backwards, and the road's rise and half width.
FAMILIES = {
    "valleys": {"base": area_data.surface, "bowls": True, "hollows": False, "filled": False, "backwards": 0.5,
                "road_rise": ROAD_RISE, "road_half": ROAD_HALF},
    "depressions": {"base": moraine, "bowls": False, "hollows": True, "filled": True, "backwards": 0.4,
                    "road_rise": 2.5, "road_half": 3.5},
    "plain": {"base": plain, "bowls": False, "hollows": False, "filled": True, "backwards": 0.4,
              "road_rise": 1.5, "road_half": 3.5},
}
TERRAINS = tuple(FAMILIES)


def terrains(west, north, km_east, km_south, terrain="valleys"):
    """(ground the water follows, DEM the survey sees: the ground and the embankment)."""
    family = FAMILIES[terrain]
    centres = bowls(west, north, km_east, km_south) if family["bowls"] else np.zeros((0, 2))
    hollow_xy, hollow_depth, hollow_radius = hollows(west, north, km_east, km_south) if family["hollows"] else \
        (np.zeros((0, 2)), np.zeros(0), np.zeros(0))
    ends = road(west, north, km_east, km_south)
    base = family["base"]

    def ground(x, y, w, n):
        z = base(x, y, w, n)
        for cx, cy in centres.tolist():
            r = np.hypot(x - cx, y - cy) / BOWL_RADIUS
            z = z - BOWL_DEPTH * np.clip(1 - r * r, 0, None)
        for (cx, cy), depth, radius in zip(hollow_xy.tolist(), hollow_depth.tolist(), hollow_radius.tolist()):
            r = np.hypot(x - cx, y - cy) / radius
            z = z - depth * np.clip(1 - r * r, 0, None) ** 2
        return z

    def dem(x, y, w, n):
        d = road_distance(x, y, ends)
        # A flat top road_half wide each side, slopes of 1 in 2 down to the ground.
        return ground(x, y, w, n) + np.clip(family["road_rise"] - np.maximum(d - family["road_half"], 0) / 2.0,
                                            0, None)

    return ground, dem


def delivery(west, north, km_east, km_south):
    """A delivery's boundary through the tiles: the area less a wavy strip along its south and
    east sides (the data ends there, inside tiles)."""
    import shapely

    e = np.linspace(0, 1000 * km_east, 200)
    s = np.linspace(0, 1000 * km_south, 200)
    south = north - 1000 * km_south + 150 + 60 * np.sin(e / 170.0)
    east = west + 1000 * km_east - 150 - 60 * np.sin(s / 190.0)
    above = shapely.Polygon([(west, north)] + list(zip(west + e, south)) + [(west + 1000 * km_east, north)])
    beside = shapely.Polygon([(west, north)] + list(zip(east, north - s)) + [(west, north - 1000 * km_south)])
    return shapely.intersection(above, beside)


def plant_undershoots(lines, truth, west, north, share=UNDERSHOOTS, seed=25):
    """At SHARE of the confluences (lattice junctions where two or more lines arrive, braids
    aside), one arriving line stopped short: its downstream end drawn back along it until it
    lies UNDERSHOOT_GAP metres from the nearest other line, in a 1 m cell no other end holds
    (else that confluence keeps its join). A generator of its own, so the rest stays as it was.
    Returns the lines and the undershoots: feature index, end position, gap."""
    import shapely

    from .area_data import SPACING

    rng = np.random.default_rng(seed)
    uphill = truth["uphill"]
    down = np.array([line[0] if u else line[-1] for line, u in zip(lines, uphill)])
    ends = np.concatenate([np.array([line[0] for line in lines]), np.array([line[-1] for line in lines])])
    # Ends lie within decimetres of their junction of the lattice: its row and column name it.
    node = np.round((down - [west + 10.25, north - 10.25]) / [SPACING, -SPACING]).astype(np.int64) @ [1, 1 << 20]
    braid_nodes = node[truth["braid"]]
    arriving = np.unique(node, return_counts=True)
    many = arriving[0][arriving[1] >= 2]
    candidate = np.flatnonzero(np.isin(node, many) & ~np.isin(node, braid_nodes))
    chosen_nodes = many[rng.random(len(many)) < share]
    candidate = candidate[np.isin(node[candidate], chosen_nodes)]
    # One line per chosen confluence, at random among those arriving.
    order = np.lexsort((rng.random(len(candidate)), node[candidate]))
    candidate = candidate[order]
    picked = candidate[np.r_[True, node[candidate][1:] != node[candidate][:-1]]] if len(candidate) else candidate
    gap = rng.uniform(*UNDERSHOOT_GAP, len(picked))
    geoms = shapely.linestrings(np.concatenate(lines), indices=np.repeat(np.arange(len(lines)), [len(g) for g in lines]))
    tree = shapely.STRtree(geoms)
    cells = np.floor(ends)
    flows = [lines[k][::-1] if uphill[k] else lines[k] for k in picked.tolist()]
    along = shapely.linestrings(np.concatenate(flows), indices=np.repeat(np.arange(len(flows)),
                                                                         [len(f) for f in flows])) if flows else geoms[:0]
    length = shapely.length(along)
    back = gap.copy()
    for _ in range(4):  # the gap grows about linearly with how far the end is drawn back
        back = np.minimum(back, 0.4 * length)
        tip = shapely.line_interpolate_point(along, length - back)
        at, other = tree.query(tip, predicate="dwithin", distance=3 * UNDERSHOOT_GAP[1])
        keep = other != picked[at]
        d = np.full(len(picked), np.inf)
        np.minimum.at(d, at[keep], shapely.distance(tip[at[keep]], geoms[other[keep]]))
        back = back * gap / np.where(np.isfinite(d) & (d > 0), d, gap)
    tip_xy = shapely.get_coordinates(tip).reshape(-1, 2)
    alone = ~(np.floor(tip_xy)[:, None, :] == cells[None, :, :]).all(axis=2).any(axis=1)
    ok = alone & (d >= UNDERSHOOT_GAP[0]) & (d <= UNDERSHOOT_GAP[1] + 0.05)
    lines = list(lines)
    for j in np.flatnonzero(ok).tolist():  # the planted few
        f = flows[j]
        run = np.r_[0.0, np.cumsum(np.hypot(*np.diff(f, axis=0).T))]
        cut = np.vstack([f[run < length[j] - back[j] - 1e-6], tip_xy[j]])
        lines[picked[j]] = cut[::-1] if uphill[picked[j]] else cut
    return lines, {"feature": picked[ok], "xy": tip_xy[ok], "gap": d[ok], "inside": np.ones(int(ok.sum()), bool)}


def write_known_area(folder, west=513000.0, north=4652000.0, km_east=3, km_south=3, braids=6, clip=False,
                     undershoots=UNDERSHOOTS, terrain="valleys"):
    """The rasters and drains.gpkg of a known area in FOLDER; returns (raster paths, lines path,
    truth): per feature (in the file's order, GeoPackage ids from 1) whether it is digitised
    uphill and whether it is a braid; the sinks, the braids' heads, where lines cross the road and
    the undershoots planted at UNDERSHOOTS of the confluences (feature index, end, gap).
    WEST, NORTH off the 1 km grid move the data so that it ends inside tiles; with CLIP the DEM
    has no data beyond a wavy boundary through the tiles (delivery()) and the lines stop on it.
    TERRAIN: one of TERRAINS (FAMILIES): valleys with a few closed bowls that hold their water;
    depressions, moraine ground with a closed depression 1 to 13 m deep every few hundred metres,
    the lines traced on the depression-filled ground (each one through a depression leaves it over
    its rim), a 2.5 m road 7 m wide; a low-relief plain with a 1.5 m road."""
    import shapely

    os.makedirs(folder, exist_ok=True)
    family = FAMILIES[terrain]
    ground, dem = terrains(west, north, km_east, km_south, terrain)
    cut = delivery(west, north, km_east, km_south) if clip else None
    if cut is not None:
        shapely.prepare(cut)
        inside = dem

        def dem(x, y, w, n):
            return np.where(shapely.contains_xy(cut, x, y), inside(x, y, w, n), np.nan)
    rasters = area_data.write_rasters(folder, west, north, km_east, km_south, terrain=dem, noise=NOISE, seed=5)
    lines, networks, truth = area_data.network(west, north, km_east, km_south, moved=0.08, terrain=ground,
                                               braids=braids, truth=True, filled=family["filled"],
                                               backwards=family["backwards"])
    lines, truth["undershoots"] = plant_undershoots(lines, truth, west, north, undershoots)
    if cut is not None:
        # The lines stop where the data ends; each piece inside is a feature of its line's truth.
        geoms = shapely.intersection(shapely.linestrings(np.concatenate(lines), indices=np.repeat(
            np.arange(len(lines)), [len(line) for line in lines])), shapely.buffer(cut, -1.0))
        parts, owner = shapely.get_parts(geoms, return_index=True)
        keep = (shapely.get_type_id(parts) == 1) & (shapely.length(parts) > 1.0)
        parts, owner = parts[keep], owner[keep]
        lines = [shapely.get_coordinates(g) for g in parts]
        networks = np.asarray(networks)[owner]
        truth["uphill"], truth["braid"] = truth["uphill"][owner], truth["braid"][owner]
        held = shapely.contains_xy(shapely.buffer(cut, -2.0), truth["sinks"][:, 0], truth["sinks"][:, 1])
        truth["sinks"] = truth["sinks"][held]
        heads = truth["braid_heads"]
        truth["braid_heads"] = heads[shapely.contains_xy(cut, heads[:, 0], heads[:, 1])] if len(heads) else heads
        # An undershoot stays where its end does, its feature the piece that ends there; it counts
        # where it and the line it misses lie well inside the data (INSIDE).
        u = truth["undershoots"]
        at, piece = shapely.STRtree(parts).query(shapely.points(u["xy"]), predicate="dwithin", distance=1e-6)
        mine = owner[piece] == u["feature"][at]
        feature = np.full(len(u["xy"]), -1)
        feature[at[mine]] = piece[mine]
        kept = feature >= 0
        well_in = shapely.contains_xy(shapely.buffer(cut, -10.0), u["xy"][:, 0], u["xy"][:, 1])[kept]
        truth["undershoots"] = {"feature": feature[kept], "xy": u["xy"][kept], "gap": u["gap"][kept], "inside": well_in}
    # A network ending this close to where the data ends may leave the data there: no finding due.
    data = cut if cut is not None else shapely.box(west, north - 1000.0 * km_south, west + 1000.0 * km_east, north)
    sinks = truth["sinks"]
    truth["sinks"] = sinks[shapely.contains_xy(shapely.buffer(data, -MOUTH_NEAR_EDGE), sinks[:, 0], sinks[:, 1])]
    path = area_data.write_lines(os.path.join(folder, "drains.gpkg"), lines, networks)
    centre = shapely.LineString(road(west, north, km_east, km_south))
    geoms = shapely.linestrings(np.concatenate(lines), indices=np.repeat(np.arange(len(lines)),
                                                                         [len(line) for line in lines]))
    crosses = np.flatnonzero(shapely.intersects(geoms, centre))
    # A crossing is planted where the embankment makes the line climb (on a steep slope it need not).
    climbs = []
    for k in crosses.tolist():
        line = lines[k][::-1] if truth["uphill"][k] else lines[k]
        z = dem(line[:, 0], line[:, 1], west, north)
        climbs.append(float(np.max(z - np.minimum.accumulate(z))))
    planted = crosses[np.array(climbs) >= CLIMB_PLANTED] if climbs else crosses[:0]
    truth["road_crossings"] = shapely.get_coordinates(shapely.intersection(geoms[planted], centre)).reshape(-1, 2)
    truth["road"] = road(west, north, km_east, km_south)
    # The closed depressions that hold their water (a sink is real there), and those that spill.
    truth["bowls"] = bowls(west, north, km_east, km_south) if family["bowls"] else np.zeros((0, 2))
    truth["hollows"] = hollows(west, north, km_east, km_south)[0] if family["hollows"] else np.zeros((0, 2))
    truth["terrain"] = terrain
    return rasters, path, truth


def near(points, targets, reach):
    """Per point: whether a target lies within REACH."""
    if not len(points) or not len(targets):
        return np.zeros(len(points), bool)
    d = np.hypot(points[:, None, 0] - targets[None, :, 0], points[:, None, 1] - targets[None, :, 1])
    return d.min(axis=1) <= reach


def evaluate(gpkg, truth):
    """What a check's network.gpkg got right on a known area: the features' verdicts and the run's
    rule against the true direction (confusion counts), and the findings by kind, each explained
    by something planted or not."""
    import pyogrio
    import shapely

    def layer(name):
        meta, _, wkb, data = pyogrio.raw.read(gpkg, layer=name)
        fields = dict(zip([str(n) for n in meta["fields"]], data))
        return fields, shapely.from_wkb(wkb)

    features, _ = layer("features")
    fid = features["source_fid"].astype(np.int64)
    uphill = truth["uphill"][fid - 1]
    verdict = features["against_flow"]
    polylines, _ = layer("polylines")
    # The run's rule per feature: its pieces with a direction, when they agree.
    pf = polylines["source_fid"].astype(np.int64)
    run = polylines["run_against_flow"]
    up = np.bincount(pf[run == 1], minlength=len(truth["uphill"]) + 1)
    down = np.bincount(pf[run == 0], minlength=len(truth["uphill"]) + 1)
    run_feature = np.where((up > 0) & (down == 0), 1.0, np.where((down > 0) & (up == 0), 0.0, np.nan))[fid]

    right = (verdict == 1) & uphill | (verdict == 0) & ~uphill

    def confusion(said):
        return {"right": int(((said == 1) & uphill).sum() + ((said == 0) & ~uphill).sum()),
                "wrong": int(((said == 1) & ~uphill).sum() + ((said == 0) & uphill).sum()),
                "none": int(np.isnan(said.astype(float)).sum())}

    found, points = layer("findings")
    if "status" in found:  # a check again in the same folder keeps the findings gone as fixed
        live = ~np.isin(found["status"].astype(str), ("fixed", "withdrawn"))
        found, points = {k: v[live] for k, v in found.items()}, points[live]
    xy = shapely.get_coordinates(points) if len(points) else np.zeros((0, 2))
    kinds = found["kind"].astype(str)
    explained = np.zeros(len(kinds), bool)
    road_pts = truth["road_crossings"]
    centre = shapely.LineString(truth["road"])
    by_road = shapely.distance(shapely.points(xy), centre) <= 30.0 if len(xy) else np.zeros(0, bool)
    explained |= (kinds == "flip")
    # Where the generated network ends inside the data (a junction with nothing lower) water stays:
    # a sink where the ground holds it, else an outlet in doubt, or the mouth of an isolated part.
    ends_inside = np.isin(kinds, ("sink", "outlet", "isolated"))
    explained |= ends_inside & near(xy, truth["sinks"], SINK_REACH)
    explained |= (kinds == "divergence") & near(xy, truth["braid_heads"], 2.0)
    explained |= (kinds == "climb") & by_road  # the embankment climbs, planted or not
    explained |= (kinds == "conflict") & by_road
    explained |= (kinds == "embankment") & by_road
    # A dangle is real at a planted undershoot: its feature, to join, at the end that stops short.
    planted = truth["undershoots"]
    dangles = np.flatnonzero(kinds == "dangle")
    fids = np.nan_to_num(found["source_fid"], nan=-1).astype(np.int64)
    if len(dangles) and len(planted["xy"]):
        d = np.hypot(*(xy[dangles, None, :] - planted["xy"][None, :, :]).transpose(2, 0, 1))
        match = (d <= 0.01) & (fids[dangles, None] == planted["feature"][None, :] + 1)
    else:
        match = np.zeros((len(dangles), len(planted["xy"])), bool)
    explained[dangles[match.any(axis=1)]] = True
    counted = planted["inside"]
    joins = np.array([str(m).startswith("join feature ") for m in found["message"][dangles]], bool)
    said = match & ((found["severity"][dangles] == 1) & joins)[:, None]
    explained |= kinds == "crossing"  # two generated lines that do cross
    explained |= kinds == "dropped"   # a note on the cutting at tile edges, not on the data
    counts = {k: int((kinds == k).sum()) for k in sorted(set(kinds))}
    unexplained = {k: int(((kinds == k) & ~explained).sum()) for k in sorted(set(kinds[~explained]))}
    sinks_found = near(truth["sinks"], xy[ends_inside], SINK_REACH)
    sinks_exact = near(truth["sinks"], xy[ends_inside], 2.0)
    # A sink is real where a planted closed depression holds it.
    false_sinks = int((~near(xy[kinds == "sink"], truth["bowls"], BOWL_RADIUS)).sum())
    road_found = near(road_pts, xy[(kinds == "climb") | (kinds == "conflict")], 15.0)
    # The road's crossings as one embankment: the climbs by it that are notes of one group.
    member = np.array([str(m).startswith("note: one of the ") for m in found["message"]], bool)
    grouped = near(road_pts, xy[(kinds == "climb") & member], 15.0)
    divergences = xy[kinds == "divergence"]
    # What a reviewer is shown by default: climbs to check away from the road, conflicts on
    # features whose verdict is right; the embankments: by the road with its crossings, or not.
    shown_climbs = int(((kinds == "climb") & (found["severity"] <= 2) & ~by_road).sum())
    right_fids = fid[right]
    conflicts_right = int(((kinds == "conflict") & np.isin(fids, right_fids)).sum())
    road_groups = int(((kinds == "embankment") & by_road & (np.nan_to_num(found["value"]) >= 6)).sum())
    false_groups = int(((kinds == "embankment") & ~by_road).sum())
    return {"features": len(fid), "verdict": confusion(verdict), "run": confusion(run_feature),
            "findings": counts, "unexplained": unexplained,
            "sinks": (int(sinks_found.sum()), len(truth["sinks"])), "sinks_at_their_junction": int(sinks_exact.sum()),
            "false_sinks": false_sinks,
            "road_crossings": (int(road_found.sum()), len(road_pts)),
            "road_embankments": int(((kinds == "embankment") & by_road).sum()), "road_grouped": int(grouped.sum()),
            "divergences_off_braids": int((~near(divergences, truth["braid_heads"], 2.0)).sum()),
            "undershoots": (int(said.any(axis=0)[counted].sum()), int(counted.sum())),
            "undershoots_right": int(np.isin(fid - 1, planted["feature"])[right].sum()),
            "other_dangles": int((~match.any(axis=1)).sum()),
            "climbs_shown_off_road": shown_climbs, "conflicts_on_right": conflicts_right,
            "road_groups": road_groups, "false_embankments": false_groups}
