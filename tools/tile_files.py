"""Writers of the two input files of a run, for the demo, the tests and the benchmark.

A DEM points file is a header and 1,000,000 lines "easting<TAB>northing<TAB>elevation",
row by row from the north-west corner of the tile, at cell centres. A raw SDP vertices
file is a header and one line of eight fields per vertex:
    x  y  z  vertexIndex  network  segment  distance  flag
where the distance along the polyline is 0 at its first vertex.
"""

import math

WEST, NORTH = 308000.0, 4409000.0
CELLS = 1000
DEM_HEADER = "X\tY\tZ\n"
SDP_HEADER = "X\tY\tZ\tVtxIndex\tNetwork\tSegment\tDistance\tFlag\n"


def dem_text(elevation, header=DEM_HEADER):
    """The DEM file's text; elevation(row, column) gives each cell's value as text or float."""
    lines = [header]
    for r in range(CELLS):
        y = f"{NORTH - 0.5 - r:.2f}"
        for c in range(CELLS):
            z = elevation(r, c)
            if not isinstance(z, str):
                z = f"{z:.3f}"
            lines.append(f"{WEST + 0.5 + c:.2f}\t{y}\t{z}\n")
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


def write_sdps(path, polylines, header=SDP_HEADER):
    with open(path, "w", newline="\n") as f:
        f.write(sdp_text(polylines, header))


def valley_elevation(r, c):
    """A smooth surface falling to the south with a valley along column 500."""
    return 120.0 + 0.04 * (CELLS - r) + 0.03 * abs(c - 500) + 1.5 * math.sin(c / 37.0) * math.cos(r / 53.0)


def demo_network():
    """A main channel down the valley in 100 m reaches, tributaries joining at the
    reach ends; every other polyline is digitised uphill."""
    polylines = []
    x0 = WEST + 500.25
    junctions = [NORTH - 50.25 - 100 * k for k in range(10)]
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
