"""A tile's port graph: what the caller joins the tile to the area by and decides its parts from,
without its lines. Per group whether it crosses the tile's edge, each port's group and position,
each (feature row, group) pair once, the cut ends (their indices and positions), the features it
holds and their roles, its count of lines. A tile given again as its last run left it sends only
this (and its own verdict, embankment bands and network checks); its lines stay in its folder,
read from there when one of its parts has to be placed again (area/closing)."""

import os

import numpy as np

# The line arrays the caller places a tile's parts with; the rest of its compact graph is small.
LINES = ("feature", "source_fid", "ends", "at_cut", "edge", "against", "along", "flat", "key", "m_down", "p_group")


def of(g):
    """The port graph of the compact graph G (its lines and p_ arrays)."""
    group = np.asarray(g["p_group"], np.int64)
    feature = np.asarray(g["feature"], np.int64)
    span = int(group.max(initial=0)) + 1
    key = np.unique(feature * span + group)
    cut = np.flatnonzero(np.asarray(g["at_cut"], bool).ravel())
    rows, last = np.unique(feature[::-1], return_index=True)
    role = np.asarray(g["role"])[::-1][last] if "role" in g else np.zeros(len(rows), np.int8)
    return {"crossing": np.asarray(g["p_crossing"]), "port_group": group[np.asarray(g["p_ports"], np.int64) // 2],
            "port_xy": np.asarray(g["p_port_xy"]), "pairs": np.column_stack([key // span, key % span]),
            "cut": cut, "cut_xy": np.round(np.asarray(g["ends"], float).reshape(-1, 2)[cut], 6),
            "rows": rows, "roles": role, "lines": len(feature)}


def light(g):
    """G as the caller gets it when its lines stay in the tile's folder: the port graph (q_NAME)
    beside what is not per line."""
    out = {k: v for k, v in g.items() if k not in LINES and not k.startswith("p_") and k != "role"}
    out.update({f"q_{k}": v for k, v in of(g).items()})
    return out


def port_graph_of(g):
    """The port graph G carries (light) or that of its lines."""
    if "q_crossing" in g:
        return {k[2:]: g.pop(k) for k in [k for k in g if k.startswith("q_")]}
    return of(g)


def lines_of(folder):
    """A tile's lines as its last run kept them in FOLDER."""
    from ..planning.outputs import RESULT_ARRAYS

    with np.load(os.path.join(folder, RESULT_ARRAYS), allow_pickle=False) as a:
        return {k: a[k] for k in LINES if k in a.files}
