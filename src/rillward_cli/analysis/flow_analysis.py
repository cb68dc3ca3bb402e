"""The command's verdict around the run: the evidence of every line (profiles), its direction
from the network (network_direction), and the findings. The run itself and its files stay as
they are; its own rule keeps its place as run_against_flow and flat.

A tile computes what only it can (the profiles from its grid, the geometry checks on its lines)
into a compact table of bytes per line; the direction and the findings over the whole network
are drawn from those tables alone, for one tile (report) as for an area (check)."""

import dataclasses

import numpy as np

from ..arrays import lasts, unique_rows
from ..tile.frame import SIZE, module_cells
from ..tile.given_places import OUTLET, SINK
from . import findings as fnd
from . import known_verdict, line_roles, network_checks, network_ends, z_checks
from .depressions import CHAIN, LAKE, STORAGE_MM, Depressions
from .embankments import join_bands
from .end_ground import depression_depth, near_no_data
from .line_checks import crossings, near_lines
from .network_direction import EDGE, PIT_DEPTH, VERDICT_NODE_KINDS, orient
from .profiles import line_evidence

MOUTH_NEAR_EDGE = 30.0  # metres: a mouth this close to where the data ends may leave it (a clipped delivery)
EVIDENCE = ("z_first", "z_last", "length", "fit_drop", "fit_se", "fit_first", "profile", "rise_forward",
            "rise_backward", "rise_forward_xy", "rise_backward_xy", "mid_xy", "fill_profile", "climb_line",
            "climb_forward", "climb_rise", "climb_xy", "climb_narrow", "climb_pit")


def ends_of(first, count):
    if not len(first):
        return np.zeros(0, np.int64)
    last = lasts(first, count)
    return np.stack([first, last], axis=1).ravel()


def near_edge(xy, west, north, sides=(True, True, True, True), reach=EDGE):
    """Whether positions lie within REACH metres of the tile's north, south, west or east side
    (only the SIDES given count)."""
    north_side, south_side, west_side, east_side = sides
    x, y = xy[:, 0], xy[:, 1]
    return ((north - y < reach) & north_side) | ((y - (north - SIZE) < reach) & south_side) | \
        ((x - west < reach) & west_side) | ((west + SIZE - x < reach) & east_side)


def end_positions(xy, first, cut, cross):
    """The ends (two vertex indices per line) and their node positions: a cut end at its point on
    the edge, rounded where both sides of an edge compute it (they agree far below a micrometre)."""
    ends = ends_of(first, len(xy))
    end_xy = xy[ends].copy()
    at_cut = cut.ravel() & ~np.isnan(cross.reshape(-1, 2)[:, 0])
    end_xy[at_cut] = cross.reshape(-1, 2)[at_cut]
    return ends, np.round(end_xy, 6)


def geometry_checks(xy, first, cut, cross, threads=1):
    """Per end, the nearest other line within reach of an end that no other end shares (a dangle,
    perhaps); the lines that cross. Shapely lets go of the interpreter lock here, so a caller may
    run this in a thread beside its other work, and with THREADS 2 the two checks run side by side
    (a worker of a cluster, one thread per core, keeps 1)."""
    import shapely

    ends, end_xy = end_positions(xy, first, cut, cross)
    owner = np.repeat(np.arange(len(first)), np.diff(np.r_[first, len(xy)]))
    geoms = shapely.linestrings(xy, indices=owner)
    tree = shapely.STRtree(geoms)
    end_line = np.repeat(np.arange(len(first)), 2)
    _, _, end_node = unique_rows(end_xy)
    alone = np.flatnonzero(~(np.bincount(end_node, minlength=len(end_node))[end_node] > 1) & ~cut.ravel())
    if threads > 1:
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(1) as pool:
            crossed = pool.submit(crossings, tree, geoms, end_node)
            nearest, distance = near_lines(tree, geoms, xy[ends], end_line, alone, end_node=end_node)
            crossed = crossed.result()
    else:
        nearest, distance = near_lines(tree, geoms, xy[ends], end_line, alone, end_node=end_node)
        crossed = crossings(tree, geoms, end_node)
    checks = {"end_near": np.full(len(ends), -1), "end_near_m": np.full(len(ends), np.nan)}
    checks["end_near"][alone] = nearest
    checks["end_near_m"][alone] = distance
    checks["cross_a"], checks["cross_b"], checks["cross_xy"] = crossed
    return checks


