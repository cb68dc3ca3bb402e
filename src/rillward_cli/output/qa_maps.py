"""The small maps of the QA report: the area's lines drawn once as a grey backdrop, then one map per
kind of finding with that kind's symbol (as on the overview and in QGIS) over the backdrop."""

import io

import numpy as np

from .map_parts import MARKS, mark, plural

SIZE = 3.4   # inches: the side of a kind's map
DPI = 110
OTHER = ("o", "#444444", 40)  # a kind without a look of its own


def backdrop(coords, starts, extent, dpi=DPI):
    """The lines (COORDS split at STARTS) in grey over EXTENT (west, south, east, north), as an
    RGBA array the maps show under their points."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure

    fig = Figure(figsize=(SIZE, SIZE), dpi=dpi)
    FigureCanvasAgg(fig)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    ax.set_xlim(extent[0], extent[2])
    ax.set_ylim(extent[1], extent[3])
    if len(coords):
        ax.add_collection(LineCollection(np.split(coords, starts[1:]), colors="#9a9a9a", linewidths=0.4))
    fig.canvas.draw()
    return np.asarray(fig.canvas.buffer_rgba()).copy()


def square_extent(xy, margin=0.04):
    """A square frame around the points XY (n x 2), with a margin."""
    if not len(xy):
        return (0.0, 0.0, 1.0, 1.0)
    lo, hi = xy.min(axis=0), xy.max(axis=0)
    half = max(float((hi - lo).max()) / 2 * (1 + 2 * margin), 50.0)
    cx, cy = (lo + hi) / 2
    return (cx - half, cy - half, cx + half, cy + half)


def kind_map(image, extent, kind, xy, dpi=DPI):
    """PNG bytes: the backdrop IMAGE with the findings of KIND at XY, a title with their count."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    fig = Figure(figsize=(SIZE, SIZE + 0.3), dpi=dpi)
    ax = fig.add_axes((0, 0, 1, SIZE / (SIZE + 0.3)))
    ax.set_axis_off()
    ax.imshow(image, extent=(extent[0], extent[2], extent[1], extent[3]), interpolation="nearest")
    ax.set_xlim(extent[0], extent[2])
    ax.set_ylim(extent[1], extent[3])
    if kind in MARKS:
        mark(ax, kind, xy)
    elif len(xy):
        ax.scatter(xy[:, 0], xy[:, 1], s=OTHER[2], marker=OTHER[0], color=OTHER[1], zorder=5)
    fig.suptitle(plural(len(xy), kind.replace("_", " ")) if kind in MARKS else f"{kind}: {len(xy)}", fontsize=9,
                 y=0.995, va="top")
    out = io.BytesIO()
    fig.savefig(out, format="png", dpi=dpi)
    return out.getvalue()
