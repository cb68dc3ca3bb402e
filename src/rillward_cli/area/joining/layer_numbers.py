"""What a tile's layer writer gets of the area step, in the calling process: per line its part
along its feature, whether to flip it and its evidence; the nodes whose first end the tile
holds (their kinds, flats and mismatch rows, texts only where there are any); the verdicts of
the features the tile owns. Numbers only, so that what is sent to the worker stays small."""

import types

import numpy as np

from ...analysis.run_rule import Directions
from ...output.report_layers import evidence_fields
from ..writing.parts import sparse_text


def layer_numbers(t, key, fids, feature_verdict, feature_role=None):
    """Tile state T (its lines as the area step decided them, the nodes and feature rows its
    closed sets gave it) as its layers task gets it under KEY; FIDS, FEATURE_VERDICT: the area's
    features. Returns that and the positions of its mismatch nodes."""
    nodes = t["nodes"]
    cat = {name: np.concatenate([c[name] for c in nodes]) if nodes else np.zeros(0)
           for name in ("end", "run_kind", "flat", "mismatch_rows")}
    xy = np.concatenate([c["xy"] for c in nodes]) if nodes else np.zeros((0, 2))
    message = np.concatenate([c["message"] for c in nodes]) if nodes else np.zeros(0, dtype=object)
    order = np.argsort(cat["end"], kind="stable")
    first = cat["end"][order].astype(np.int64)
    xy, message = xy[order], message[order]
    node_cols = {"kind": t["node_kind"][first].astype(np.int8), "run_kind": cat["run_kind"][order].astype(np.int8),
                 "inflow": t["node_inflow"][first].astype(np.int32),
                 "outflow": t["node_outflow"][first].astype(np.int32),
                 "flat": cat["flat"][order].astype(np.int32),
                 "mismatch_rows": cat["mismatch_rows"][order].astype(np.int32)}
    verdict = types.SimpleNamespace(forward=t["forward"], decided=t["decided"], in_loop=t["in_loop"],
                                    basis=t["basis"])
    table = {name: t[name] for name in ("fit_drop", "rise_forward", "rise_backward", "profile")}
    ev_fields, ev_masks = evidence_fields(verdict, table, Directions(t["against"], t["along"], t["flat"]))
    ev_fields = {**{name: v.astype(np.int8) if v.dtype == np.int32 else v for name, v in ev_fields.items()},
                 "decided_by": t["basis"].astype(np.int8)}
    rows = np.sort(np.concatenate(t["rows"] + [np.zeros(0, np.int64)]).astype(np.int64))
    against, pieces, mixed, f_message, _ = feature_verdict
    spec = {"key": key, "part": t["part"].astype(np.int32), "flip": t["decided"] & ~t["forward"],
            "evidence": ev_fields, "evidence_masks": ev_masks, "node_xy": xy, "nodes": node_cols,
            "node_message": sparse_text(message, message != ""),
            "features": {"fid": fids[rows], "against": against[rows].astype(np.int8),
                         "pieces": pieces[rows].astype(np.int32), "mixed": mixed[rows],
                         "role": (np.zeros(len(rows), np.int8) if feature_role is None else feature_role[rows]),
                         "message": sparse_text(f_message[rows], f_message[rows] != "")}}
    return spec, xy[node_cols["mismatch_rows"] > 0]
