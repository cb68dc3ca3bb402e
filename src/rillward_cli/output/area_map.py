"""DIR/overview.png of an area check: a hillshade of the tiles' DEMs at a coarse resolution, the
tiles outlined by status and named, the lines in flow direction as a mosaic of the tiles' own
thumbnails with arrows (against-flow features in red), the findings by kind and the run's
mismatch nodes, a legend, scale bar and north arrow beside the frame."""

import os
import types

import numpy as np

from ..errors import need
from . import area_hillshade, map_parts
from .map_parts import plural
from .report_map import draw_findings

STATUS_COLOURS = {"done": "#4da03c", "stopped": "#f08c00", "refused": "#d62728", "no data": "#6e6e6e",
                  "failed": "#943c94"}
ALONG, AGAINST, UNDECIDED = "#1f5fbf", "#e0102f", "#808080"
ARROWS = 1500      # at most this many arrows, spread over the decided lines


def flow_arrows(ax, rows, colours, scale):
    """ROWS of tile_thumbnail.arrow_rows (x, y, dx, dy, against): arrows pointing downstream."""
    if not len(rows):
        return
    against = rows[:, 4] > 0
    ax.quiver(rows[:, 0], rows[:, 1], rows[:, 2], rows[:, 3], color=np.where(against, colours[1], colours[0]),
              pivot="mid", angles="xy", scale=scale, width=0.0022, headwidth=4, headlength=5, zorder=4)


def mosaic(thumbnails, size, west, north, columns, rows):
    """The tiles' thumbnails (west, north, path) pasted into one RGBA image of the area, north up;
    a thumbnail that cannot be read stays clear."""
    import matplotlib.image

    image = np.zeros((rows * size, columns * size, 4), np.float32)
    for tw, tn, path in thumbnails:
        try:
            thumb = matplotlib.image.imread(path)
        except (OSError, ValueError, SyntaxError):
            continue
        if thumb.shape[:2] != (size, size):
            continue
        r, c = int(round((north - tn) / 1000.0)) * size, int(round((tw - west) / 1000.0)) * size
        image[r:r + size, c:c + size] = thumb[:, :, :4] if thumb.shape[2] == 4 else np.dstack(
            [thumb, np.ones((size, size), np.float32)])
    return image


def tile_labels(ax, tiles, tile_px):
    """Each tile's name in its upper left corner, sized to the tile on the figure; none when the
    tiles are too small to hold a readable name."""
    import matplotlib.patheffects as effects

    size = min(14.0, tile_px / 10)
    if size < 6:
        return
    halo = [effects.withStroke(linewidth=3, foreground="white")]
    # The frame holds the lines, not whole tiles: a name goes in its tile's upper left corner within it.
    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    for name, west, north, _ in tiles:
        x, y = max(west, x0) + 25, min(north, y1) - 25
        if x < min(west + 1000, x1) and y > max(north - 1000, y0):
            ax.text(x, y, name, ha="left", va="top", fontsize=size, color="#202020", fontweight="bold",
                    path_effects=halo, zorder=7, clip_on=True)


def data_frame(p, margin=0.04):
    """The map's frame: the lines' extent with a margin (at least 50 m), square enough to read;
    the tiles' where there are no lines."""
    if p.get("extent") is not None:
        west, south, east, north = p["extent"]
    else:
        xs = [w for _, w, _, _ in p["tiles"]]
        ys = [n for _, _, n, _ in p["tiles"]]
        west, east, south, north = min(xs), max(xs) + 1000, min(ys) - 1000, max(ys)
    pad = max(50.0, margin * max(east - west, north - south))
    return float(west - pad), float(east + pad), float(south - pad), float(north + pad)


