"""rillward report: a map of a complete run (hillshade, polylines coloured by their endpoint
drop per metre, flat polylines apart, mismatch nodes marked), a histogram of the endpoint
differences, and the polylines and mismatches as GeoJSON features."""

import json
import math
import os
import sys

from . import run_data, run_folder
from .tile_files import EAST, NORTH, SOUTH, WEST
from .errors import CliError, need

WIDTH_PX, HEIGHT_PX, DPI = 1600, 1000, 100
LABELLED_NODES = 40  # beyond this many, mismatch nodes are marked but not labelled


def finite_or_none(value):
    return value if math.isfinite(value) else None


def tile_crs(record):
    """The CRS that prepare recorded beside the DEM, if any."""
    try:
        with open(os.path.join(os.path.dirname(record["dem"]["path"]), "tile.json")) as f:
            return json.load(f).get("crs")
    except (OSError, ValueError):
        return None


def geojson(record, polylines, stats, mismatches):
    threshold = record["threshold"]
    errors = {m.down_id for m in mismatches} | {m.up_id for m in mismatches}
    features = []
    for p, (difference, distance, per_metre) in zip(polylines, stats):
        geometry = ({"type": "LineString", "coordinates": [list(q) for q in p.points]} if len(p.points) > 1
                    else {"type": "Point", "coordinates": list(p.points[0])})
        features.append({"type": "Feature", "geometry": geometry, "properties": {
            "kind": "polyline", "id": p.id, "network": p.network, "difference": finite_or_none(difference),
            "length": finite_or_none(distance), "drop_per_metre": finite_or_none(per_metre),
            "along_line_length": finite_or_none(p.along), "flat": run_data.is_flat(difference, threshold),
            "mismatch": p.id in errors}})
    for m in mismatches:
        features.append({"type": "Feature", "geometry": {"type": "Point", "coordinates": [m.x, m.y]}, "properties": {
            "kind": "mismatch", "number": m.number, "downstream_id": m.down_id, "upstream_id": m.up_id,
            "z_downstream": finite_or_none(m.z_down), "z_upstream": finite_or_none(m.z_up)}})
    collection = {"type": "FeatureCollection", "features": features}
    crs = tile_crs(record)
    if crs:
        name = crs
        try:  # GIS tools read the EPSG form of the name best
            epsg = need("gis", "rasterio").crs.CRS.from_user_input(crs).to_epsg()
            if epsg:
                name = f"urn:ogc:def:crs:EPSG::{epsg}"
        except CliError:
            pass
        collection["crs"] = {"type": "name", "properties": {"name": name}}
    return collection


def mismatch_labels(mismatches):
    """One label per node: the pairs of polyline ids found there."""
    nodes = {}
    for m in mismatches:
        nodes.setdefault((m.x, m.y), []).append(f"{m.down_id}/{m.up_id}")
    return nodes


