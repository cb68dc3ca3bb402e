"""Reading the two input files: the DEM points file into the grid, the vertex file
into polylines, and every way either can stop a run."""

import pathlib

import pytest

from conftest import cell_centre, grid_value, sdp_lines

EOF_LINE = " Reached EOF on attempted read for Vertex {}"
BAD_LINE = " Failed to successfully sscanf 8 fields for Vertex {}"
LOADED = "\n Loaded {} SDP vertices and {} Polylines \n"

# The worked example: distances 0 5 10 | 0 | 0 4, networks 7 7 7 8 9 9.
WORKED = ("x y z i network s distance f\n"
          "308010.5 4408990.5 0 0 7 0 0 0\n"
          "308011.5 4408990.5 0 1 7 0 5 0\n"
          "308012.5 4408990.5 0 2 7 0 10 0\n"
          "308020.5 4408980.5 0 3 8 0 0 0\n"
          "308030.5 4408970.5 0 4 9 0 0 0\n"
          "308031.5 4408970.5 0 5 9 0 4 0\n")


def loader_lines(run):
    return run.console.split("\n 6 Vertices")[0] if run.status == 0 else run.console


@pytest.mark.parametrize("text,expected", [
    (WORKED, EOF_LINE.format(6) + LOADED.format(6, 3)),
    (WORKED + "\n", BAD_LINE.format(6) + LOADED.format(6, 3)),
    (WORKED.replace("\n", "\r\n"), EOF_LINE.format(6) + LOADED.format(6, 3)),
    (WORKED.replace(" ", " \t  "), EOF_LINE.format(6) + LOADED.format(6, 3)),
    (WORKED.replace(" 0\n", " 0 extra tokens\n"), EOF_LINE.format(6) + LOADED.format(6, 3)),
    (WORKED.rstrip("\n"), EOF_LINE.format(6) + LOADED.format(6, 3)),
], ids=["lf", "trailing-empty-line", "crlf", "mixed-space", "nine-tokens", "no-final-lf"])
def test_worked_example_loads_three_polylines(tile, text, expected):
    run = tile.run(text)
    assert run.status == 0
    assert run.console.startswith(expected + "\n 6 Vertices read and processed for 3 polylines. \n")
    assert " treated SDP polylines" in run.console and "\n 3 treated SDP polylines created. \n" in run.console


def test_seven_tokens_stop_the_load(tile):
    lines = WORKED.splitlines(keepends=True)
    lines[3] = "308012.5 4408990.5 0 2 7 0 10\n"
    run = tile.run("".join(lines))
    assert run.console.startswith(BAD_LINE.format(2) + LOADED.format(2, 1))
    # Polyline 0 ends at vertex 1: its row compares the cells of vertices 0 and 1.
    assert tile.read("queue") == "0.125000\t 1.000000 \t 0.125000 \n"


@pytest.mark.parametrize("zero", ["0.000", "-0", "none", "+0e5", "0x0"])
def test_distance_that_converts_to_zero_starts_a_polyline(tile, zero):
    text = "h\n308010.5 4408990.5 0 0 7 0 0 0\n308011.5 4408990.5 0 0 7 0 5 0\n" \
           f"308020.5 4408980.5 0 0 7 0 {zero} 0\n308021.5 4408980.5 0 0 7 0 1 0\n"
    assert tile.run(text).console.startswith(EOF_LINE.format(4) + LOADED.format(4, 2))


@pytest.mark.parametrize("text,count", [("", 0), ("header only\n", 0), ("h\n\n", 0)])
def test_empty_vertex_files(tile, text, count):
    message = (EOF_LINE if text != "h\n\n" else BAD_LINE).format(count)
    assert tile.run(text).console.startswith(message + LOADED.format(0, 0))


def test_vertices_before_first_polyline_are_counted_only(tile):
    text = "h\n308010.5 4408990.5 0 0 7 0 3 0\n308011.5 4408990.5 0 0 7 0 4 0\n"
    run = tile.run(text)
    assert run.console.startswith(EOF_LINE.format(2) + LOADED.format(2, 0))
    assert run.status == 0


@pytest.mark.parametrize("x,y,inside", [
    (308000.0, 4408500.0, True), (309000.0, 4408500.0, True), (308500.0, 4409000.0, True),
    (308500.0, 4408000.0, True), (309000.0, 4408000.0, True),
    (307999.999, 4408500.0, False), (309000.001, 4408500.0, False), (308500.0, 4409000.01, False),
    (308500.0, 4407999.99, False), ("nan", 4408500.0, False), (308500.0, "inf", False), ("abc", 4408500.0, False),
])
def test_vertices_on_and_outside_tile_edges(tile, x, y, inside):
    text = f"h\n308500.5 4408500.5 0 0 1 0 0 0\n{x} {y} 0 0 1 0 1 0\n"
    run = tile.run(text)
    if inside:
        assert run.status == 0
        assert run.console.startswith(EOF_LINE.format(2) + LOADED.format(2, 1))
    else:
        fx = {"nan": "nan", "abc": "0.000000"}.get(x, f"{x:.6f}" if not isinstance(x, str) else x)
        fy = {"inf": "inf"}.get(y, f"{y:.6f}" if not isinstance(y, str) else y)
        assert (run.console, run.status) == (
            f"\n Vertex 1 at x = {fx} y = {fy} lies outside the DEM tile. \n STOP \n", 1)
        assert tile.read("queue") == "" and tile.read("ply") == ""


