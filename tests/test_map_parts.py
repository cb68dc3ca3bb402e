"""The maps' furniture: counted words, the scale bar's round lengths, and a legend that stays off
the data."""

import pytest

pytest.importorskip("matplotlib")
np = pytest.importorskip("numpy")

from rillward_cli.output import map_parts  # noqa: E402


@pytest.mark.parametrize("count, word, text", [
    (1, "sink", "1 sink"), (0, "sink", "0 sinks"), (2, "divergence", "2 divergences"),
    (1, "mismatch row", "1 mismatch row"), (3, "tile", "3 tiles"), (2, "box", "2 boxes")])
def test_plural(count, word, text):
    assert map_parts.plural(count, word) == text


@pytest.mark.parametrize("span, length", [(1000, 100), (1100, 100), (2100, 200), (5100, 500), (6000, 1000),
                                          (60, 10), (31000, 5000)])
def test_scale_bar_lengths(span, length):
    assert map_parts.nice_length(span) == length


def test_legend_and_furniture_beside_the_frame():
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    fig = Figure(figsize=(16, 10), dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes([0.075, 0.07, 0.5, 0.82])
    ax.set_aspect("equal")
    ax.set_xlim(600000, 601000)
    ax.set_ylim(4999000, 5000000)
    z = np.add.outer(np.arange(50.0), np.arange(50.0))
    z[0, 0] = np.nan
    _, key = map_parts.hillshade(z)
    assert key.get_label() == "hillshade, elevation 1.0 to 98.0 m"
    # The range of the cells on the map, when the grid reaches beyond it.
    assert map_parts.hillshade(z, within=(slice(0, 10), slice(0, 5)))[1].get_label() == "hillshade, elevation 1.0 to 13.0 m"
    handles = [Line2D([], [], label="a line"), map_parts.mark(ax, "sink", np.array([[600500.0, 4999500.0]])), key]
    assert handles[1].get_label() == "sink (1)"
    legend = map_parts.legend_beside(fig, handles, 0.70, 0.37)
    map_parts.scale_bar(ax)
    map_parts.north_arrow(ax)
    fig.canvas.draw()
    frame = ax.get_window_extent()
    assert not legend.get_window_extent().overlaps(frame)
    # The scale bar and the arrow lie right of the frame, inside the figure.
    outside = [t.get_window_extent() for t in ax.texts]
    assert all(b.x0 > frame.x1 and b.x1 < fig.bbox.x1 for b in outside)
    assert sorted(t.get_text() for t in ax.texts if t.get_text()) == ["0", "100 m", "50", "N", "grid"]


# QGIS's marker shapes (name, angle) and matplotlib's marker of the same shape.
SAME_SHAPE = {("star", 0): "*", ("cross_fill", 0): "P", ("triangle", 180): "v", ("triangle", 0): "^",
              ("diamond", 0): "D", ("octagon", 0): "8", ("circle", 0): "o", ("cross2", 0): "x",
              ("pentagon", 0): "p", ("hexagon", 0): "h", ("square", 0): "s", ("cross", 0): "+",
              ("triangle", 90): ">", ("triangle", 270): "<", ("hexagon", 90): "H", ("star", 180): (5, 1, 180),
              ("pentagon", 180): (5, 0, 180), ("asterisk_fill", 0): (6, 1, 0),
              ("half_square", 0): ((-1.0, -1.0), (0.0, -1.0), (0.0, 1.0), (-1.0, 1.0)),
              ("right_half_triangle", 0): ((0.0, -1.0), (1.0, -1.0), (0.0, 1.0)),
              ("left_half_triangle", 0): ((0.0, -1.0), (-1.0, -1.0), (0.0, 1.0)), ("pentagon", 90): (5, 0, 270),
              ("filled_arrowhead", 0): ((-1.0, -1.0), (1.0, 0.0), (-1.0, 1.0), (-0.4, 0.0)),
              ("filled_arrowhead", 180): ((1.0, -1.0), (-1.0, 0.0), (1.0, 1.0), (0.4, 0.0)), ("line", 90): "_",
              ("cross_fill", 45): "X"}


def test_the_maps_draw_each_finding_as_the_qgis_style_does():
    import xml.etree.ElementTree as ET

    from matplotlib.figure import Figure

    from rillward_cli.analysis.findings import FINDING_KINDS
    from rillward_cli.output import layer_styles

    qml = ET.fromstring(layer_styles.style_qml("findings", {"kind"}, {k: (1, 1) for k in FINDING_KINDS}))
    symbols = {s.get("name"): s for s in qml.iter("symbol")}
    ax = Figure().add_subplot()
    for rule in (r for r in qml.iter("rule") if r.get("key") in FINDING_KINDS):
        kind = rule.get("key")
        # The style's own symbol: its last layer (a stroke has a halo beneath it).
        options = {}
        for o in list(symbols[rule.get("symbol")].iter("layer"))[-1].iter("Option"):
            options.setdefault(o.get("name"), o.get("value"))
        shape, angle, rgb = options["name"], int(options["angle"]), tuple(map(int, options["color"].split(",")[:3]))
        handle = map_parts.mark(ax, kind, np.array([[0.0, 0.0]]))
        assert handle.get_marker() == SAME_SHAPE[(shape, angle)], kind
        assert handle.get_color() == "#%02x%02x%02x" % rgb, kind
    markers = [map_parts.MARKS[k][0] for k in FINDING_KINDS]
    assert len(set(markers)) == len(markers)
    # The run's mismatch node, drawn on the same maps: no finding has its shape in a red.
    shape, colour = map_parts.MARKS["mismatch"][:2]
    red = tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))
    for k in FINDING_KINDS:
        rgb = tuple(int(map_parts.MARKS[k][1][i:i + 2], 16) for i in (1, 3, 5))
        assert map_parts.MARKS[k][0] != shape or sum(abs(a - b) for a, b in zip(rgb, red)) > 120, k


