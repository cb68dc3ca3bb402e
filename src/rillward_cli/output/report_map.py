"""The report's map: hillshade, every polyline in flow direction with an arrow, against-flow lines
set apart, flat lines dashed, sinks, divergences and mismatch nodes marked; a histogram of the
endpoint differences and the run's figures beside it."""

import gc
import io
import json
import types

import numpy as np

from .. import fs_paths
from ..analysis.findings import FINDING_KINDS
from ..errors import need
from . import map_parts
from .finding_looks import OFF, findings_counted
from .map_parts import plural

WIDTH_PX, HEIGHT_PX, DPI = 1600, 1000, 100
ARROWS = 4000  # at most this many arrows, spread over the lines, so the map stays legible
ALONG, AGAINST, FLAT, UNDECIDED = "#1f5fbf", "#e0102f", "#ff8c00", "#808080"
# Findings by kind, as (kind, marker, colour, size), the symbols of map_parts; flips show as red lines already.
# The ten the map's figures always count, then every other kind shown by default, counted when there is one.
COUNTED = ("conflict", "sink", "divergence", "climb", "embankment", "dangle", "crossing", "outlet", "dropped", "nodata")
FINDING_MARKS = [(k, *map_parts.MARKS[k][:3]) for k in COUNTED + tuple(
    k for k in FINDING_KINDS if k not in COUNTED and k != "flip" and k not in OFF)]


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


def draw_findings(ax, found, scale=1.0):
    """The findings by kind, each kind its own symbol; returns (kind, count, legend handle) of
    those drawn."""
    shown = []
    for kind, _, _, _ in FINDING_MARKS:
        at = found.kind == kind
        if at.any():
            shown.append((kind, int(at.sum()), map_parts.mark(ax, kind, found.xy[at], scale=scale)))
    return shown


def sketch(record, net, stats, warning=None):
    """The map's parts that need no verdict: the hillshade, the frame with its scale bar and north
    arrow, the histogram of the endpoint differences; drawn once, so that the fonts, the ticks
    and their labels are ready when the verdict comes."""
    need("report", "matplotlib")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    west, north = net.west, net.north
    shade, shade_key = map_parts.hillshade(net.grid)

    fig = Figure(figsize=(WIDTH_PX / DPI, HEIGHT_PX / DPI), dpi=DPI)
    FigureCanvasAgg(fig)
    # The map square on the left, its scale bar and north arrow beside it; the histogram, the
    # legends and the figures in the column on the right.
    ax = fig.add_axes([0.075, 0.07, 0.5, 0.82])
    ax.set_aspect("equal")
    ax.imshow(shade, cmap="gray", extent=(west, west + 1000, north - 1000, north), origin="upper", vmin=0, vmax=1)
    ax.set_xlim(west, west + 1000)
    ax.set_ylim(north - 1000, north)
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.set_xlabel("easting (m)")
    ax.set_ylabel("northing (m)")
    map_parts.scale_bar(ax)
    map_parts.north_arrow(ax)

    hist = fig.add_axes([0.71, 0.60, 0.27, 0.27])
    differences = stats[:, 0][np.isfinite(stats[:, 0])]
    if differences.size:
        hist.hist(differences, bins=60, color="#4a7bb7")
    map_parts.threshold_marks(hist, record["threshold"], record["mean"])
    hist.set_title("endpoint elevation differences", fontsize=10)
    hist.set_xlabel("|difference| between the ends (m)")
    hist.set_ylabel("polylines")
    if hist.get_legend_handles_labels()[0]:
        hist.legend(loc="upper left", bbox_to_anchor=(-0.02, -0.2), fontsize=8, frameon=False)
    # The title's and the figures' fonts too, in their sizes and colour.
    fig.text(0, 0, warning or "0", fontsize=11, color="#b00000" if warning else "black")
    fig.text(0, 0, "0", fontsize=8.5, family="monospace")
    fig.canvas.draw()
    for text in fig.texts[:]:
        text.remove()
    return types.SimpleNamespace(fig=fig, ax=ax, shade_key=shade_key)


