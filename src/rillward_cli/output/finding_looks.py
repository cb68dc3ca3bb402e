"""How each kind of finding looks, one table for the QGIS styles (layer_styles) and the PNG maps
(map_parts), so that a reviewer who learnt a symbol on one finds it on the other: its shape
(QGIS's name and angle, and matplotlib's marker of that shape), its colour (none of a node
kind's in the nodes' style), its size on the maps and its legend texts (the style's, the map's,
which is shorter); and the kinds off by default (OFF)."""

import collections

from ..analysis.line_checks import REACH

Look = collections.namedtuple("Look", "shape angle marker rgb map_size style_label map_label")

LOOKS = {
    "flip": Look("star", 0, "*", (215, 25, 28), 90, "flip: digitised against the flow", "flip"),
    "conflict": Look("cross_fill", 0, "P", (231, 41, 138), 60, "conflict: profile against the network", "conflict"),
    # Pointing down for a sink, up for a climb.
    "sink": Look("triangle", 180, "v", (140, 81, 10), 60, "sink: a closed depression", "sink"),
    "divergence": Look("diamond", 0, "D", (118, 42, 131), 46, "divergence: lines leave a node", "divergence"),
    "climb": Look("triangle", 0, "^", (255, 237, 47), 55, "climb along the line", "climb"),
    "embankment": Look("octagon", 0, "8", (166, 54, 3), 80, "embankment: climbs along one band", "embankment"),
    "dangle": Look("circle", 0, "o", (1, 102, 94), 40, "dangle: an end not joined", "dangle"),
    # A mouth beside a line's start: rim_climb's half triangle mirrored.
    "improper_end": Look("left_half_triangle", 0, ((0.0, -1.0), (-1.0, -1.0), (0.0, 1.0)), (64, 0, 75), 50,
                         f"improper end: a mouth within {REACH:g} m of a line's start", "improper end"),
    "crossing": Look("cross2", 0, "x", (0, 0, 0), 45, "crossing without a node", "crossing"),
    "outlet": Look("pentagon", 0, "p", (77, 77, 77), 40, "outlet: which end leaves?", "outlet"),
    # A part with no way out: the outlet's pentagon turned (QGIS turns clockwise, matplotlib the other way).
    "isolated": Look("pentagon", 90, (5, 0, 270), (140, 150, 198), 55, "isolated: a part with no way out",
                     "isolated part"),
    "dropped": Look("hexagon", 0, "h", (188, 189, 34), 45, "dropped at a tile edge", "dropped"),
    "nodata": Look("square", 0, "s", (255, 255, 255), 50, "end without elevation", "end without elevation"),
    "head_near": Look("cross", 0, "+", (106, 61, 154), 45, "note: channel head near a line", "channel head near a line"),
    # Half a climb's triangle, in the colour of bare ground: a climb that is how the water leaves.
    "rim_climb": Look("right_half_triangle", 0, ((0.0, -1.0), (1.0, -1.0), (0.0, 1.0)), (223, 194, 125), 40,
                      "note: climb out of a closed depression over its rim", "climb out of a depression"),
    "join": Look("triangle", 90, ">", (0, 174, 239), 45, "join: ends apart in one cell", "ends joined in a cell"),
    "overshoot": Look("triangle", 270, "<", (230, 97, 1), 45, "overshoot: runs past a line", "overshoot"),
    "self_overlap": Look("hexagon", 90, "H", (178, 24, 43), 45, "self-overlap: a kickback or self-crossing",
                         "self-overlap"),
    "loop": Look("star", 180, (5, 1, 180), (0, 109, 44), 70, "loop: directions make a circle", "loop"),
    "short_link": Look("pentagon", 180, (5, 0, 180), (128, 205, 193), 40, "short link", "short link"),
    "close_vertices": Look("asterisk_fill", 0, (6, 1, 0), (191, 129, 45), 40, "vertices too close",
                           "vertices too close"),
    # A half square: matplotlib's marker of that shape, by its corners.
    "multipart": Look("half_square", 0, ((-1.0, -1.0), (0.0, -1.0), (0.0, 1.0), (-1.0, 1.0)), (251, 154, 153), 40,
                      "multi-part feature", "multi-part feature"),
    # The lines' own Z: one hue of teal-blue, each its own shape.
    "z_offset": Look("filled_arrowhead", 0, ((-1.0, -1.0), (1.0, 0.0), (-1.0, 1.0), (-0.4, 0.0)), (33, 102, 172), 50,
                     "Z off the DEM", "Z off the DEM"),
    "z_rise": Look("filled_arrowhead", 180, ((1.0, -1.0), (-1.0, 0.0), (1.0, 1.0), (0.4, 0.0)), (67, 147, 195), 50,
                   "Z rises downstream", "Z rises downstream"),
    "z_node": Look("line", 90, "_", (5, 48, 97), 60, "Z differs at a node", "Z differs at a node"),
    # The conflict's cross, turned, in a darker shade of its magenta: the user's direction against the
    # ground (not red: the run's mismatch nodes are a red cross on the maps and in QGIS).
    "known_conflict": Look("cross_fill", 45, "X", (136, 14, 79), 60, "known direction against the ground",
                           "known direction against the ground"),
}
STROKES = ("cross2", "cross", "line")  # shapes drawn as their stroke, not filled
# Notes of kinds that come in hundreds where the ground explains them: in the data, but drawn only
# when the reviewer ticks them, left off the maps, counted apart and worked last among the notes.
OFF = ("head_near", "rim_climb")


def hex_colour(rgb):
    return "#%02x%02x%02x" % tuple(rgb)


def findings_counted(counts, kinds):
    """The console's count of findings (COUNTS by kind, in the order of KINDS): those shown by
    default, then those off by default as notes."""
    shown = ", ".join(f"{counts[k]} {k}" for k in kinds if counts.get(k) and k not in OFF) or "none"
    off = ", ".join(f"{counts[k]} {k} note{'' if counts[k] == 1 else 's'}" for k in kinds if counts.get(k) and k in OFF)
    return f"findings: {shown}" + (f"; {off} (off by default in QGIS)" if off else "")