def test_the_report_map_counts_features_not_pieces():
    import types

    from rillward_cli.output import report_map

    # 10 features in the run's 11 polylines (one cut in two): 7 in flow direction, 2 to flip, 1 without.
    record = {"folder": "r", "polylines": 11, "vertices": 30, "threshold": 0.1, "mismatch_rows": 2,
              "wall_seconds": 0.5}
    found = types.SimpleNamespace(kind=np.array(["flip", "flip", "outlet", "sink"]))
    assert report_map.title_text(record, (7, 2, 1), found).startswith(
        "Rillward report r: 10 features in 11 polylines: 2 to flip, 1 sink, 0 divergences; ")
    assert report_map.line_labels((7, 2, 1)) == ("features in flow direction (7)", "features against the flow (2)",
                                                 "features without a direction (1)")
    text = report_map.map_lines(record, (7, 2, 1), found)
    assert "features: 10 in 11 polylines, vertices: 30" in text
    assert "features against the flow: 2, in flow direction: 7" in text and "features without a direction: 1" in text


def test_the_maps_draw_and_count_every_kind_shown_by_default():
    import types

    from matplotlib.figure import Figure

    from rillward_cli.output import report_map

    kinds = ["isolated", "improper_end", "known_conflict", "overshoot", "head_near", "rim_climb", "flip", "sink"]
    found = types.SimpleNamespace(kind=np.array(kinds), xy=np.zeros((len(kinds), 2)))
    shown = report_map.draw_findings(Figure().add_subplot(), found)
    # The notes off by default stay off the maps, as in QGIS; flips are the red lines.
    assert [k for k, _, _ in shown] == ["sink", "improper_end", "isolated", "overshoot", "known_conflict"]
    assert [h.get_label() for _, _, h in shown][1:3] == ["improper end (1)", "isolated part (1)"]
    record = {"folder": "r", "polylines": 8, "vertices": 30, "threshold": 0.1, "mismatch_rows": 0,
              "wall_seconds": 0.5}
    text = report_map.map_lines(record, (7, 1, 0), found)
    said = " ".join(text)
    assert all(f"1 {k}," in said or said.count(f"1 {k}") for k in ("improper_end", "isolated", "known_conflict"))
    assert "0 nodata" in said and "head_near" not in said and "rim_climb" not in said
    # The figures' column is 60 characters wide at most: the longest line stays inside the map.
    assert max(len(line) for line in text) <= 60, text
