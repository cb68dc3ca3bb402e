"""DIR/overview.png of an area check: the tiles coloured by status, the lines (against-flow
features in red), sinks, divergences and mismatch nodes, and a line of figures."""

import numpy as np

from .errors import need
from .flow import KINDS

STATUS_COLOURS = {"done": "#d8ecd0", "stopped": "#ffd9a0", "refused": "#f4b6b6", "no data": "#d0d0d0",
                  "failed": "#c080c0"}


def draw_overview(png, tiles, results, g, nodes, features):
    need("report", "matplotlib")
    import matplotlib.patches as patches
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    fig = Figure(figsize=(12, 10), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0.08, 0.06, 0.88, 0.84])
    status_of = {t.name: results.get(t.name, {}).get("status", "failed") for t in tiles}
    for t in tiles:
        ax.add_patch(patches.Rectangle((t.west, t.north - 1000), 1000, 1000, facecolor=STATUS_COLOURS[status_of[t.name]],
                                       edgecolor="#606060", linewidth=0.6))
        ax.text(t.west + 500, t.north - 500, t.name, ha="center", va="center", fontsize=7, color="#505050")
    against = 0
    if g is not None and len(g["first"]):
        first = g["first"]
        counts = np.diff(np.r_[first, len(g["xy"])])
        owner = np.repeat(np.arange(len(first)), counts)
        for mask, colour, width in ((~g["dirs"].against, "#4a6fa5", 0.4), (g["dirs"].against, "#e0102f", 1.0)):
            chosen = mask[owner]
            if chosen.any():
                pts = g["xy"][chosen]
                who = owner[chosen]
                gap = np.flatnonzero(who[1:] != who[:-1]) + 1
                ax.plot(np.insert(pts[:, 0], gap, np.nan), np.insert(pts[:, 1], gap, np.nan), color=colour, lw=width)
        against = int(g["dirs"].against.sum())
    marks = [("sink", "v", "#8b00ff"), ("divergence", "D", "#ff00aa")]
    counts = {k: 0 for k in KINDS}
    if nodes is not None and len(nodes["kind"]):
        counts = {k: int((nodes["kind"] == i).sum()) for i, k in enumerate(KINDS)}
        for name, marker, colour in marks:
            at = nodes["kind"] == KINDS.index(name)
            if at.any():
                ax.scatter(nodes["xy"][at, 0], nodes["xy"][at, 1], s=18, marker=marker, color=colour, zorder=5)
        at = nodes["mismatch_rows"] > 0
        if at.any():
            ax.scatter(nodes["xy"][at, 0], nodes["xy"][at, 1], s=30, marker="X", color="#e0102f", zorder=6)
    xs = [t.west for t in tiles] + [t.west + 1000 for t in tiles]
    ys = [t.north for t in tiles] + [t.north - 1000 for t in tiles]
    ax.set_xlim(min(xs) - 50, max(xs) + 50)
    ax.set_ylim(min(ys) - 50, max(ys) + 50)
    ax.set_aspect("equal")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.set_xlabel("easting (m)")
    ax.set_ylabel("northing (m)")
    handles = [patches.Patch(facecolor=c, edgecolor="#606060", label=f"tile {k} ({list(status_of.values()).count(k)})")
               for k, c in STATUS_COLOURS.items() if k in status_of.values()]
    handles += [Line2D([], [], color="#e0102f", lw=1.0, label=f"against the flow ({against})"),
                Line2D([], [], color="#8b00ff", marker="v", ls="", label=f"sink ({counts['sink']})"),
                Line2D([], [], color="#ff00aa", marker="D", ls="", label=f"divergence ({counts['divergence']})"),
                Line2D([], [], color="#e0102f", marker="X", ls="", label="mismatch node")]
    ax.legend(handles=handles, loc="upper right", fontsize=8, framealpha=0.85)
    done = list(status_of.values()).count("done")
    polylines = len(g["first"]) if g is not None else 0
    fig.suptitle(f"Rillward check: {len(tiles)} tiles ({done} done), {len(features.fids)} features in {polylines} "
                 f"polylines, {against} against the flow, {counts['sink']} sinks, {counts['divergence']} divergences",
                 fontsize=11)
    fig.savefig(png, dpi=100, format="png", pil_kwargs={"compress_level": 3})
