"""A full-size tile for the benchmark, made once into bench/data:
- DEMxyz.txt: 1,000,001 lines, a smooth surface with valleys, printed like LiDAR text;
- RawSDPs.txt: 249,998 vertices in 50,000 polylines traced down that surface.

The polylines join junctions on a lattice of 4 m, each junction to its lowest lattice
neighbour (steepest descent), so they meet at shared endpoints; every junction sits at
the same offset in its own cell, so no cell holds two endpoint positions. Every other
polyline is digitised uphill. Each has five vertices (the last one three)."""

import os
import sys

import numpy as np

WEST, NORTH = 308000.0, 4409000.0
FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
SPACING = 4
POLYLINES = 50000


def surface(east, south):
    """Elevation at metres east and south of the north-west corner."""
    return (310.0 - 0.06 * south + 18.0 * np.sin(east / 160.0) * np.cos(south / 210.0)
            + 9.0 * np.abs(np.sin((east + 0.3 * south) / 95.0)) + 2.0 * np.sin(east / 23.0 + south / 31.0))


def write_dem(path):
    c = np.arange(1000)
    east, south = np.meshgrid(c + 0.5, c + 0.5)
    z = surface(east, south)
    xs = [f"{WEST + 0.5 + k:.2f}" for k in range(1000)]
    with open(path, "w", newline="\n") as f:
        f.write("X\tY\tZ\n")
        for r in range(1000):
            y = f"{NORTH - 0.5 - r:.2f}"
            row = z[r]
            f.write("".join(f"{xs[k]}\t{y}\t{row[k]:.3f}\n" for k in range(1000)))


def write_sdps(path):
    n = 1000 // SPACING
    jr, jc = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    east = jc * SPACING + 1.25
    south = jr * SPACING + 1.25
    z = surface(east, south)
    edges = []
    for r in range(n):
        for c in range(n):
            best, target = z[r, c], None
            for dr in (-1, 0, 1):
                for dc in (-1, 0, 1):
                    rr, cc = r + dr, c + dc
                    if (dr or dc) and 0 <= rr < n and 0 <= cc < n and z[rr, cc] < best:
                        best, target = z[rr, cc], (rr, cc)
            if target is not None:
                edges.append(((r, c), target))
    if len(edges) < POLYLINES:
        sys.exit(f"only {len(edges)} downhill links on the lattice")
    rng = np.random.default_rng(731)
    order = rng.permutation(len(edges))[:POLYLINES]
    out = ["X\tY\tZ\tVtxIndex\tNetwork\tSegment\tDistance\tFlag\n"]
    index = 0
    for k, e in enumerate(order):
        (r0, c0), (r1, c1) = edges[e]
        a = np.array([WEST + east[r0, c0], NORTH - south[r0, c0]])
        b = np.array([WEST + east[r1, c1], NORTH - south[r1, c1]])
        count = 3 if k == POLYLINES - 1 else 5
        t = np.linspace(0.0, 1.0, count)
        bend = np.array([b[1] - a[1], a[0] - b[0]]) * 0.12
        pts = [a + (b - a) * s + bend * np.sin(np.pi * s) for s in t]
        pts[0], pts[-1] = a, b
        if k % 2:  # digitised uphill
            pts = pts[::-1]
        dist = 0.0
        for j, p in enumerate(pts):
            if j:
                dist += float(np.hypot(*(p - pts[j - 1])))
            out.append(f"{p[0]:.3f}\t{p[1]:.3f}\t0.000\t{index}\t{1 + k // 1000}\t{k}\t{dist:.4f}\t1\n")
            index += 1
    with open(path, "w", newline="\n") as f:
        f.write("".join(out))
    return index


def main():
    os.makedirs(FOLDER, exist_ok=True)
    dem = os.path.join(FOLDER, "DEMxyz.txt")
    sdps = os.path.join(FOLDER, "RawSDPs.txt")
    if not os.path.exists(dem):
        write_dem(dem + ".part")
        os.replace(dem + ".part", dem)
    if not os.path.exists(sdps):
        count = write_sdps(sdps + ".part")
        assert count == 249998, count
        os.replace(sdps + ".part", sdps)
    print(dem)
    print(sdps)


if __name__ == "__main__":
    main()
