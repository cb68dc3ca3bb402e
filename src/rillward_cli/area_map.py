"""DIR/overview.png of an area check: the tiles coloured by status, the lines (against-flow
features in red), sinks, divergences and mismatch nodes, and a line of figures."""

import numpy as np

from .errors import need
import types

from .report_map import draw_findings, plural

STATUS_COLOURS = {"done": "#d8ecd0", "stopped": "#ffd9a0", "refused": "#f4b6b6", "no data": "#d0d0d0",
                  "failed": "#c080c0"}


def picture_lines(against, thinned):
    """Every tile's lines as thin_lines gave them, one after the other: (first, xy, against)."""
    if not thinned:
        return np.zeros(0, np.int64), np.zeros((0, 2)), np.zeros(0, bool)
    sizes = np.cumsum([0] + [len(xy) for xy, _ in thinned[:-1]])
    return (np.concatenate([first + offset for (_, first), offset in zip(thinned, sizes)]),
            np.concatenate([xy for xy, _ in thinned]), np.concatenate(against).astype(bool))


def draw_overview(png, p, against=(), thinned=()):
    """P: area_picture()'s tiles (name, west, north, status), findings and nodes; AGAINST, THINNED:
    per tile its polylines' verdicts and its thinned lines."""
    need("report", "matplotlib")
    import matplotlib.patches as patches
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    fig = Figure(figsize=(12, 10), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0.08, 0.06, 0.88, 0.84])
    statuses = [status for _, _, _, status in p["tiles"]]
    for name, west, north, status in p["tiles"]:
        ax.add_patch(patches.Rectangle((west, north - 1000), 1000, 1000, facecolor=STATUS_COLOURS[status],
                                       edgecolor="#606060", linewidth=0.6))
        ax.text(west + 500, north - 500, name, ha="center", va="center", fontsize=7, color="#505050")
    first, xy, against = picture_lines(list(against), list(thinned))
    if len(first):
        owner = np.repeat(np.arange(len(first)), np.diff(np.r_[first, len(xy)]))
        for mask, colour, width in ((~against, "#4a6fa5", 0.4), (against, "#e0102f", 1.0)):
            chosen = mask[owner]
            if chosen.any():
                pts, who = xy[chosen], owner[chosen]
                gap = np.flatnonzero(who[1:] != who[:-1]) + 1
                ax.plot(np.insert(pts[:, 0], gap, np.nan), np.insert(pts[:, 1], gap, np.nan), color=colour, lw=width)
    node_xy = p["node_xy"]
    found = types.SimpleNamespace(xy=p["finding_xy"], kind=p["finding_kind"])
    shown = draw_findings(ax, found)
    counts = {k: c for k, _, _, c in shown}
    at = p["node_mismatch_rows"] > 0
    if at.any():
        ax.scatter(node_xy[at, 0], node_xy[at, 1], s=30, marker="X", color="#e0102f", zorder=6)
    xs = [w for _, w, _, _ in p["tiles"]]
    ys = [n for _, _, n, _ in p["tiles"]]
    ax.set_xlim(min(xs) - 50, max(xs) + 1050)
    ax.set_ylim(min(ys) - 1050, max(ys) + 50)
    ax.set_aspect("equal")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.set_xlabel("easting (m)")
    ax.set_ylabel("northing (m)")
    handles = [patches.Patch(facecolor=c, edgecolor="#606060", label=f"tile {k} ({statuses.count(k)})")
               for k, c in STATUS_COLOURS.items() if k in statuses]
    handles += [Line2D([], [], color="#4a6fa5", lw=0.6, label="in flow direction"),
                Line2D([], [], color="#e0102f", lw=1.0, label=f"digitised against the flow ({int(against.sum())})")]
    handles += [Line2D([], [], color=colour, marker=marker, ls="", label=f"{kind} ({count})")
                for kind, marker, colour, count in shown]
    handles += [Line2D([], [], color="#e0102f", marker="X", ls="", label=f"run's mismatch node ({int(at.sum())})")]
    ax.legend(handles=handles, loc="upper right", fontsize=8, framealpha=0.85)
    fig.suptitle(f"Rillward check: {plural(len(statuses), 'tile')} ({statuses.count('done')} done), "
                 f"{plural(p['features'], 'feature')} in {plural(len(first), 'polyline')}: {p['flips']} to flip, "
                 f"{plural(counts.get('sink', 0), 'sink')}, {plural(counts.get('divergence', 0), 'divergence')}",
                 fontsize=11)
    fig.savefig(png + ".part.png", dpi=100, format="png", pil_kwargs={"compress_level": 3})
    import os

    os.replace(png + ".part.png", png)