def polylines_of_five(count, last=5):
    """count polylines of five vertices (the last of `last`) in rows of the tile, each in
    cells of its own: 20 cells a polyline."""
    out = []
    for k in range(count):
        r, c = divmod(20 * k, 1000)
        n = last if k == count - 1 else 5
        out.append([cell_centre(r, c + j) for j in range(n)])
    return out


def test_vertex_limit(tile):
    text = sdp_lines(polylines_of_five(50000, last=3))  # 249,998 vertex lines
    run = tile.run(text)
    assert run.status == 0
    assert run.console.startswith(EOF_LINE.format(249998) + LOADED.format(249998, 50000))
    more = tile.run(text + "308999.5 4408000.5 0 0 1 0 9 0\n")
    assert (more.console, more.status) == ("\n Out of allocated memory limits for vertices. \n", 1)


def test_polyline_limit(tile):
    points = [[cell_centre(*divmod(k, 1000))] for k in range(50001)]
    run = tile.run(sdp_lines(points))
    assert (run.console, run.status) == ("\n Out of allocated memory limits for polylines. \n", 1)
    full = tile.run(sdp_lines(points[:50000]))
    assert full.console.startswith(EOF_LINE.format(50000) + LOADED.format(50000, 50000))


def test_long_line_is_one_line(tile):
    pad = "7" * 5000
    text = f"h\n308010.5 4408990.5 0 0 7 0 0 {pad}\n308012.5 4408990.5 0 0 7 0 2 0 {pad}\n"
    assert tile.run(text).console.startswith(EOF_LINE.format(2) + LOADED.format(2, 1))


# The DEM points file.

def small_dem(tmp_path, lines, header="header\n"):
    path = tmp_path / "small_dem.txt"
    path.write_text(header + "".join(lines))
    return str(path)


@pytest.mark.parametrize("make,message", [
    (lambda: "", "holds only 0 of its"),
    (lambda: "header\n", "holds only 0 of its"),
    (lambda: "header\n" + "1 2 3\n" * 10, "holds only 10 of its"),
    (lambda: "header\n1 2 3\n1 2 3\n1 2\n", "line 4 holds"),
    (lambda: "header\n1 2 3\n\n1 2 3\n", "line 3 holds"),
    (lambda: "header\r1 2 3\r1 2 3\r", "holds only 0 of its"),
], ids=["empty", "header-only", "short", "two-fields", "empty-line", "cr-only"])
def test_short_or_malformed_dem_stops_before_vertices(tile, tmp_path, make, message):
    tile.write_sdps("h\n308010.5 4408990.5 0 0 7 0 0 0\n")
    path = tmp_path / "bad_dem.txt"
    path.write_text(make(), newline="")
    run = tile.run(dem=str(path))
    assert run.status == 1
    text = {"holds only": "\n LiDAR DEM points file {} 1000000 data lines. \n STOP \n",
            "line": "\n LiDAR DEM points {} fewer than 3 fields. \n STOP \n"}
    kind = "holds only" if message.startswith("holds") else "line"
    assert run.console == text[kind].format(message)
    assert tile.read("queue") == "" and tile.read("ply") == ""


@pytest.fixture(scope="module")
def dem_variants(dem_path, tmp_path_factory):
    """The session DEM with lines spliced in: the whole file is written once per case."""
    lines = pathlib.Path(dem_path).read_text().splitlines(keepends=True)
    folder = tmp_path_factory.mktemp("dem_variants")

    def variant(name, edit):
        copy = list(lines)
        edit(copy)
        path = folder / name
        path.write_text("".join(copy), newline="")
        return str(path)
    return variant


def test_dem_line_order_not_coordinates_and_extra_lines_ignored(tile, dem_variants):
    def edit(lines):
        lines[1] = "999 999 -12.5e1 ignored tokens\n"  # cell (0, 0), wrong coordinates
        lines[2] = "a  \t b\t\t abc\r\n"                  # cell (0, 1): not a number
        lines.append("garbage\n\n x\n")                   # after the last data line
    path = dem_variants("edited.txt", edit)
    a, b, c = cell_centre(0, 0), cell_centre(0, 1), cell_centre(0, 2)
    run = tile.run(sdp_lines([[a, c], [b, c]]), dem=path)
    assert run.status == 0
    rows = tile.read("queue").splitlines()
    assert rows[0].split()[0] == f"{abs(grid_value(0, 2) + 125):.6f}"
    assert rows[1].split()[0] == f"{grid_value(0, 2):.6f}"


def test_dem_cut_in_the_middle_of_a_line(tile, dem_variants):
    def edit(lines):
        del lines[500001:]
        lines[500000] = lines[500000][:7]
    path = dem_variants("cut.txt", edit)
    tile.write_sdps("h\n")
    run = tile.run(dem=path)
    assert (run.console, run.status) == ("\n LiDAR DEM points line 500001 holds fewer than 3 fields. \n STOP \n", 1)
