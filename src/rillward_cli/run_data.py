"""Reads back what a complete run used and wrote: the polylines as the module grouped them,
the DEM's elevations, the statistics rows and the mismatch rows of the queued-edit file."""

import dataclasses
import math
import os
import re

from .errors import CliError

# A number as the C library's atof reads it: the longest prefix that is one, else 0.
C_NUMBER = re.compile(r"\s*([+-]?(?:0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?\d+)?"
                      r"|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?))", re.I)
MISMATCH = re.compile(r"Mismatch (\d+) for downstream ID = (-?\d+) at x = (\S+) y = (\S+) and z = (\S+) and "
                      r"upstream ID = (-?\d+) at x = (\S+) y = (\S+) and z = (\S+) \n")


def atof(token):
    if "_" not in token:
        try:
            return float(token)
        except ValueError:
            pass
    match = C_NUMBER.match(token)
    if not match:
        return 0.0
    text = match[1]
    if "x" in text.lower():
        sign = -1.0 if text.startswith("-") else 1.0
        body = text.lstrip("+-")
        return sign * float.fromhex(body if "p" in body.lower() else body + "p0")
    return float(re.sub(r"\(.*\)", "", text))


@dataclasses.dataclass
class Polyline:
    id: int
    network: int
    points: list   # [(x, y), ...] in input order
    along: float   # along-line length


@dataclasses.dataclass
class Mismatch:
    number: int
    down_id: int
    up_id: int
    x: float
    y: float
    z_down: float
    z_up: float


def read_polylines(path, vertices):
    """The first VERTICES vertex lines, grouped as the module groups them."""
    polylines = []
    with open(path, "rb") as f:
        f.readline()
        for k in range(vertices):
            line = f.readline().split(b"\0")[0].decode("latin-1")
            tokens = line.split()
            if len(tokens) < 8:
                raise CliError(f"{path} has fewer vertex lines than its run loaded")
            x, y, distance = atof(tokens[0]), atof(tokens[1]), atof(tokens[6])
            if distance == 0 or not polylines:
                polylines.append(Polyline(len(polylines), int(atof(tokens[4])), [], 0.0))
            polylines[-1].points.append((x, y))
            polylines[-1].along = distance
    return polylines


def read_elevations(path):
    """The DEM's 1000 x 1000 elevations, row 0 the northernmost."""
    import numpy as np

    with open(path, "rb") as f:
        f.readline()
        body = f.read()
    try:
        values = np.array(body.split(), dtype=np.float64)
        if values.size == 3_000_000:
            return values.reshape(1000, 1000, 3)[:, :, 2].copy()
    except ValueError:
        pass
    z = [atof(line.split()[2]) for line in body.decode("latin-1").splitlines()[:1_000_000]]
    return np.array(z, dtype=np.float64).reshape(1000, 1000)


def read_queue(path, polylines):
    """The statistics rows (difference, endpoint distance, difference per metre), one per
    polyline, and the mismatch rows that follow them."""
    with open(path, encoding="latin-1") as f:
        lines = f.readlines()
    if len(lines) < polylines:
        raise CliError(f"{path} holds {len(lines)} rows, fewer than the run's {polylines} polylines")
    stats = [tuple(float(v) for v in line.split()) for line in lines[:polylines]]
    mismatches = []
    for line in lines[polylines:]:
        m = MISMATCH.fullmatch(line)
        if not m:
            raise CliError(f"{path} holds a row that is not a mismatch row: {line.strip()[:80]!r}")
        mismatches.append(Mismatch(int(m[1]), int(m[2]), int(m[6]), float(m[3]), float(m[4]), float(m[5]),
                                   float(m[9])))
    return stats, mismatches


def load(record):
    """Everything the report draws, from a complete run's record."""
    folder = record["folder"]
    polylines = read_polylines(record["sdps"]["path"], record["vertices"])
    if len(polylines) != record["polylines"]:
        raise CliError(f"{record['sdps']['path']} groups into {len(polylines)} polylines, "
                       f"the run had {record['polylines']}")
    stats, mismatches = read_queue(os.path.join(folder, "QueuedEdit.txt"), record["polylines"])
    return polylines, stats, mismatches


def is_flat(difference, threshold):
    """Within the run's flatness tolerance: 5% of the threshold."""
    return not math.isnan(difference) and difference <= 0.05 * threshold
