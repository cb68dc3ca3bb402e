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
