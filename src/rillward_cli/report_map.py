"""The report's map: hillshade, every polyline in flow direction with an arrow, against-flow lines
set apart, flat lines dashed, sinks, divergences and mismatch nodes marked; a histogram of the
endpoint differences and the run's figures beside it."""

import math

import numpy as np

from .errors import need
from .flow import KINDS

WIDTH_PX, HEIGHT_PX, DPI = 1600, 1000, 100
ARROWS = 4000  # at most this many arrows, spread over the lines, so the map stays legible
ALONG, AGAINST, FLAT, UNDECIDED = "#1f5fbf", "#e0102f", "#ff8c00", "#808080"


def broken_path(net, mask, order, owner):
    """The chosen polylines as one run of x and y with a NaN between polylines: one path for
    matplotlib to draw instead of one per polyline."""
    chosen = mask[owner]
    pts = net.xy[order[chosen]]
    who = owner[chosen]
    gap = np.r_[np.flatnonzero(who[1:] != who[:-1]) + 1]
    return np.insert(pts[:, 0], gap, np.nan), np.insert(pts[:, 1], gap, np.nan)


def preload():
    """The modules drawing needs, imported ahead of the data."""
    need("report", "matplotlib")
    import matplotlib.backends.backend_agg  # noqa: F401
    import matplotlib.figure  # noqa: F401