def draw(record, polylines, stats, mismatches, png):
    np, plt = need("report", "numpy", "matplotlib.pyplot")
    from matplotlib.collections import LineCollection
    from matplotlib.colors import LightSource
    from matplotlib.lines import Line2D
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar

    threshold = record["threshold"]
    z = run_data.read_elevations(record["dem"]["path"])
    filled = np.where(np.isnan(z), np.nanmean(z) if np.isfinite(z).any() else 0.0, z)
    shade = LightSource(azdeg=315, altdeg=45).hillshade(filled, vert_exag=3, dx=1, dy=1)
    shade = np.ma.masked_where(np.isnan(z), shade)

    fig = plt.figure(figsize=(WIDTH_PX / DPI, HEIGHT_PX / DPI), dpi=DPI)
    ax = fig.add_axes([0.05, 0.07, 0.56, 0.82])
    ax.imshow(shade, cmap="gray", extent=(WEST, EAST, SOUTH, NORTH), origin="upper", vmin=0, vmax=1)
    ax.set_xlim(WEST, EAST)
    ax.set_ylim(SOUTH, NORTH)
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.set_xlabel("easting (m)")
    ax.set_ylabel("northing (m)")

    flat = [run_data.is_flat(s[0], threshold) for s in stats]
    drops = np.array([s[2] for s in stats], dtype=float)
    paths = [p.points for p in polylines]
    sloped = [k for k in range(len(paths)) if not flat[k] and len(paths[k]) > 1]
    finite = drops[sloped][np.isfinite(drops[sloped])] if sloped else np.array([])
    top = float(np.percentile(finite, 98)) if finite.size else 1.0
    lines = LineCollection([paths[k] for k in sloped], cmap="viridis", linewidths=1.6)
    lines.set_array(np.nan_to_num(drops[sloped], nan=0.0) if sloped else np.array([]))
    lines.set_clim(0.0, top if top > 0 else 1.0)
    ax.add_collection(lines)
    bar = fig.colorbar(lines, ax=ax, fraction=0.04, pad=0.02)
    bar.set_label("endpoint drop per metre (m/m)")
    ax.add_collection(LineCollection([paths[k] for k in range(len(paths)) if flat[k] and len(paths[k]) > 1],
                                     colors="#ff8c00", linewidths=1.2, linestyles="--"))

    nodes = mismatch_labels(mismatches)
    if nodes:
        xs, ys = zip(*nodes)
        ax.scatter(xs, ys, s=70, marker="X", color="#e0102f", edgecolor="white", linewidth=0.8, zorder=5)
        for (x, y), pairs in list(nodes.items())[:LABELLED_NODES]:
            text = ", ".join(pairs[:4]) + (" ..." if len(pairs) > 4 else "")
            ax.annotate(text, (x, y), xytext=(5, 5), textcoords="offset points", fontsize=7, color="#e0102f",
                        bbox={"boxstyle": "round,pad=0.15", "fc": "white", "alpha": 0.75, "lw": 0})
    ax.add_artist(AnchoredSizeBar(ax.transData, 100, "100 m", "lower left", pad=0.5, color="black",
                                  frameon=True, size_vertical=3))
    unlabelled = f" (first {LABELLED_NODES} labelled)" if len(nodes) > LABELLED_NODES else ""
    ax.legend(handles=[Line2D([], [], color=plt.get_cmap("viridis")(0.7), lw=1.6, label="polyline (colour: drop per metre)"),
                       Line2D([], [], color="#ff8c00", lw=1.2, ls="--", label="flat polyline (within 5% of threshold)"),
                       Line2D([], [], color="#e0102f", marker="X", ls="", label=f"mismatch node: downstream/upstream ids{unlabelled}")],
              loc="upper right", fontsize=8, framealpha=0.85)

    errors = record["error_polylines"]
    fig.suptitle(f"Rillward run {record['folder']}: {record['polylines']} polylines, {record['vertices']} vertices, "
                 f"threshold {threshold:.3f} m, {len(mismatches)} mismatch rows at {len(nodes)} nodes, "
                 f"{errors} polylines with errors, {sum(flat)} flat", fontsize=11)

    hist = fig.add_axes([0.70, 0.50, 0.27, 0.36])
    differences = np.array([s[0] for s in stats], dtype=float)
    differences = differences[np.isfinite(differences)]
    if differences.size:
        hist.hist(differences, bins=60, color="#4a7bb7")
    for value, colour, label in ((record["mean"], "#222222", "mean"), (threshold, "#e0102f", "threshold")):
        if math.isfinite(value):
            hist.axvline(value, color=colour, lw=1.5, label=f"{label} {value:.3f} m")
    hist.set_title("endpoint elevation differences", fontsize=10)
    hist.set_xlabel("|difference| (m)")
    hist.set_ylabel("polylines")
    hist.legend(fontsize=8)

    fig.text(0.70, 0.12, "\n".join([
        f"polylines: {record['polylines']}",
        f"vertices: {record['vertices']}",
        f"mean difference: {record['mean']:.6f} m",
        f"min / max: {record['min']:.6f} / {record['max']:.6f} m",
        f"threshold (standard deviation): {threshold:.6f} m",
        f"flat polylines: {sum(flat)}",
        f"mismatch rows: {len(mismatches)} at {len(nodes)} nodes",
        f"polylines with monotonicity errors: {errors}",
        f"run time: {record['wall_seconds']:.3f} s",
    ]), fontsize=9, va="bottom", family="monospace")
    fig.savefig(png, dpi=DPI)
    plt.close(fig)


def report(folder, png=None, geojson_path=None):
    record = run_folder.load_run(folder)
    need("report", "numpy", "matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    png = png or os.path.join(folder, "report.png")
    geojson_path = geojson_path or os.path.join(folder, "report.geojson")
    polylines, stats, mismatches = run_data.load(record)
    try:
        draw(record, polylines, stats, mismatches, png)
        with open(geojson_path + ".part", "w") as f:
            json.dump(geojson(record, polylines, stats, mismatches), f, allow_nan=False)
        os.replace(geojson_path + ".part", geojson_path)
    except OSError as e:
        raise CliError(f"cannot write the report: {e}") from None
    print(f"rillward report: wrote {png} and {geojson_path}", file=sys.stderr)
    return 0
