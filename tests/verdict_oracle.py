"""The oracle of the verdict by parts: the whole area decided at once, in one process, from every
tile's kept table (as the area step did before its parts were decided apart). Any grouping of the
area's connected parts must give what this gives."""

import os
import types

import numpy as np
import shapely

from rillward_cli.analysis import network_checks
from rillward_cli.analysis.flow_analysis import analyse
from rillward_cli.analysis.network_direction import BASES, VERDICT_NODE_KINDS
from rillward_cli.area.planning.plan import read_line_bounds
from rillward_cli.area.verdict.step import area_nodes, area_parts, gather
from rillward_cli.area.planning.outputs import RESULT_ARRAYS
from rillward_cli.area.tasks.task import GRAPH

from gis_data import read_layer


def check_tiles(network):
    """The check's tiles in its own order (that of its tiles layer), each with its square."""
    fields, geoms, _ = read_layer(network, "tiles")
    bounds = shapely.bounds(np.asarray(geoms))
    return [types.SimpleNamespace(name=n, west=float(b[0]), north=float(b[3])) for n, b in zip(fields["tile"], bounds)]


def whole_area(out, lines, layer, snap):
    """The verdict over the whole area of the check in OUT: per line (tile, source fid, part,
    forward, decided, basis name), per node (position, kind name), per feature (id, against) and
    the findings, from its tiles' results."""
    tiles = check_tiles(os.path.join(out, "network.gpkg"))
    results, bands = {}, []
    for t in tiles:
        path = os.path.join(out, "tiles", t.name, RESULT_ARRAYS)
        if os.path.exists(path):
            with np.load(path, allow_pickle=False) as a:
                results[t.name] = {"graph": {k: a[k] for k in a.files if k in GRAPH or k.startswith(("t_", "c_"))}}
                if "b_length" in a.files:
                    bands.append({k[2:]: a[k] for k in a.files if k.startswith("b_")})
    fids, _ = read_line_bounds(lines, layer)
    # The network checks of the lines as given: each tile's, of the faults in its square.
    checks = network_checks.joined_tables([{k[2:]: v for k, v in r["graph"].items() if k.startswith("c_")}
                                           for r in results.values()])
    g = gather(tiles, results)
    tile_names = np.array([t.name for t in tiles], dtype=object)[g["tile"]]
    nodes = area_nodes(g, tiles)
    part = area_parts(g)
    table = g["table"]
    table["end_xy"] = nodes["end_pos"]
    verdict, fv, found = analyse(table, g["source_fid"], part, g["feature"], len(fids), None, snap, g["dropped"], bands,
                                 (g["joins"], g["join_fids"]), checks)
    return {"lines": {"tile": tile_names, "source_fid": g["source_fid"], "part": part, "forward": verdict.forward,
                      "decided": verdict.decided, "decided_by": np.array(BASES, dtype=object)[verdict.basis]},
            "nodes": {"xy": nodes["xy"], "kind": np.array(VERDICT_NODE_KINDS, dtype=object)[verdict.kind]},
            "features": {"fid": fids, "against": fv[0]}, "findings": found}