def draw(png, record, net, stats, dirs, node_table, mismatch_nodes, order, owner, warning=None):
    need("report", "matplotlib")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.colors import LightSource
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    west, north = net.west, net.north
    z = net.grid
    filled = np.where(np.isnan(z), np.nanmean(z) if np.isfinite(z).any() else 0.0, z)
    shade = LightSource(azdeg=315, altdeg=45).hillshade(filled, vert_exag=3, dx=1, dy=1)
    shade = np.ma.masked_where(np.isnan(z), shade)

    fig = Figure(figsize=(WIDTH_PX / DPI, HEIGHT_PX / DPI), dpi=DPI)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0.05, 0.07, 0.56, 0.82])
    ax.imshow(shade, cmap="gray", extent=(west, west + 1000, north - 1000, north), origin="upper", vmin=0, vmax=1)
    ax.set_xlim(west, west + 1000)
    ax.set_ylim(north - 1000, north)
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.set_xlabel("easting (m)")
    ax.set_ylabel("northing (m)")
    undecided = ~dirs.decided & ~dirs.flat
    for mask, colour, style, width in ((dirs.along, ALONG, "-", 1.2), (dirs.against, AGAINST, "-", 1.8),
                                       (dirs.flat, FLAT, "--", 1.2), (undecided, UNDECIDED, ":", 1.0)):
        if mask.any():
            x, y = broken_path(net, mask, order, owner)
            ax.plot(x, y, color=colour, lw=width, ls=style, solid_capstyle="butt")
    # An arrow on the middle segment of each decided line, pointing downstream.
    decided = np.flatnonzero(dirs.decided)
    if len(decided) > ARROWS:
        decided = decided[np.linspace(0, len(decided) - 1, ARROWS).astype(np.int64)]
    if len(decided):
        counts = net.last - net.first + 1
        starts = np.r_[0, np.cumsum(counts)[:-1]]
        mid = starts[decided] + (counts[decided] - 1) // 2
        a, b = net.xy[order[mid]], net.xy[order[mid + 1]]
        d = b - a
        norm = np.hypot(d[:, 0], d[:, 1])
        norm[norm == 0] = 1.0
        colours = np.where(dirs.against[decided], AGAINST, ALONG)
        ax.quiver((a[:, 0] + b[:, 0]) / 2, (a[:, 1] + b[:, 1]) / 2, d[:, 0] / norm, d[:, 1] / norm, color=colours,
                  pivot="mid", angles="xy", scale=60, width=0.0025, headwidth=4, headlength=5, zorder=4)
    marks = [("sink", "v", "#8b00ff", 60), ("divergence", "D", "#ff00aa", 50)]
    for name, marker, colour, size in marks:
        at = node_table.kind == KINDS.index(name)
        if at.any():
            ax.scatter(node_table.xy[at, 0], node_table.xy[at, 1], s=size, marker=marker, color=colour,
                       edgecolor="white", linewidth=0.7, zorder=5)
    if len(mismatch_nodes):
        ax.scatter(mismatch_nodes[:, 0], mismatch_nodes[:, 1], s=70, marker="X", color="#e0102f", edgecolor="white",
                   linewidth=0.8, zorder=6)
    counts = {k: int((node_table.kind == i).sum()) for i, k in enumerate(KINDS)}
    ax.legend(handles=[
        Line2D([], [], color=ALONG, lw=1.2, label=f"digitised in flow direction ({int(dirs.along.sum())})"),
        Line2D([], [], color=AGAINST, lw=1.8, label=f"digitised against the flow ({int(dirs.against.sum())})"),
        Line2D([], [], color=FLAT, lw=1.2, ls="--", label=f"flat, within 5% of the threshold ({int(dirs.flat.sum())})"),
        Line2D([], [], color="#8b00ff", marker="v", ls="", label=f"sink ({counts['sink']})"),
        Line2D([], [], color="#ff00aa", marker="D", ls="", label=f"divergence ({counts['divergence']})"),
        Line2D([], [], color="#e0102f", marker="X", ls="", label=f"mismatch node ({len(mismatch_nodes)})"),
    ], loc="upper right", fontsize=8, framealpha=0.85)
    threshold = record["threshold"]
    title = (f"Rillward run {record['folder']}: {record['polylines']} polylines, {int(dirs.against.sum())} against "
             f"the flow, threshold {threshold:.3f} m, {counts['sink']} sinks, {counts['divergence']} divergences, "
             f"{record['mismatch_rows']} mismatch rows")
    if warning:
        title = f"{warning}\n{title}"
    fig.suptitle(title, fontsize=11, color="#b00000" if warning else "black")

    hist = fig.add_axes([0.70, 0.50, 0.27, 0.36])
    differences = stats[:, 0][np.isfinite(stats[:, 0])]
    if differences.size:
        hist.hist(differences, bins=60, color="#4a7bb7")
    for value, colour, label in ((record["mean"], "#222222", "mean"), (threshold, "#e0102f", "threshold")):
        if math.isfinite(value):
            hist.axvline(value, color=colour, lw=1.5, label=f"{label} {value:.3f} m")
    hist.set_title("endpoint elevation differences", fontsize=10)
    hist.set_xlabel("|difference| (m)")
    hist.set_ylabel("polylines")
    if hist.get_legend_handles_labels()[0]:
        hist.legend(fontsize=8)
    fig.text(0.70, 0.08, "\n".join(summary_lines(record, dirs, counts, warning)), fontsize=9, va="bottom",
             family="monospace")
    fig.savefig(png, dpi=DPI, format="png", pil_kwargs={"compress_level": 3})


def summary_lines(record, dirs, counts, warning=None):
    lines = [warning] if warning else []
    lines += [
        f"polylines: {record['polylines']}, vertices: {record['vertices']}",
        f"against the flow: {int(dirs.against.sum())}, in flow direction: {int(dirs.along.sum())}",
        f"flat: {int(dirs.flat.sum())}, no direction: {int((~dirs.decided & ~dirs.flat).sum())}",
        f"threshold (standard deviation): {record['threshold']:.6f} m",
        "nodes: " + ", ".join(f"{counts[k]} {k}" for k in KINDS[:4]),
        "       " + ", ".join(f"{counts[k]} {k}" for k in KINDS[4:]),
        f"mismatch rows: {record['mismatch_rows']}",
        f"run time: {record['wall_seconds']:.3f} s",
    ]
    return lines
