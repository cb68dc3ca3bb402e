"""Reads back what a complete run used and wrote, matched by the module's polyline and row
numbers: the polylines with their source features and real coordinates (from the arrays that
prepare wrote beside the inputs, or from the vertex file of a run on hand-made inputs), the
DEM's values as the run read them, the statistics rows and the mismatch rows."""

import dataclasses
import os
import re

import numpy as np

from ..arrays import lasts
from ..errors import CliError
from ..tile.frame import MODULE_NORTH, MODULE_WEST, module_cells, read_tile_record
from ..tile.input_files import COVERED

# A number as the C library's atof reads it: the longest prefix that is one, else 0.
C_NUMBER = re.compile(r"\s*([+-]?(?:0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?\d+)?"
                      r"|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?))", re.I)
MISMATCH = re.compile(rb"Mismatch (\d+) for downstream ID = (-?\d+) at x = (\S+) y = (\S+) and z = (\S+) and "
                      rb"upstream ID = (-?\d+) at x = (\S+) y = (\S+) and z = (\S+) \n")
NETWORK_ARRAYS = "network.npz"
FEATURES = "features.gpkg"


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
class RunNetwork:
    """The polylines of a run in the module's order. Per vertex: xy (real), mxy (the module's);
    per polyline: first (its first vertex), source_fid, part, network, feature (row of the source
    feature in features, or -1), cut (ends made at a tile edge)."""
    xy: np.ndarray
    mxy: np.ndarray
    first: np.ndarray
    source_fid: np.ndarray
    part: np.ndarray
    network: np.ndarray
    feature: np.ndarray
    cut: np.ndarray
    grid: np.ndarray
    west: float
    north: float
    crs: object
    features: str  # path of the source features, or None
    dropped: np.ndarray = None  # pieces left out at a tile edge: middle x, y, length, source fid
    covered: np.ndarray = None  # the cells with data before --fill-nodata filled some (None: as grid)
    joins: tuple = None  # ends joined in a crowded cell: (x, y, apart, length rows; their fids)
    checks: dict = None  # the network checks of the lines as given: a findings table

    @property
    def last(self):
        return lasts(self.first, len(self.xy))


def read_vertex_file(path, vertices):
    """The first VERTICES vertex lines of a hand-made file, grouped as the module groups them."""
    xs, ys, nets, dists = [], [], [], []
    with open(path, "rb") as f:
        f.readline()
        for _ in range(vertices):
            tokens = f.readline().split(b"\0")[0].decode("latin-1").split()
            if len(tokens) < 8:
                raise CliError(f"{path} has fewer vertex lines than its run loaded")
            xs.append(atof(tokens[0]))
            ys.append(atof(tokens[1]))
            nets.append(int(atof(tokens[4])))
            dists.append(atof(tokens[6]))
    d = np.array(dists)
    first = np.flatnonzero(d == 0)
    return np.column_stack([xs, ys]), first, np.array(nets, dtype=np.int64)[first]


def read_elevations(path):
    """The DEM's 1000 x 1000 elevations as the run read them, row 0 the northernmost."""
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


def prepared_network(record, tile, folder):
    for name, key in (("RawSDPs.txt", "sdps"), ("DEMxyz.txt", "dem")):
        if tile.get("sha256", {}).get(name) != record[key]["sha256"]:
            raise CliError(f"the run's {name} is not the one rillward prepare wrote in {folder}: prepare and run "
                           f"it again")
    path = os.path.join(folder, NETWORK_ARRAYS)
    try:
        with np.load(path, allow_pickle=False) as a:
            arrays = {k: a[k] for k in a.files}
    except (OSError, ValueError, KeyError) as e:
        raise CliError(f"{path} cannot be read ({e}); run rillward prepare again") from None
    west, north = tile["tile"]
    features = os.path.join(folder, FEATURES)
    return RunNetwork(arrays["xy"], arrays["mxy"], arrays["first"], arrays["source_fid"], arrays["part"],
                      arrays["network"], arrays["feature"], arrays["cut"], arrays["grid"], float(west),
                      float(north), tile.get("crs"), features if os.path.exists(features) else None,
                      arrays.get("dropped"), arrays.get(COVERED),
                      (arrays["joins"], arrays["join_fids"]) if "joins" in arrays else None,
                      {k[2:]: v for k, v in arrays.items() if k.startswith("c_")} or None)


