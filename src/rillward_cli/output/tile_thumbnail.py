"""A tile's picture for the check's overview, drawn by the tile's own layers task: its lines in flow
direction (against-flow ones in red, on top) rasterised into a square of SIZE pixels with a clear
background, saved as DIR/tiles/E_N/thumbnail.png, and a few arrows that point downstream. The
overview is a mosaic of these: no process holds the area's lines."""

import os

import numpy as np

from .area_map import AGAINST, ALONG, UNDECIDED

THUMBNAIL = "thumbnail.png"
# At the pixel of its block's picture, in the blocks layout.
BLOCK_THUMBNAIL = "block_thumbnail.png"


def rgba(colour):
    return np.array([int(colour[k:k + 2], 16) for k in (1, 3, 5)] + [255], np.uint8)


def raster_lines(image, xy, first, chosen, west, north, size, colour):
    """The lines CHOSEN (of XY, FIRST) drawn into IMAGE (SIZE x SIZE, north up) one pixel wide:
    every segment sampled at least once a pixel."""
    n = len(first)
    if not n or not chosen.any():
        return
    owner = np.repeat(np.arange(n), np.diff(np.r_[first, len(xy)]))
    px = np.column_stack([(xy[:, 0] - west), (north - xy[:, 1])]) * (size / 1000.0)
    keep = (owner[1:] == owner[:-1]) & chosen[owner[1:]]
    a, b = px[:-1][keep], px[1:][keep]
    steps = np.maximum(np.ceil(np.abs(b - a).max(axis=1) * 2).astype(np.int64), 1)
    seg = np.repeat(np.arange(len(a)), steps + 1)
    t = (np.arange(len(seg)) - np.repeat(np.cumsum(steps + 1) - (steps + 1), steps + 1)) / np.repeat(steps, steps + 1)
    pts = a[seg] + (b[seg] - a[seg]) * t[:, None]
    col = np.clip(np.floor(pts[:, 0]).astype(np.int64), 0, size - 1)
    row = np.clip(np.floor(pts[:, 1]).astype(np.int64), 0, size - 1)
    image[row, col] = rgba(colour)


def draw_thumbnail(path, xy, first, against, along, west, north, size):
    """The tile's lines as a SIZE x SIZE PNG at PATH (written under a temporary name). The pixels
    are ready: Pillow writes them, without matplotlib's import (seconds in each worker)."""
    from PIL import Image

    image = np.zeros((size, size, 4), np.uint8)
    undecided = ~against & ~along
    for mask, colour in ((along, ALONG), (undecided, UNDECIDED), (against, AGAINST)):
        raster_lines(image, xy, first, mask, west, north, size, colour)
    Image.fromarray(image, "RGBA").save(path + ".part.png", format="png", compress_level=6)
    os.replace(path + ".part.png", path)


def arrow_rows(xy, first, against, along, limit):
    """At most LIMIT arrows on the decided lines' middle segments: (x, y, dx, dy, against) rows,
    pointing downstream."""
    decided = np.flatnonzero(against | along)
    if len(decided) > limit:
        decided = decided[np.linspace(0, len(decided) - 1, limit).astype(np.int64)]
    if not len(decided):
        return np.zeros((0, 5))
    counts = np.diff(np.r_[first, len(xy)])
    mid = first[decided] + (counts[decided] - 1) // 2
    a, b = xy[mid], xy[np.minimum(mid + 1, len(xy) - 1)]
    d = (b - a) * np.where(against[decided], -1.0, 1.0)[:, None]
    norm = np.hypot(d[:, 0], d[:, 1])
    norm[norm == 0] = 1.0
    return np.column_stack([(a + b) / 2, d / norm[:, None], against[decided]])