def finish(sketched, png, record, net, dirs, found, mismatch_nodes, order, owner, warning=None, features=None):
    """The SKETCHED map completed with the verdict, written to PNG. FEATURES: the features in flow
    direction, against it and without a direction, as the features layer has them (the lines
    drawn are the run's pieces of them)."""
    from matplotlib.lines import Line2D

    fig, ax = sketched.fig, sketched.ax
    undecided = ~dirs.decided
    for mask, colour, style, width in ((dirs.along, ALONG, "-", 1.2), (dirs.against, AGAINST, "-", 1.8),
                                       (undecided, UNDECIDED, ":", 1.0)):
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
    shown = draw_findings(ax, found)
    mismatch_key = map_parts.mark(ax, "mismatch", mismatch_nodes, zorder=6)
    mismatch_key.set_label(f"run's {mismatch_key.get_label()}")
    features = features or counted(dirs)
    along_key, against_key, none_key = line_labels(features)
    handles = [
        Line2D([], [], color=ALONG, lw=1.2, label=along_key),
        Line2D([], [], color=AGAINST, lw=1.8, label=against_key),
        Line2D([], [], color=UNDECIDED, lw=1.0, ls=":", label=none_key),
        *[handle for _, _, handle in shown], mismatch_key, sketched.shade_key]
    map_parts.legend_beside(fig, handles, 0.70, 0.37, title="map: lines drawn in flow direction")
    title = title_text(record, features, found, warning)
    fig.suptitle(title, fontsize=11, color="#b00000" if warning else "black")
    fig.text(0.70, 0.04, "\n".join(map_lines(record, features, found, warning)), fontsize=8.5, va="bottom",
             family="monospace")
    write_png(fig, png)


def write_png(fig, png):
    """The figure as an RGB PNG (the map is opaque: an alpha channel would only weigh), zlib's
    fastest level: the map's noisy hillshade compresses hardly better at higher ones."""
    from matplotlib import __version__
    from PIL import Image, PngImagePlugin

    fig.canvas.draw()
    rgb = np.asarray(fig.canvas.buffer_rgba())[:, :, :3]
    info = PngImagePlugin.PngInfo()
    info.add_text("Software", f"Matplotlib version{__version__}, https://matplotlib.org/")
    Image.fromarray(np.ascontiguousarray(rgb)).save(png, format="png", compress_level=1, dpi=(DPI, DPI), pnginfo=info)


def counted(dirs):
    """(in flow direction, against it, without a direction) of lines that are their own features."""
    return int(dirs.along.sum()), int(dirs.against.sum()), int((~dirs.decided).sum())


def line_labels(features):
    """The legend's lines, counted in features as the features layer and the findings count them."""
    along, against, none = features
    return (f"features in flow direction ({along})", f"features against the flow ({against})",
            f"features without a direction ({none})")


def title_text(record, features, found, warning=None):
    """The map's title: the features (in the run's polylines), how many to flip, the sinks and
    divergences among the findings, the run's own figures."""
    counts = {kind: int((found.kind == kind).sum()) for kind in ("flip", "sink", "divergence")}
    title = (f"Rillward report {record['folder']}: {plural(sum(features), 'feature')} in "
             f"{plural(record['polylines'], 'polyline')}: {counts['flip']} to flip, {plural(counts['sink'], 'sink')}, "
             f"{plural(counts['divergence'], 'divergence')}; the run's threshold {record['threshold']:.3f} m, "
             f"{plural(record['mismatch_rows'], 'mismatch row')}")
    return f"{warning}\n{title}" if warning else title


