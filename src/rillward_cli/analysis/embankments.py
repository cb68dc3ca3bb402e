"""Climbs of several lines along one straight band: a road or rail embankment, a dam. The
reviewer accepts the culverts of one band once, so its climbs make one finding, and the band is
drawn as a line of its own.

The tops of the climbs vote for straight lines through them (angle in whole degrees, distance
from the origin in bins of 2 BAND, a second grid half a bin over); the line with most votes
takes the tops within BAND metres of it, fitted again through them, split where two tops along
it lie more than GAP apart. A stretch whose tops belong to at least LINES lines is a band. The
next best line is tried until none holds LINES tops."""

import numpy as np

BAND = 8.0     # metres: a climb this close to the band's middle line crosses it
GAP = 250.0    # metres along the band: farther apart, two crossings are of two structures
LINES = 6      # lines that must climb over a band for it to be one (fewer fall in line by chance)
ANGLES = np.deg2rad(np.arange(180))
TRIES = 64     # lines tried at most


def fitted(points):
    """The straight line through POINTS (total least squares): (centre, unit direction)."""
    centre = points.mean(axis=0)
    _, _, vt = np.linalg.svd(points - centre, full_matrices=False)
    return centre, vt[0]


def bands(xy, line):
    """Per band: (indices into XY of its climbs, its two ends). LINE: the line of each climb."""
    found = []
    free = np.isfinite(xy).all(axis=1)
    if free.sum() < LINES:
        return found
    origin = xy[free].mean(axis=0)
    p = xy - origin
    rho = p[:, :1] * np.cos(ANGLES)[None, :] + p[:, 1:] * np.sin(ANGLES)[None, :]
    tried = set()
    for _ in range(TRIES):
        idx = np.flatnonzero(free)
        if len(np.unique(line[idx])) < LINES:
            break
        best = None
        for shift in (0.0, BAND):
            cell = np.floor((rho[idx] + shift) / (2 * BAND)).astype(np.int64)
            key = cell * len(ANGLES) + np.arange(len(ANGLES))[None, :]
            keys, counts = np.unique(key.ravel(), return_counts=True)
            order = np.argsort(-counts, kind="stable")
            for k in order[:8].tolist():
                if counts[k] >= LINES and (shift, int(keys[k])) not in tried and \
                        (best is None or counts[k] > best[0]):
                    best = (int(counts[k]), shift, int(keys[k]))
                    break
        if best is None:
            break
        _, shift, k = best
        tried.add((shift, k))
        angle = k % len(ANGLES)
        cell = k // len(ANGLES)
        near = idx[np.floor((rho[idx, angle] + shift) / (2 * BAND)).astype(np.int64) == cell]
        centre, direction = fitted(xy[near])
        normal = np.array([-direction[1], direction[0]])
        close = idx[np.abs((xy[idx] - centre) @ normal) <= BAND]
        if len(close) < LINES:
            continue
        along = (xy[close] - centre) @ direction
        order = np.argsort(along)
        close, along = close[order], along[order]
        cut = np.flatnonzero(np.diff(along) > GAP) + 1
        for members, at in zip(np.split(close, cut), np.split(along, cut)):
            if len(np.unique(line[members])) >= LINES:
                ends = centre + np.outer([at[0], at[-1]], direction)
                found.append((members, ends))
                free[members] = False
    return found