def draw_overview(png, p, dems=(), shading=None, image=None):
    """P: area_picture()'s tiles (name, west, north, status), the tiles' thumbnails (west, north,
    path) of THUMBNAIL_SIZE pixels, arrows, polylines counted (along, against, undecided), findings
    and nodes; DEMS: the check's rasters, for the hillshade; SHADING: its grid as its own task
    kept it (see area_hillshade.keep), read here only when it is not there; IMAGE: the thumbnails'
    mosaic over the tiles, when made already."""
    need("report", "matplotlib")
    import matplotlib.patches as patches
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    fig = Figure(figsize=(12, 10), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0.08, 0.06, 0.64, 0.84])
    ax.set_aspect("equal")
    west, east, south, north = data_frame(p)
    ax.set_xlim(west, east)
    ax.set_ylim(south, north)
    handles = []
    span = max(east - west, north - south)
    z, zw, zn, cell = area_hillshade.ground(shading, dems, (west, east, south, north))
    if z is not None:
        # The elevations said are those within the frame: the grid spans the tiles' squares.
        rows = slice(max(0, int((zn - north) // cell)), max(0, int(-((south - zn) // cell))))
        columns = slice(max(0, int((west - zw) // cell)), max(0, int(-((zw - east) // cell))))
        shade, key = map_parts.hillshade(z, cell, within=(rows, columns))
        ax.imshow(shade, cmap="gray", extent=(zw, zw + cell * z.shape[1], zn - cell * z.shape[0], zn),
                  origin="upper", vmin=0, vmax=1, alpha=0.8, zorder=0)
        handles.append(key)
    statuses = [status for _, _, _, status in p["tiles"]]
    for name, tw, tn, status in p["tiles"]:
        colour = STATUS_COLOURS[status]
        ax.add_patch(patches.Rectangle((tw, tn - 1000), 1000, 1000, facecolor=colour if status != "done" else "none",
                                       alpha=0.25 if status != "done" else 1.0, edgecolor="none", zorder=1))
        ax.add_patch(patches.Rectangle((tw, tn - 1000), 1000, 1000, facecolor="none", edgecolor=colour, linewidth=1.6,
                                       zorder=6))
    # The lines: each tile's thumbnail, drawn by its own task, in a mosaic over the tiles.
    if p["thumbnails"]:
        tw = min(w for _, w, _, _ in p["tiles"])
        te = max(w for _, w, _, _ in p["tiles"]) + 1000.0
        tn = max(n for _, _, n, _ in p["tiles"])
        ts = min(n for _, _, n, _ in p["tiles"]) - 1000.0
        columns, rows = int(round((te - tw) / 1000.0)), int(round((tn - ts) / 1000.0))
        if image is None:
            image = mosaic(p["thumbnails"], p["thumbnail_size"], tw, tn, columns, rows)
        ax.imshow(image, extent=(tw, te, ts, tn), origin="upper", interpolation="nearest", zorder=3)
    flow_arrows(ax, p["arrows"], (ALONG, AGAINST), scale=90)
    n_along, n_against, n_undecided = p["counts"]
    found = types.SimpleNamespace(xy=p["finding_xy"], kind=p["finding_kind"])
    shown = draw_findings(ax, found, scale=0.7)
    counts = {k: c for k, c, _ in shown}
    mismatch_key = map_parts.mark(ax, "mismatch", p["node_xy"][p["node_mismatch_rows"] > 0], scale=0.7, zorder=6)
    mismatch_key.set_label(f"run's {mismatch_key.get_label()}")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.set_xlabel("easting (m)")
    ax.set_ylabel("northing (m)")
    tile_px = 1000 / span * 0.64 * 1200
    tile_labels(ax, p["tiles"], tile_px)
    map_parts.scale_bar(ax, x=1.04, y=0.0)
    map_parts.north_arrow(ax, x=1.07, y=0.09)
    handles = [patches.Patch(facecolor="none", edgecolor=c, linewidth=1.6, label=f"tile {k} ({statuses.count(k)})")
               for k, c in STATUS_COLOURS.items() if k in statuses] + handles
    # Features, as the features layer and the findings count them, not the tiles' pieces.
    n_along, n_against, n_none = p.get("feature_counts", (n_along, n_against, n_undecided))
    handles += [Line2D([], [], color=ALONG, lw=0.8, label=f"features in flow direction ({n_along})"),
                Line2D([], [], color=AGAINST, lw=1.2, label=f"features against the flow ({n_against})"),
                Line2D([], [], color=UNDECIDED, lw=0.8, ls=":", label=f"features without a direction ({n_none})"),
                *[handle for _, _, handle in shown], mismatch_key]
    map_parts.legend_beside(fig, handles, 0.75, 0.90, title="arrows point downstream", fontsize=9)
    fig.suptitle(f"Rillward check: {plural(len(statuses), 'tile')} ({statuses.count('done')} done), "
                 f"{plural(p['features'], 'feature')} in {plural(sum(p['counts']), 'polyline')}: {p['flips']} to flip, "
                 f"{plural(counts.get('sink', 0), 'sink')}, {plural(counts.get('divergence', 0), 'divergence')}",
                 fontsize=12)
    fig.savefig(png + ".part.png", dpi=100, format="png", pil_kwargs={"compress_level": 3})
    os.replace(png + ".part.png", png)