def map_lines(record, features, found, warning=None):
    lines = [warning] if warning else []
    kinds = [k for k, _, _, _ in FINDING_MARKS]
    counts = {k: int((found.kind == k).sum()) for k in ["flip"] + kinds}
    # Four to a line, so that the longest stays inside the figure.
    rest = [f"{counts[k]} {k}" for k in kinds[4:len(COUNTED)]] + [f"{counts[k]} {k}" for k in kinds[len(COUNTED):]
                                                                 if counts[k]]
    along, against, none = features
    lines += [
        f"features: {sum(features)} in {record['polylines']} polylines, vertices: {record['vertices']}",
        f"features against the flow: {against}, in flow direction: {along}",
        f"features without a direction: {none}",
        "findings: " + ", ".join(f"{counts[k]} {k}" for k in ["flip"] + kinds[:4]),
        *["          " + ", ".join(rest[i:i + 4]) for i in range(0, len(rest), 4)],
        f"the run: threshold {record['threshold']:.6f} m, {record['mismatch_rows']} mismatch rows",
        f"run time: {record['wall_seconds']:.3f} s",
    ]
    return lines


def summary_lines(record, run_dirs, flow_dirs, feature_verdict, found, warning=None):
    """The closing summary on the console: what was checked, what to flip, the findings, and how
    they relate to the run's own lines."""
    from ..analysis.findings import FINDING_KINDS

    against, pieces, mixed, _, in_conflict = feature_verdict
    counts = {k: int((found["kind"] == k).sum()) for k in FINDING_KINDS}
    lines = [warning] if warning else []
    conflicted = int((in_conflict & (against == 0)).sum())
    doubt = int((in_conflict & (against == 1)).sum())
    lines += [
        f"checked {plural(record['polylines'], 'polyline')} ({plural(int((pieces > 0).sum()), 'feature')}) against "
        f"the DEM: {plural(counts['flip'], 'feature')} to flip ({doubt} of them to check first), {conflicted} in "
        f"conflict with its profile, "
        f"{int(((against == 0) & ~in_conflict).sum())} in flow direction, "
        f"{int(((against < 0) & (pieces > 0)).sum())} without a verdict",
        findings_counted(counts, FINDING_KINDS),
        f"the run's own rule (two end cells, threshold {record['threshold']:.3f} m): "
        f"{int(run_dirs.against.sum())} against the flow, {int(run_dirs.flat.sum())} flat; its "
        f"{plural(record['mismatch_rows'], 'mismatch row')} compare elevations at nodes only, so its "
        f"\"treated polylines with monotonicity errors\" are those rows' lines, not the lines to flip",
    ]
    return lines


def drawer(record, net, stats, png, warning=None):
    """(ready, work) of the map's own process, forked once the run is read (it has the run's
    lines, grid and figures already): ready() imports and sketches what needs no verdict while
    this process decides it; work(data) completes the map from verdict_bytes() into PNG."""
    record = {k: record[k] for k in ("polylines", "vertices", "threshold", "mean", "mismatch_rows", "wall_seconds")} | {
        "folder": fs_paths.shown(record["folder"])}  # a title takes text, not a name's bytes
    ahead = {}

    def ready():
        # What this process inherited is no garbage of the map's: the collector leaves it alone
        # (and its pages shared with the parent's).
        gc.freeze()
        preload()
        ahead["sketched"] = sketch(record, net, stats, warning)

    def work(data):
        from ..analysis.run_rule import Directions

        with np.load(io.BytesIO(data), allow_pickle=False) as a:
            meta = json.loads(a["meta"].tobytes())
            dirs = Directions(a["against"], a["along"], a["flat"])
            found = types.SimpleNamespace(xy=a["finding_xy"], kind=a["finding_kind"])
            finish(ahead["sketched"], png, record, net, dirs, found, a["mismatch_nodes"], a["order"], a["owner"],
                   warning, meta["features"])
    return ready, work


def verdict_bytes(dirs, found, mismatch_nodes, order, owner, features=None):
    """What the map needs of the verdict, as one .npz in memory (arrays only, no pickles);
    FEATURES as finish() takes them."""
    meta = {"features": list(features) if features is not None else None}
    buffer = io.BytesIO()
    np.savez(buffer, meta=np.frombuffer(json.dumps(meta).encode(), np.uint8), against=dirs.against, along=dirs.along,
             flat=dirs.flat, finding_xy=np.column_stack([found["x"], found["y"]]),
             finding_kind=found["kind"].astype(str), mismatch_nodes=mismatch_nodes, order=order, owner=owner)
    return buffer.getvalue()
