"""Bad input of every kind, through the module: each case gives its exact console, its
status and the state of all seven files (outputs created or not, and what they hold;
inputs never changed)."""

import math
import os
import pathlib
import re

import pytest

from conftest import DRAIN_HEADER, FILES, PLY_HEADER, TIMING, VTX_HEADER, cell_centre, grid_value

OUTPUTS = [key for key, _, _ in FILES[2:]]
EOF_AT = " Reached EOF on attempted read for Vertex {}"
BAD_AT = " Failed to successfully sscanf 8 fields for Vertex {}"
OUTSIDE = "\n Vertex {} at x = {} y = {} lies outside the DEM tile. \n STOP \n"
DEM_SHORT = "\n LiDAR DEM points file holds only {} of its 1000000 data lines. \n STOP \n"
DEM_FIELDS = "\n LiDAR DEM points line {} holds fewer than 3 fields. \n STOP \n"
STATS = " For {} gPolylines Mean = {} Min = {} Max = {} and gThresholdDiff = {} \n"


def complete(load, vertices, polylines, stats, threshold):
    """The console of a run that went through, up to its timing line."""
    return (f"{load}\n Loaded {vertices} SDP vertices and {polylines} Polylines \n"
            f"\n {vertices} Vertices read and processed for {polylines} polylines. \n{stats}"
            f" \n Endpoint elevation differences successfully analyzed and a Threshold value of {threshold} was developed. \n"
            "\n Congratulations! Overall monotonicity of the network has been validated by a cumulative piecewise procedure. \n"
            f" \n {polylines} treated SDP polylines created. \n \n 0 treated polylines with monotonicity errors. \n"
            " \n Program 731ProcessB_Rillward_Checks successfully completed. \n")


def one_polyline(row, load=EOF_AT.format(2), stats=None):
    """A run of one polyline whose statistics row is ROW (difference, distance, per metre)."""
    d = row.split("\t")[0]
    low = d if float(d) < 99999 else "99999.000000"  # Min starts at 99999 and only falls
    return complete(load, 2, 1, stats or STATS.format(1, d, low, d, "-nan"), "-nan")


NO_POLYLINES = STATS.format(0, "-nan", "99999.000000", "-99999.000000", "-0.000000")
# Outputs of a run that stopped while loading, and of a run that went through.
LOAD_STOPPED = {"log": "", "ply": "", "vtx": "", "drain": DRAIN_HEADER, "queue": ""}
NOT_OPENED = {key: None for key in OUTPUTS}


def went_through(queue):
    return {"log": "", "ply": PLY_HEADER, "vtx": VTX_HEADER, "drain": DRAIN_HEADER, "queue": queue}


# One polyline from cell (10, 10) to cell (10, 18): difference 1, distance 8.
A, B = cell_centre(10, 10), cell_centre(10, 18)
ROW = "1.000000\t 8.000000 \t 0.125000 \n"


def vertex(x, y, distance, tail=""):
    return f"{x} {y} 0 0 1 0 {distance} 0{tail}\n"


GOOD = "h\n" + vertex(*A, 0) + vertex(*B, 8)


def edge_row(point, cell):
    """The statistics row of the polyline from A to a point on the tile's edge, in CELL."""
    d = abs(grid_value(*cell) - grid_value(10, 10))
    length = math.sqrt((point[1] - A[1]) ** 2 + (point[0] - A[0]) ** 2)
    return "%f\t %f \t %f \n" % (d, length, d / length)


# Points on the edges, and the cells the cell rule gives them (east and south clamp to 999).
EDGES = {"west": ((308000.0, B[1]), (10, 0)), "east": ((309000.0, B[1]), (10, 999)),
         "north": ((B[0], 4409000.0), (0, 18)), "south": ((B[0], 4408000.0), (999, 18)),
         "south-east-corner": ((309000.0, 4408000.0), (999, 999))}
OUTSIDE_EDGES = {"west": (307999.999, B[1]), "east": (309000.001, B[1]), "north": (B[0], 4409000.01),
                 "south": (B[0], 4407999.99)}
# Cell values that the DEM cases put into cell (10, 18), and the row each gives.
DEM_CELLS = {"words": "abc", "huge": "1e400", "minus-huge": "-1e400", "hex": "0x1p4", "nan": "nan"}
HEX_D = grid_value(10, 10) - 16