def load_network(record):
    sdps, dem = record["sdps"]["path"], record["dem"]["path"]
    folder = os.path.dirname(sdps)
    tile = read_tile_record(folder)
    if tile is not None:
        net = prepared_network(record, tile, folder)
    else:
        xy, first, network = read_vertex_file(sdps, record["vertices"])
        n = len(first)
        net = RunNetwork(xy, xy, first, np.arange(n), np.zeros(n, np.int64), network, np.full(n, -1),
                         np.zeros((n, 2), bool), read_elevations(dem), MODULE_WEST, MODULE_NORTH, None, None)
    if len(net.first) != record["polylines"] or len(net.xy) != record["vertices"]:
        raise CliError(f"the run loaded {record['vertices']} vertices in {record['polylines']} polylines, but its "
                       f"inputs hold {len(net.xy)} in {len(net.first)}: run it again")
    return net


def snap_of(record):
    """The --snap that prepared the run's inputs, if prepare wrote them."""
    tile = read_tile_record(os.path.dirname(record["sdps"]["path"]))
    return ((tile or {}).get("options") or {}).get("snap")


def read_queue(path, polylines):
    """The statistics rows (difference, endpoint distance, difference per metre) as an array, one
    per polyline, and the mismatch rows after them as arrays of their fields."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n", polylines)
    if len(lines) <= polylines and polylines:
        raise CliError(f"{path} holds fewer rows than the run's {polylines} polylines")
    try:
        stats = np.array(b" ".join(lines[:polylines]).split(), dtype=np.float64).reshape(polylines, 3)
    except ValueError:
        for k, line in enumerate(lines[:polylines]):
            try:
                if len([float(v) for v in line.split()]) != 3:
                    raise ValueError
            except ValueError:
                raise CliError(f"{path}, line {k + 1}: not a statistics row (three numbers): "
                               f"{line[:80].decode('latin-1')!r}") from None
        raise CliError(f"{path}: its statistics rows do not parse") from None
    rest = lines[polylines] if polylines else data
    rows = MISMATCH.findall(rest)
    if len(rows) != rest.count(b"\n") or (rest and not rest.endswith(b"\n")):
        for k, line in enumerate(rest.split(b"\n")):
            if line and not MISMATCH.fullmatch(line + b"\n"):
                raise CliError(f"{path}, line {polylines + k + 1}: a row that is not a mismatch row: "
                               f"{line[:80].decode('latin-1')!r}")
    fields = np.array(rows, dtype=object).reshape(len(rows), 9)
    mismatches = {
        "number": fields[:, 0].astype(np.int64), "down": fields[:, 1].astype(np.int64),
        "up": fields[:, 5].astype(np.int64), "z_down": fields[:, 4].astype(np.float64),
        "z_up": fields[:, 8].astype(np.float64),
    }
    bad = (mismatches["down"] < 0) | (mismatches["down"] >= polylines) | (mismatches["up"] < 0) | \
          (mismatches["up"] >= polylines)
    if bad.any():
        raise CliError(f"{path}: mismatch row {int(mismatches['number'][bad][0])} names a polyline the run does "
                       f"not have")
    return stats, mismatches


def endpoint_differences(net):
    """The signed difference last minus first of every polyline, in the run's cells."""
    r0, c0 = module_cells(net.mxy[net.first])
    r1, c1 = module_cells(net.mxy[net.last])
    return net.grid[r1, c1] - net.grid[r0, c0]


def run_threshold(differences, printed):
    """The run's threshold to the last bit: the sample standard deviation of the differences,
    summed in order as the run sums them; the console's six decimals where they disagree."""
    d = np.abs(differences)
    n = len(d)
    if n < 2:
        return printed
    mean = np.cumsum(d)[-1] / n
    threshold = float(np.sqrt(np.cumsum((d - mean) * (d - mean))[-1] / (n - 1)))
    same = f"{threshold:.6f}".lstrip("-") == f"{printed:.6f}".lstrip("-") or (np.isnan(threshold) and np.isnan(printed))
    return threshold if same else printed


def read_source(path):
    """The source features as prepare kept them: (field names, wkb, field data, geometry type)."""
    from ..gpkg import read_columns

    meta, _, wkb, data = read_columns(path, layer="features")
    return [str(n) for n in meta["fields"]], wkb, data, meta.get("geometry_type") or "Unknown"