def tile_table(xy, mxy, first, grid, west, north, cut, cross, run_forward, run_decided, sides=(True,) * 4,
               checks=None, covered=None, storage_mm=STORAGE_MM, window=None, pad=0):
    """What the direction and the findings need of one tile's lines: per line its evidence and the
    run's rule; per end its node position, whether it lies on the area's edge or within EDGE
    metres of where the DEM's coverage ends (COVERED: the cells with data before any filling;
    else those of GRID with a value), the depth of a closed depression around it, whether the
    run's cell there has no elevation, the largest catchment whose STORAGE_MM of runoff that
    depression holds (depressions.Depressions.holding), and geometry_checks() (CHECKS where the caller
    made them, or a future of them, awaited last: the profiles and depressions are measured meanwhile).
    GRID: the DEM's values as the run reads them; WINDOW: the same with PAD cells of margin around
    the tile, where the tile's depressions are filled for the profiles (else GRID)."""
    ends, end_xy = end_positions(xy, first, cut, cross)
    rows, cols = module_cells(mxy[ends])
    pits = Depressions(grid, west, north) if window is None else Depressions(window, west, north, pad)
    ev = line_evidence(xy, first, grid, west, north, pits)
    table = {k: ev[k] for k in EVIDENCE}
    covered = np.isfinite(grid) if covered is None else covered
    data_edge = near_no_data(end_xy, covered, west, north, EDGE) & ~cut.ravel()
    # Lines clipped to a delivery's boundary often stop some metres inside the DEM's coverage:
    # water reaching such an end may well leave the data there.
    edge_near = near_edge(xy[ends], west, north, sides, MOUTH_NEAR_EDGE) | \
        (near_no_data(end_xy, covered, west, north, MOUTH_NEAR_EDGE) & ~cut.ravel())
    pit = depression_depth(end_xy, grid, west, north, sides)
    held = pit >= PIT_DEPTH
    holds, catchment = np.full(len(end_xy), np.nan), np.full(len(end_xy), np.nan)
    area, basin = np.zeros(len(end_xy)), np.full((len(end_xy), CHAIN), -1, np.int64)
    depression = np.full(len(end_xy), -1, np.int64)
    if held.any():
        # What a depression holds against the ground that drains to it, from the one fill with
        # the margin: a depression cut by a tile side is closed, and its catchment read, beyond it.
        holds[held], catchment[held] = pits.holding(end_xy[held], storage_mm)
    # Each end's water level on the filled ground, and the depression it lies in (under its
    # spill level): a line from one down to a lower level leaves it over its rim.
    level, under = pits.level_at(end_xy), pits.depth_at(end_xy) > LAKE
    asked = cut.ravel() | held | under
    if asked.any():
        # Where the water that crosses the tile's sides on its lines goes: the ground that drains
        # through each end at a cut (the tile beyond measures it on its side) and the depression
        # it drains to here (spill_levels.spilling adds it up).
        area[asked], chain, own = pits.drains(end_xy[asked])
        basin[asked] = chain
        depression[asked] = np.where((held | under)[asked], own, 0)
        key = basin_key(west, north)
        basin, depression = np.where(basin > 0, basin + key, -1), np.where(depression > 0, depression + key, -1)
    table.update({"end_xy": end_xy, "end_cut": cut.ravel(),
                  "end_edge": near_edge(xy[ends], west, north, sides) | data_edge, "end_edge_near": edge_near,
                  "end_pit": pit, "end_holds": holds, "end_catchment": catchment, "end_area": area,
                  "end_basin": basin, "end_depression": depression, "end_level": level,
                  "end_z": np.stack([ev["z_first"], ev["z_last"]], axis=1).ravel(),
                  "end_nodata": np.isnan(grid[rows, cols]), "run_forward": run_forward, "run_decided": run_decided})
    if hasattr(checks, "result"):
        checks = checks.result()
    table.update(checks if checks is not None else geometry_checks(xy, first, cut, cross))
    table["end_head_m"] = network_ends.lower_heads(end_xy, table["end_z"], table["fit_drop"], table["profile"],
                                                   table["end_cut"], table["end_edge"])
    return table


def basin_key(west, north):
    """What makes a tile's closed depressions' numbers its own among the tiles of an area."""
    return ((int(round(west)) % (1 << 21)) << 42) + ((int(round(north)) % (1 << 21)) << 21)


