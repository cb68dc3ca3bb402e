"""The generated demo tile in the module's own frame: a valley's surface, a channel network with
every other polyline digitised uphill, and plain writers of the two input files (a Python loop
per line: for small hand-made inputs of the tests)."""

import math

from ..tile.frame import CELLS, MODULE_NORTH, MODULE_WEST
from ..tile.input_files import DEM_HEADER, SDP_HEADER


def dem_text(elevation, header=DEM_HEADER):
    """The DEM file's text; elevation(row, column) gives each cell's value as text or float."""
    lines = [header]
    for r in range(CELLS):
        y = f"{MODULE_NORTH - 0.5 - r:.2f}"
        for c in range(CELLS):
            z = elevation(r, c)
            if not isinstance(z, str):
                z = f"{z:.3f}"
            lines.append(f"{MODULE_WEST + 0.5 + c:.2f}\t{y}\t{z}\n")
    return "".join(lines)


def write_dem(path, elevation, header=DEM_HEADER):
    with open(path, "w", newline="\n") as f:
        f.write(dem_text(elevation, header))


def sdp_text(polylines, header=SDP_HEADER):
    """polylines: a list of (network, [(x, y), ...]); distances are cumulative lengths."""
    out = [header]
    index = 0
    for network, points in polylines:
        dist = 0.0
        for k, (x, y) in enumerate(points):
            if k:
                px, py = points[k - 1]
                dist += math.hypot(x - px, y - py)
            out.append(f"{x!r}\t{y!r}\t0\t{index}\t{network}\t0\t{dist!r}\t1\n")
            index += 1
    return "".join(out)


def valley_surface(rows, cols):
    """A smooth surface falling to the south with a valley along column 500, over
    arrays of rows and columns."""
    import numpy as np

    return 120.0 + 0.04 * (CELLS - rows) + 0.03 * np.abs(cols - 500) + 1.5 * np.sin(cols / 37.0) * np.cos(rows / 53.0)


def demo_network():
    """A main channel down the valley in 100 m reaches, tributaries joining at the
    reach ends; every other polyline is digitised uphill."""
    polylines = []
    x0 = MODULE_WEST + 500.25
    junctions = [MODULE_NORTH - 50.25 - 100 * k for k in range(10)]
    for k in range(9):
        top, bottom = junctions[k], junctions[k + 1]
        reach = [(x0, top - 20 * s) for s in range(5)] + [(x0, bottom)]
        polylines.append((1, reach if k % 2 else reach[::-1]))
    for k in range(1, 9):
        for side in (-1, 1):
            y = junctions[k]
            trib = [(x0 + side * 40 * s, y + 15 * s) for s in range(6, 0, -1)] + [(x0, y)]
            polylines.append((2 + k, trib if side > 0 else trib[::-1]))
    return polylines
