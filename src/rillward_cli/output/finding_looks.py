"""How each kind of finding looks, one table for the QGIS styles (layer_styles) and the PNG maps
(map_parts), so that a reviewer who learnt a symbol on one finds it on the other: its shape
(QGIS's name and angle, and matplotlib's marker of that shape), its colour (none of a node
kind's in the nodes' style), its size on the maps and its legend texts (the style's, the map's,
which is shorter)."""

import collections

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
    "crossing": Look("cross2", 0, "x", (0, 0, 0), 45, "crossing without a node", "crossing"),
    "outlet": Look("pentagon", 0, "p", (77, 77, 77), 40, "outlet: which end leaves?", "outlet"),
    "dropped": Look("hexagon", 0, "h", (188, 189, 34), 45, "dropped at a tile edge", "dropped"),
    "nodata": Look("square", 0, "s", (255, 255, 255), 50, "end without elevation", "end without elevation"),
    "head_near": Look("cross", 0, "+", (106, 61, 154), 45, "note: channel head near a line", "channel head near a line"),
    # The lines' own Z: one hue of teal-blue, each its own shape.
    "z_offset": Look("filled_arrowhead", 0, ">", (33, 102, 172), 50, "Z off the DEM", "Z off the DEM"),
    "z_rise": Look("filled_arrowhead", 180, "<", (67, 147, 195), 50, "Z rises downstream", "Z rises downstream"),
    "z_node": Look("line", 90, "_", (5, 48, 97), 60, "Z differs at a node", "Z differs at a node"),
}
STROKES = ("cross2", "cross", "line")  # shapes drawn as their stroke, not filled


def hex_colour(rgb):
    return "#%02x%02x%02x" % tuple(rgb)