def verdict_of(table):
    """The network's verdict over a table of one tile or of many joined."""
    nodes, at_coast = line_roles.nodes_apart(table["end_xy"], table.get("role"))
    # A cut end that meets nothing beyond its edge leaves the area there.
    shared = np.bincount(nodes[0], minlength=len(nodes[0]))[nodes[0]] > 1
    outer = table["end_edge"] | (table["end_cut"] & ~shared) | at_coast
    if table.get("end_given") is not None:  # an outlet the user gives: water leaves the data there
        outer = outer | (table["end_given"] == OUTLET)
    voted = line_roles.voting(table)

    def decided(evidence):
        return orient(table["end_xy"], outer, table["end_z"], evidence, voted["run_forward"], voted["run_decided"],
                      nodes)
    verdict, against = known_verdict.held(decided, voted, outer)
    verdict = line_roles.settled(verdict, table, outer, at_coast)
    return known_verdict.with_conflicts(verdict, against, table)


def longest_piece_middles(table, feature, features):
    """Per feature row: the middle of its longest piece (the middle of a feature of one piece)."""
    order = np.lexsort((-np.nan_to_num(table["length"]), feature))
    head = order[np.r_[True, feature[order][1:] != feature[order][:-1]]] if len(order) else order
    middles = np.full((features, 2), np.nan)
    middles[feature[head]] = table["mid_xy"][head]
    return middles


def analyse(table, fid, part, feature, features, feature_middle, snap, dropped=None, bands=None, joins=None,
            checks=None):
    """The verdict and the findings. FID, PART: per line; FEATURE: per line its source feature's
    row of FEATURES rows; FEATURE_MIDDLE(rows): the middle point of those features, or None for
    the middle of each one's longest piece (no geometry needed); DROPPED: pieces left out at a
    tile edge (x, y, length, source fid); BANDS: the tiles' embankment bands (tile_bands() of each);
    JOINS: ends joined in a crowded cell (their rows and fids); CHECKS: the network checks of the
    lines as given (a stored findings table)."""
    verdict, feature_verdict, tables, climbs = part_analysis(table, fid, part, feature, features, feature_middle,
                                                             snap)
    if dropped is not None and len(dropped):
        tables += fnd.dropped_findings(dropped[:, :2], dropped[:, 3].astype(np.int64), dropped[:, 2])
    if joins is not None and len(joins[0]):
        tables += fnd.join_findings(joins[0], joins[1], snap)
    if checks is not None:
        tables.append(network_checks.as_table(checks))
    tables = network_checks.one_per_fault(tables)
    return verdict, feature_verdict, findings_over(tables, [climbs], bands or [])


def mouths_near_edge(verdict, table):
    """Per node: an end within MOUTH_NEAR_EDGE of where the data ends, no closed depression there:
    the data may go on beyond it, so no outlet or isolated finding says the water has nowhere to go."""
    near = table.get("end_edge_near")
    count = len(verdict.kind)
    if near is None:
        return np.zeros(count, bool)
    depth = verdict.depression if verdict.depression is not None else np.zeros(count)
    return (np.bincount(verdict.end_node, weights=np.asarray(near, bool), minlength=count) > 0) & \
        ~(depth >= PIT_DEPTH)