CASES = [
    # id, raw SDP bytes, DEM variant, path overrides, console, status, outputs
    ("sdps-empty", b"", "good", {}, complete(EOF_AT.format(0), 0, 0, NO_POLYLINES, "-0.000000"), 0, went_through("")),
    ("sdps-header-only", b"X Y Z\n", "good", {},
     complete(EOF_AT.format(0), 0, 0, NO_POLYLINES, "-0.000000"), 0, went_through("")),
    ("sdps-binary-junk", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff\xfe", "good", {},
     complete(BAD_AT.format(0), 0, 0, NO_POLYLINES, "-0.000000"), 0, went_through("")),
    ("sdps-nul-inside-fields", GOOD.replace(" 0 1 0 8", " 0\0 1 0 8").encode(), "good", {},
     complete(BAD_AT.format(1), 1, 1, STATS.format(1, "0.000000", "0.000000", "0.000000", "-nan"), "-nan"), 0,
     went_through("0.000000\t 0.000000 \t -nan \n")),
    ("sdps-nul-after-fields", ("h\n" + vertex(*A, 0) + vertex(*B, 8, "\0junk")).encode(), "good", {},
     one_polyline(ROW), 0, went_through(ROW)),
    ("sdps-crlf", GOOD.replace("\n", "\r\n").encode(), "good", {}, one_polyline(ROW), 0, went_through(ROW)),
    ("sdps-cr-only", GOOD.replace("\n", "\r").encode(), "good", {},
     complete(EOF_AT.format(0), 0, 0, NO_POLYLINES, "-0.000000"), 0, went_through("")),
    ("sdps-1e400", ("h\n" + vertex(*A, 0) + vertex("1e400", B[1], 8)).encode(), "good", {},
     OUTSIDE.format(1, "inf", "4408989.500000"), 1, LOAD_STOPPED),
    ("sdps-minus-1e400", ("h\n" + vertex(*A, 0) + vertex(B[0], "-1e400", 8)).encode(), "good", {},
     OUTSIDE.format(1, "308018.500000", "-inf"), 1, LOAD_STOPPED),
    ("sdps-hex", ("h\n" + vertex(*A, 0) + vertex(float.hex(B[0]), float.hex(B[1]), "0x8")).encode(), "good", {},
     one_polyline(ROW), 0, went_through(ROW)),
    ("sdps-nan-x", ("h\n" + vertex(*A, 0) + vertex("nan", B[1], 8)).encode(), "good", {},
     OUTSIDE.format(1, "nan", "4408989.500000"), 1, LOAD_STOPPED),
    ("sdps-nan-distance", ("h\n" + vertex(*A, 0) + vertex(*B, "nan")).encode(), "good", {},
     one_polyline(ROW), 0, went_through(ROW)),
    *[(f"sdps-on-{name}-edge", ("h\n" + vertex(*A, 0) + vertex(*point, 9)).encode(), "good", {},
       one_polyline(edge_row(point, cell)), 0, went_through(edge_row(point, cell)))
      for name, (point, cell) in EDGES.items()],
    *[(f"sdps-outside-{name}-edge", ("h\n" + vertex(*A, 0) + vertex(*point, 9)).encode(), "good", {},
       OUTSIDE.format(1, "%f" % point[0], "%f" % point[1]), 1, LOAD_STOPPED)
      for name, point in OUTSIDE_EDGES.items()],
    ("dem-empty", GOOD.encode(), "empty", {}, DEM_SHORT.format(0), 1, LOAD_STOPPED),
    ("dem-header-only", GOOD.encode(), "header-only", {}, DEM_SHORT.format(0), 1, LOAD_STOPPED),
    ("dem-binary-junk", GOOD.encode(), "binary-junk", {}, DEM_FIELDS.format(2), 1, LOAD_STOPPED),
    ("dem-cr-only", GOOD.encode(), "cr-only", {}, DEM_SHORT.format(0), 1, LOAD_STOPPED),
    ("dem-cut-mid-line", GOOD.encode(), "cut", {}, DEM_FIELDS.format(500001), 1, LOAD_STOPPED),
    ("dem-words", GOOD.encode(), "words", {}, one_polyline("0.000000"), 0,
     went_through("0.000000\t 8.000000 \t 0.000000 \n")),
    ("dem-1e400", GOOD.encode(), "huge", {},
     one_polyline("inf", stats=STATS.format(1, "inf", "99999.000000", "inf", "-nan")), 0,
     went_through("inf\t 8.000000 \t inf \n")),
    ("dem-minus-1e400", GOOD.encode(), "minus-huge", {},
     one_polyline("inf", stats=STATS.format(1, "inf", "99999.000000", "inf", "-nan")), 0,
     went_through("inf\t 8.000000 \t inf \n")),
    ("dem-hex", GOOD.encode(), "hex", {}, one_polyline("%f" % HEX_D), 0,
     went_through("%f\t 8.000000 \t %f \n" % (HEX_D, HEX_D / 8))),
    ("dem-nan", GOOD.encode(), "nan", {},
     one_polyline("nan", stats=STATS.format(1, "nan", "99999.000000", "-99999.000000", "nan")).replace(
         "value of -nan", "value of nan"), 0, went_through("nan\t 8.000000 \t nan \n")),
    ("dem-directory", GOOD.encode(), "directory", {}, "Could not open the LiDAR DEM points file. \n", 1, NOT_OPENED),
    ("queue-inside-a-file", GOOD.encode(), "good", {"queue": "{sdps}/QueuedEdit.txt"},
     "Could not create the output Queued Edit Features file. \n", 1, dict(LOAD_STOPPED, queue=None)),
    ("queue-on-full-device", GOOD.encode(), "good", {"queue": "/dev/full"},
     one_polyline(ROW) + "<timing>\n Could not write the output Queued Edit Features file. \n", 1,
     dict(went_through(None), queue="/dev/full")),
]


