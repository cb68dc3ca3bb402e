"""Flow directions and nodes, by the run's own rule: a polyline whose last vertex lies higher
than its first by more than the tolerance (5 % of the threshold) was digitised against the flow
(the run keeps its order, root at the low first end); one whose last vertex lies lower by more
than that was digitised in flow direction (the run reverses it); within the tolerance it is
flat; with an elevation or threshold that is not a number it has no direction."""

import dataclasses

import numpy as np

from ..arrays import node_table
from ..tile.frame import CELLS, module_cells

RUN_NODE_KINDS = ["divergence", "outlet", "sink", "source", "through", "confluence", "undecided"]


@dataclasses.dataclass
class Directions:
    against: np.ndarray   # vertex order runs uphill
    along: np.ndarray     # vertex order runs downhill (the run reverses these)
    flat: np.ndarray      # within the tolerance

    @property
    def decided(self):
        return self.against | self.along


def directions(differences, threshold):
    tolerance = 0.05 * threshold
    with np.errstate(invalid="ignore"):
        along = (differences < 0) & (np.abs(differences) > tolerance)
        against = (differences > 0) & (np.abs(differences) > tolerance)
        flat = np.abs(differences) <= tolerance
    return Directions(against, along, flat)


def flow_order(net, dirs):
    """Vertex indices of every polyline in flow direction (high end first); flat and undecided
    lines as digitised. Returns (vertex order, polyline of each)."""
    first, last = net.first, net.last
    counts = last - first + 1
    owner = np.repeat(np.arange(len(first)), counts)
    offset = np.arange(len(owner)) - np.repeat(first, counts)
    flip = dirs.against[owner]
    return np.where(flip, last[owner] - offset, first[owner] + offset), owner


def run_roots(net, dirs):
    """The vertex at which the run puts each polyline's root: its low end."""
    return np.where(dirs.along, net.last, net.first)


@dataclasses.dataclass
class Nodes:
    end_node: np.ndarray   # node of each end, two per polyline (first, last)
    xy: np.ndarray         # real position of each node
    inflow: np.ndarray
    outflow: np.ndarray
    flat: np.ndarray
    kind: np.ndarray       # index into RUN_NODE_KINDS
    mismatch_rows: np.ndarray


def nodes(net, dirs, mismatch_down):
    """Every distinct end position of the run is a node; classified from the directions."""
    ends = np.stack([net.first, net.last], axis=1).ravel()
    m = net.mxy[ends]
    # Nodes numbered in order of their first end, as the run numbers them.
    end_node, first_end = node_table(m)
    count = len(first_end)
    rows, cols = module_cells(m)
    outer = (rows == 0) | (rows == CELLS - 1) | (cols == 0) | (cols == CELLS - 1) | net.cut.ravel()
    inflow, outflow, flat, kind = classify(end_node, count, dirs, outer)
    # A mismatch row lies at the root of its downstream polyline.
    roots = run_roots(net, dirs)[mismatch_down]
    root_end = 2 * mismatch_down + (roots != net.first[mismatch_down])
    mismatch_rows = np.bincount(end_node[root_end], minlength=count)
    return Nodes(end_node, net.xy[ends[first_end]], inflow, outflow, flat, kind, mismatch_rows)


def end_roles(dirs):
    """Per end (two per polyline, first then last): whether it is the line's high end, its low end."""
    is_first = np.tile([True, False], len(dirs.against))
    line = np.repeat(np.arange(len(dirs.against)), 2)
    decided = dirs.decided[line]
    high = decided & np.where(is_first, dirs.along[line], dirs.against[line])
    return high, decided & ~high, ~decided


def classify(end_node, count, dirs, outer):
    """inflow, outflow, flat and kind of every node from its ends; OUTER marks the ends where
    nothing leaving is an outlet, not a sink."""
    high, low, undecided = end_roles(dirs)
    inflow = np.bincount(end_node, weights=low, minlength=count).astype(np.int64)
    outflow = np.bincount(end_node, weights=high, minlength=count).astype(np.int64)
    flat = np.bincount(end_node, weights=undecided, minlength=count).astype(np.int64)
    at_edge = np.bincount(end_node, weights=outer, minlength=count) > 0
    kind = np.full(count, 6)
    kind[(inflow >= 2) & (outflow == 1)] = 5
    kind[(inflow == 1) & (outflow == 1)] = 4
    kind[(inflow == 0) & (outflow == 1)] = 3
    kind[(outflow == 0) & (inflow >= 1)] = 2
    kind[(outflow == 0) & (inflow >= 1) & at_edge] = 1
    kind[outflow >= 2] = 0
    return inflow, outflow, flat, kind