def part_analysis(table, fid, part, feature, features, feature_middle, snap, near_fid=None):
    """The verdict and the findings of whole connected parts of the network (a tile, an area, or
    some of their parts: each part is decided alone), but for the embankments, which the climbs
    of every part make together: (verdict, feature verdict, finding tables, the climbs). NEAR_FID:
    the feature id of each line that END_NEAR and CROSS_B name, where those lie beyond the lines
    given (else FID)."""
    verdict = verdict_of(table)
    verdict = dataclasses.replace(verdict, conflict=verdict.conflict & ~explained_by_depressions(verdict, table))
    ends_xy = table["end_xy"]
    end_line = np.repeat(np.arange(len(fid)), 2)
    f_against, f_pieces, f_mixed, f_message = fnd.feature_verdicts(verdict, feature, features, table)
    f_message = line_roles.feature_messages(f_message, feature, table, features)
    # A feature whose profile contradicts the network is reversed all the same: its flip says check.
    in_conflict = np.bincount(feature[verdict.conflict], minlength=features) > 0
    reversed_line = (f_against == 1)[feature]
    # A loose end: nothing else joins it, inside the data; water leaving there is an undershoot.
    degree = np.bincount(verdict.end_node, minlength=len(verdict.kind))
    loose = np.flatnonzero((table["end_near"] >= 0) & (degree[verdict.end_node] == 1) & ~table["end_edge"])
    is_first = np.tile([True, False], len(fid))
    leaves = (verdict.decided[end_line] & (verdict.forward[end_line] != is_first))[loose]
    explained = np.zeros(len(verdict.kind), bool)
    explained[verdict.end_node[loose[leaves]]] = True
    explained |= line_roles.in_lakes(verdict, table)  # water that stays in a lake: no finding
    given_sink = given_sinks(verdict, table)
    explained |= given_sink  # a basin the user gives holds its water: no finding
    explained |= mouths_near_edge(verdict, table)
    explained |= given_sinks(verdict, table, OUTLET)  # water leaves where the user says: a way out
    if verdict.known_conflict is not None:  # water stays at a contradicted line's end: its finding says why
        explained[verdict.end_node[np.repeat(verdict.known_conflict, 2)]] = True
    tables = fnd.line_findings(verdict, table, fid, part, reversed_line)
    climbs = known_verdict.without_known_climbs(tables.pop(1), verdict, fid)
    isolated, taken = network_ends.isolated_parts(verdict, table, fid, part, feature, explained)
    level = network_ends.node_levels(verdict, table)
    tables += fnd.node_findings(verdict, table, fid, part, table["length"], explained, taken, level)
    tables.append(isolated)
    drop_flow = np.where(verdict.forward, table["fit_drop"], -table["fit_drop"])
    feature_drop = np.bincount(feature, weights=np.nan_to_num(drop_flow), minlength=features)
    flipped = np.flatnonzero(f_against == 1)
    middles = np.full((features, 2), np.nan)
    if len(flipped):
        middles[flipped] = feature_middle(flipped) if feature_middle is not None else \
            longest_piece_middles(table, feature, features)[flipped]
    first_fid = np.full(features, -1, np.int64)
    first_fid[feature[::-1]] = fid[::-1]
    tables += known_verdict.said_flips(fnd.flip_findings(f_against, middles, first_fid, feature_drop, in_conflict),
                                       verdict, feature, features, f_against)
    # The dangle's own line by FID; the line it stops short of, by NEAR_FID.
    both, shift = (fid, 0) if near_fid is None else (np.r_[fid, near_fid], len(fid))
    # A mouth's level where water leaves its line, a channel head's where it starts one.
    heads = (verdict.decided[end_line] & (verdict.forward[end_line] == is_first))[loose]
    tables += fnd.dangle_findings(ends_xy, end_line, loose, table["end_near"][loose] + shift,
                                  table["end_near_m"][loose], both, part, snap, leaves,
                                  np.where(leaves | heads, np.asarray(table["end_z"], float)[loose], np.nan))
    tables += fnd.crossing_findings(table["cross_a"], table["cross_b"] + shift, table["cross_xy"], both, part)
    tables += fnd.nodata_findings(ends_xy, np.flatnonzero(table["end_nodata"]), end_line, fid, part)
    tables += network_checks.loops(verdict, table["mid_xy"], fid, part)
    # A flip, a conflict or a feature whose pieces disagree says what is wrong with its direction.
    tables += z_checks.z_findings(verdict, table, fid, part, fnd.rows,
                                  ~verdict.conflict & ~reversed_line & ~f_mixed[feature])
    tables += known_verdict.known_conflict_findings(verdict, table, fid, part, feature)
    kind = fnd.node_kinds(verdict, explained)
    kind[given_sink & (verdict.kind == VERDICT_NODE_KINDS.index("sink"))] = VERDICT_NODE_KINDS.index("sink")
    verdict = dataclasses.replace(verdict, kind=kind)
    return verdict, (f_against, f_pieces, f_mixed, f_message, in_conflict), tables, climbs


def given_sinks(verdict, table, place=SINK):
    """Per node: a sink the user gives (--sinks) is there (or PLACE: an outlet of --outlets)."""
    given = np.zeros(len(verdict.kind), bool)
    if table.get("end_given") is not None:
        given[verdict.end_node[table["end_given"] == place]] = True
    return given


def explained_by_depressions(verdict, table):
    """Per line: its profile contradicts the network only on the ground, not on the filled surface
    (the closed depressions it runs through explain the climb)."""
    fill = table["fill_profile"]
    return (fill != -2) & (fill != np.where(verdict.forward, 1, 0))


FINDING_ORDER = ("x", "y", "source_fid", "part", "value")


def findings_over(tables, climbs, bands):
    """The findings of many parts as one list: the embankments (the tiles' BANDS joined where they
    meet at tiles' edges) with the CLIMBS over them, then every row sorted by severity and the
    size of its figure, ties by kind, place, feature and message, so that the list does not
    depend on how the parts were gathered."""
    climbs = fnd.combine(climbs)
    order = canonical(climbs)
    climbs, embankments, bands = fnd.embankment_findings({k: v[order] for k, v in climbs.items()},
                                                         join_bands(bands))
    found = fnd.combine(list(tables) + [climbs, embankments])
    order = canonical(found)
    found = {k: v[order] for k, v in found.items()}
    found["bands"] = bands
    return found