@pytest.fixture(scope="module")
def dems(dem_path, tmp_path_factory):
    """The DEM variants of the table, each written once."""
    folder = tmp_path_factory.mktemp("bad_dems")
    lines = pathlib.Path(dem_path).read_bytes().splitlines(keepends=True)
    cell = 1 + 10 * 1000 + 18
    variants = {"good": str(dem_path), "directory": str(folder)}

    def write(name, data):
        path = folder / f"{name}.txt"
        path.write_bytes(data)
        variants[name] = str(path)

    write("empty", b"")
    write("header-only", b"X Y Z\n")
    write("binary-junk", b"X Y Z\n\0\x01\x02 \xff\xfe 1 2 3\n" + b"".join(lines[2:]))
    write("cr-only", b"h\r1 2 3\r1 2 3\r")
    write("cut", b"".join(lines[:500000]) + lines[500000][:7])
    for name, token in DEM_CELLS.items():
        edited = list(lines)
        if name == "words":  # every cell of rows 0 to 19 holds a word
            for k in range(1, 1 + 20 * 1000):
                edited[k] = edited[k].rsplit(b"\t", 1)[0] + b"\tabc\n"
        else:
            edited[cell] = edited[cell].rsplit(b"\t", 1)[0] + b"\t" + token.encode() + b"\n"
        write(name, b"".join(edited))
    return variants


def input_stamp(path):
    st = os.stat(path)
    return (st.st_size, st.st_mtime_ns)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_bad_input(tile, dems, case):
    _, sdps, dem, overrides, console, status, outputs = case
    pathlib.Path(tile.paths["sdps"]).write_bytes(sdps)
    paths = {key: value.format(sdps=tile.paths["sdps"]) for key, value in overrides.items()}
    paths["dem"] = dems[dem]
    before = {key: input_stamp(paths.get(key, tile.paths[key])) for key in ("sdps", "dem")}
    run = tile.run(**paths)

    assert run.status == status
    if "<timing>" in console:
        head, tail = console.split("<timing>")
        assert run.console.startswith(head) and run.console.endswith(tail)
        assert TIMING.search(run.console[: len(run.console) - len(tail)])
    elif status == 0:
        assert run.body() == console
    else:
        assert run.console == console
    for key in OUTPUTS:
        expected = outputs[key]
        path = paths.get(key, tile.paths[key])
        if expected == "/dev/full":
            continue
        if expected is None:
            assert not os.path.exists(path), key
        else:
            assert pathlib.Path(path).read_text() == expected, key
    assert {key: input_stamp(paths.get(key, tile.paths[key])) for key in ("sdps", "dem")} == before


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write a read-only file")
def test_read_only_output(tile):
    tile.write_sdps(GOOD)
    path = pathlib.Path(tile.paths["queue"])
    path.write_text("kept\n")
    path.chmod(0o444)
    run = tile.run()
    assert (run.console, run.status) == ("Could not create the output Queued Edit Features file. \n", 1)
    assert path.read_text() == "kept\n"
    assert re.fullmatch(DRAIN_HEADER, pathlib.Path(tile.paths["drain"]).read_text())
