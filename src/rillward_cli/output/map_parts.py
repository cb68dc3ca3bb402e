"""The furniture of the maps, shared by the tile's map and the area's overview: the legend beside
the data, a scale bar and a north arrow beside the frame, the hillshade's elevation range as a
legend entry, the histogram's threshold and tolerance, counted words, and the symbols of the
findings and the run's mismatch nodes (the shapes and colours of the GeoPackages' QGIS styles)."""

import math

import numpy as np

from .finding_looks import LOOKS, hex_colour

# Kind: (matplotlib marker, colour, size in points², legend label): the findings as the QGIS
# styles draw them, and the run's mismatch nodes (as the mismatches layer's red cross).
MARKS = {**{k: (v.marker, hex_colour(v.rgb), v.map_size, v.map_label) for k, v in LOOKS.items()},
         "mismatch": ("X", "#e0102f", 70, "mismatch node")}


def plural(n, word):
    """'1 sink', '2 sinks', '0 divergences', '3 crossings', '2 boxes'."""
    return f"{n} {word}" + ("" if n == 1 else "es" if word.endswith(("s", "x")) else "s")


def mark(ax, kind, xy, scale=1.0, zorder=5):
    """Points of one kind with its symbol; returns the legend handle with the count. Thousands of
    points get smaller symbols without edges, so that they do not bury the lines."""
    from matplotlib.lines import Line2D

    marker, colour, size, label = MARKS[kind]
    if len(xy):
        crowd = max(0.15, min(1.0, math.sqrt(300 / len(xy))))
        # A cross or plus is its stroke alone: it keeps its width when crowded.
        stroke = isinstance(marker, str) and marker in "x+_"
        edge = {"linewidth": 1.2} if stroke else {
            "edgecolor": "black" if marker != "X" else colour, "linewidth": 0.5 if crowd == 1.0 else 0}
        ax.scatter(xy[:, 0], xy[:, 1], s=size * scale * crowd, marker=marker, color=colour, zorder=zorder, **edge)
    crossed = isinstance(marker, str) and marker in "xX+_"
    return Line2D([], [], color=colour, marker=marker, ls="", markeredgecolor=colour if crossed else "black",
                  markeredgewidth=0.5, markersize=math.sqrt(size) * 0.9, label=f"{label} ({len(xy)})")


def hillshade(z, cell=1.0, within=None):
    """Hillshade of grid Z (NaN where no data, masked) and the legend handle that gives its
    elevation range (of the cells WITHIN, a pair of slices, when given: those on the map)."""
    from matplotlib.colors import LightSource
    from matplotlib.patches import Patch

    finite = np.isfinite(z)
    filled = np.where(finite, z, np.nanmean(z) if finite.any() else 0.0)
    shade = LightSource(azdeg=315, altdeg=45).hillshade(filled, vert_exag=3, dx=cell, dy=cell)
    shade = np.ma.masked_where(~finite, shade)
    shown = z if within is None else z[within]
    if np.isfinite(shown).any():
        label = f"hillshade, elevation {np.nanmin(shown):.1f} to {np.nanmax(shown):.1f} m"
    else:
        label = "no elevation data"
    return shade, Patch(facecolor="#b0b0b0", edgecolor="#606060", label=label)


def legend_beside(fig, handles, left, top, title=None, fontsize=8):
    """The legend in the figure's margin at (LEFT, TOP) in figure coordinates, off the data."""
    return fig.legend(handles=handles, loc="upper left", bbox_to_anchor=(left, top), bbox_transform=fig.transFigure,
                      fontsize=fontsize, title=title, title_fontsize=fontsize + 1, frameon=False,
                      alignment="left")


def nice_length(span):
    """A round length (1, 2 or 5 times a power of ten) of about a sixth of SPAN."""
    target = span / 6
    power = 10 ** math.floor(math.log10(target))
    return max(m * power for m in (1, 2, 5) if m * power <= target)


def scale_bar(ax, x=1.04, y=0.0):
    """A scale bar of a round length beside the frame's lower right corner (axes coordinates);
    for a map of equal aspect in metres."""
    import matplotlib.patches as patches

    x0, x1 = ax.get_xlim()
    length = nice_length(x1 - x0)
    width = length / (x1 - x0)
    for k in range(2):
        ax.add_patch(patches.Rectangle((x + k * width / 2, y), width / 2, 0.012, transform=ax.transAxes,
                                       facecolor="black" if k == 0 else "white", edgecolor="black", lw=0.8,
                                       clip_on=False))
    unit, shown = ("km", length / 1000) if length >= 1000 else ("m", length)
    for frac, text in ((0, "0"), (0.5, f"{shown / 2:g}"), (1, f"{shown:g} {unit}")):
        ax.text(x + frac * width, y + 0.022, text, transform=ax.transAxes, ha="center",
                va="bottom", fontsize=8)


def north_arrow(ax, x=1.06, y=0.90):
    """An arrow to grid north with its N, beside the frame's upper right corner."""
    ax.annotate("", xy=(x, y + 0.08), xytext=(x, y), xycoords="axes fraction",
                arrowprops={"facecolor": "black", "edgecolor": "black", "width": 3, "headwidth": 10, "headlength": 10},
                annotation_clip=False)
    ax.text(x, y + 0.09, "N", transform=ax.transAxes, ha="center", va="bottom", fontsize=11, fontweight="bold")
    ax.text(x, y - 0.01, "grid", transform=ax.transAxes, ha="center", va="top", fontsize=7, color="#404040")


def threshold_marks(hist, threshold, mean):
    """The run's threshold on the histogram of |differences|, said for what it is, its flat band
    (within 5 % of it), and the mean; counts on the vertical axis in whole numbers."""
    from matplotlib.ticker import MaxNLocator

    if math.isfinite(threshold):
        tolerance = 0.05 * threshold
        hist.axvspan(0, tolerance, color="#ff8c00", alpha=0.35, lw=0,
                     label=f"flat: within 5 % of the threshold (<= {tolerance:.3f} m)")
        hist.axvline(threshold, color="#e0102f", lw=1.5,
                     label=f"the run's threshold, {threshold:.3f} m:\none standard deviation of the differences")
    if math.isfinite(mean):
        hist.axvline(mean, color="#222222", lw=1.2, ls="--", label=f"mean difference, {mean:.3f} m")
    hist.yaxis.set_major_locator(MaxNLocator(integer=True))
    hist.set_xlim(left=0)