def canonical(found):
    """The order of finding rows: severity, the size of the figure (largest first, none last),
    then kind, place, feature, part, value and message."""
    _, message = np.unique(np.asarray(found["message"], dtype=object), return_inverse=True)
    kinds = np.array(fnd.FINDING_KINDS)
    by_name = np.argsort(kinds)
    kind = by_name[np.searchsorted(kinds[by_name], found["kind"].astype(str))]
    size = np.where(np.isnan(found["value"].astype(float)), -np.inf, np.abs(found["value"].astype(float)))
    keys = [message] + [np.nan_to_num(found[k].astype(float), nan=np.inf) for k in FINDING_ORDER[::-1]]
    return np.lexsort(keys + [kind, -size, found["severity"]])


def blank_table(xy, first, cut, cross):
    """The table of lines whose tile gave no evidence (its run stopped): their ends still join the
    network, but they bring no elevations."""
    lines = len(first)
    ends = ends_of(first, len(xy))
    end_xy = xy[ends].copy()
    at_cut = cut.ravel() & ~np.isnan(cross.reshape(-1, 2)[:, 0])
    end_xy[at_cut] = cross.reshape(-1, 2)[at_cut]
    nan, nan2 = np.full(lines, np.nan), np.full((lines, 2), np.nan)
    table = {k: nan for k in ("z_first", "z_last", "length", "fit_drop", "fit_se", "fit_first", "rise_forward",
                              "rise_backward")}
    table.update({"profile": np.full(lines, -1, np.int8), "fill_profile": np.full(lines, -2, np.int8), "rise_forward_xy": nan2, "rise_backward_xy": nan2,
                  "mid_xy": nan2, "end_xy": np.round(end_xy, 6), "end_cut": cut.ravel(),
                  "end_edge": np.zeros(2 * lines, bool), "end_edge_near": np.zeros(2 * lines, bool),
                  "end_z": np.full(2 * lines, np.nan),
                  "end_nodata": np.zeros(2 * lines, bool), "end_pit": np.full(2 * lines, np.nan), "end_holds": np.full(2 * lines, np.nan),
                  "end_catchment": np.full(2 * lines, np.nan), "end_area": np.zeros(2 * lines),
                  "end_basin": np.full((2 * lines, CHAIN), -1, np.int64),
                  "end_depression": np.full(2 * lines, -1, np.int64), "end_level": np.full(2 * lines, np.nan),
                  "end_head_m": np.full(2 * lines, np.nan), "run_forward": np.zeros(lines, bool),
                  "run_decided": np.zeros(lines, bool), "end_near": np.full(2 * lines, -1),
                  "end_near_m": np.full(2 * lines, np.nan), "cross_a": np.zeros(0, np.int64),
                  "cross_b": np.zeros(0, np.int64), "cross_xy": np.zeros((0, 2)),
                  "climb_line": np.zeros(0, np.int64), "climb_forward": np.zeros(0, bool), "climb_rise": np.zeros(0),
                  "climb_xy": np.zeros((0, 2)), "climb_narrow": np.zeros(0, bool), "climb_pit": np.zeros(0)})
    table.update(z_checks.blank(lines))
    return table


def join(tables):
    """One table over many tiles' tables, their line numbers offset."""
    if not tables:
        return None
    offsets = np.cumsum([0] + [len(t["length"]) for t in tables])
    joined = {}
    for k in tables[0]:
        parts = []
        for t, offset in zip(tables, offsets):
            v = t[k]
            if k in ("cross_a", "cross_b", "climb_line"):
                v = v + offset
            elif k == "end_near":
                v = np.where(v >= 0, v + offset, -1)
            parts.append(v)
        joined[k] = np.concatenate(parts)
    return joined


def feature_middles(source, net):
    """A function that gives the middle points of feature rows, from the source features (or the
    polylines of a run on hand-made inputs)."""
    import shapely

    def middle(rows):
        if source is not None:
            geoms = shapely.from_wkb(source[1][rows], on_invalid="ignore")
        else:
            owner = np.repeat(np.arange(len(net.first)), net.last - net.first + 1)
            geoms = shapely.linestrings(net.xy, indices=owner)[rows]
        return shapely.get_coordinates(shapely.line_interpolate_point(geoms, 0.5, normalized=True)).reshape(-1, 2)
    return middle


def no_crossings(net):
    """A tile's run alone: its cut ends meet nothing beyond its edges."""
    return np.full((len(net.first), 2, 2), np.nan)
