"""One tile of an area check, as a task on a worker: it reads its own features (those within its
margin, by id) and its DEM window from the rasters that cover it, prepares its network by the
area's rules, writes the module's inputs into a temporary folder of the worker, runs the module
there and keeps only the results in DIR/tiles/E_N/: result.json (status, figures, the key of its
inputs), result.npz (its polylines, their results and the compact graph the area step needs) and
console.txt. With --keep-inputs the tile folder is a complete run that rillward report accepts.
A tile whose inputs as planned (its rasters' files' stamps, its features' ids and rows' content
hashes, its options) are those of its last finished run gives that run's results again without
reading any of them; one whose window's values and features as read are those of its last run
does so too; its folder is left as it is."""

import hashlib
import json
import os
import shutil
import time

import numpy as np
import shapely

from ...analysis import flow_analysis, z_checks
from ...analysis.depressions import MARGIN, STORAGE_MM
from ...analysis.line_roles import with_roles
from ...analysis.network_direction import EDGE
from ...analysis.run_rule import directions
from ... import fs_paths
from ...arrays import lasts
from ...errors import CliError
from ...run import folder as run_folder
from ...run import results as run_results
from ...tile import ground_look, input_files
from ...tile.frame import CELLS, TILE_RECORD, module_cells, shift_of
from ...tile.preparation import filled_text
from ...tile.raster_window import read_mosaic
from . import tile_z
from . import tiles as area_tiles
from ..joining import port_graph
from ..planning.outputs import RESULT, RESULT_ARRAYS

FINISHED = ("done", "stopped")
# The compact graph of a tile: what the area step gets of every polyline (no vertices).
# With it, the pieces it left out, its groups of lines and their ports (p_NAME), the verdict of
# the parts it holds alone (v_NAME) and its embankment bands (b_NAME); its table for the verdict (its evidence and checks, t_NAME)
# stays in its folder, where the verdict of the parts that cross tiles reads it.
GRAPH = ("feature", "source_fid", "ends", "at_cut", "edge", "against", "along", "flat", "key", "z", "m_down",
         "aliases", "dropped", "joins", "join_fids", "role")
# Of the compact graph, what stays in the tile's folder: the caller joins and decides without it.
NOT_SENT = ("z",)
# What a tile's results hold; a result of another form is not reused.
RESULT_FORM = 13  # 13: the Z of line ends --snap moved taken from the feature's end; 12: the ends near where the data ends (end_edge_near); 11: per end the lower channel head within reach (end_head_m); 10: what a closed depression holds against the ground that drains to it (D8 on the one fill); 9: the findings' level (network_ends pairs mouths and channel heads); 8: the closed depressions filled with a margin around the tile, in one fill; the lines' own Z measured (z_NAME, end_zv, end_zown) and the DEM at the features' vertices (zd_NAME); 7: the tile's embankment bands (b_NAME), the climbs over narrow obstacles, the filled profiles and what the closed depressions hold; 6: the parts' groups and verdicts; the ends beside cells without data and the closed depressions measured anew
SHM = "/dev/shm"
SHM_ROOM = 512 << 20  # what /dev/shm must have free for a tile's inputs to go there


def write_atomic(path, data):
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


def input_key(spec, grid, wkb, values):
    """The tile's inputs by content: its rasters (path, size, time), the window's values as read,
    its features as read and the options."""
    h = hashlib.sha256()
    stamps = []
    for path in spec["dems"]:
        st = fs_paths.stat_of(path)  # a remote raster's window values below say what it holds
        stamps.append([path, st and st.st_size, st and st.st_mtime_ns])
    h.update(json.dumps([stamps, spec["options"], spec["lines"], spec["west"], spec["north"],
                         list(spec.get("open_sides", ())), list(spec.get("owns", ())), RESULT_FORM]).encode())
    h.update(np.ascontiguousarray(grid).tobytes())
    h.update(np.asarray(spec["fids"], dtype=np.int64).tobytes())
    h.update(np.asarray(spec["rows"], dtype=np.int64).tobytes())
    for blob in wkb:
        h.update(b"-" if blob is None else blob)
    if values is not None:
        h.update(repr(list(values)).encode())
    return h.hexdigest()


def planned_key(spec):
    """The tile's inputs as planned, read nothing of them: the stamps (path, size, time) of every
    file of its rasters, its features' ids, rows and content hashes, its square, rules and options."""
    if spec.get("hashes") is None:
        return None
    stamps = []
    for path in spec.get("raster_files") or spec["dems"]:
        try:
            st = fs_paths.stat_of(path)
            if st is None:  # a remote raster: its window is read to be compared
                return None
            stamps.append([path, st.st_size, st.st_mtime_ns])
        except OSError:
            return None
    h = hashlib.sha256()
    h.update(json.dumps([stamps, spec["dems"], spec["options"], spec["lines"], spec["west"], spec["north"],
                         list(spec.get("open_sides", ())), list(spec.get("owns", ())), RESULT_FORM]).encode())
    h.update(np.asarray(spec["fids"], dtype=np.int64).tobytes())
    h.update(np.asarray(spec["rows"], dtype=np.int64).tobytes())
    h.update(np.ascontiguousarray(spec["hashes"], dtype=np.uint64).tobytes())
    return h.hexdigest()


def stored(folder, key, field="key"):
    """The results of the tile's last finished run, when its inputs and options were these (by
    FIELD: the key of its inputs as read, or as planned)."""
    if key is None:
        return None
    try:
        with open(os.path.join(folder, RESULT)) as f:
            result = json.load(f)
        if result.get(field) != key or result.get("status") not in FINISHED:
            return None
        with np.load(os.path.join(folder, RESULT_ARRAYS), allow_pickle=False) as a:
            graph = {k: a[k] for k in a.files
                     if (k in GRAPH and k not in NOT_SENT) or k[:2] in ("p_", "v_", "b_", "c_")}
        # Its lines stay here: the caller reads them only where one of its parts is placed anew.
        result["graph"] = sent(port_graph.light(graph) if "p_group" in graph and len(graph["feature"]) else graph)
        result["reused"] = True
        return result
    except (OSError, ValueError, KeyError):
        return None


def keep_planned_key(folder, planned):
    try:
        with open(os.path.join(folder, RESULT)) as f:
            record = json.load(f)
        record["planned_key"] = planned
        write_atomic(os.path.join(folder, RESULT), (json.dumps(record, indent=1) + "\n").encode())
    except (OSError, ValueError):
        pass
SCRATCH = "rillward-tile-"


def scratch_folder():
    """A temporary folder for a tile's inputs: in memory where there is room, else on local disk.
    Its name holds the worker's process id: the folders of a worker that died (kill -9) are
    removed by the next task that makes one there."""
    from ...fs_paths import owned_folder

    try:
        st = os.statvfs(SHM)
        if st.f_bavail * st.f_frsize >= SHM_ROOM and os.access(SHM, os.W_OK):
            return owned_folder(SCRATCH, SHM)
    except OSError:
        pass
    return owned_folder(SCRATCH)


def read_back(out, status, message, mxy, first, module_grid):
    """Per polyline: statistics rows and directions; the mismatch rows; the threshold."""
    if status != 0 and message and message.startswith("the run stopped"):
        return {}, None
    with open(os.path.join(out, run_folder.CONSOLE), encoding="latin-1") as f:
        match = run_folder.SUMMARY.search(f.read())
    if not match:
        raise CliError(f"the run's console in {out} does not hold the summary lines of a complete run")
    polylines, printed = int(match[2]), float(match[6])
    stats, mismatches = run_results.read_queue(os.path.join(out, "QueuedEdit.txt"), polylines)
    last = lasts(first, len(mxy))
    r0, c0 = module_cells(mxy[first])
    r1, c1 = module_cells(mxy[last])
    differences = module_grid[r1, c1] - module_grid[r0, c0]
    threshold = run_results.run_threshold(differences, printed)
    dirs = directions(differences, threshold)
    return {"stats": stats, "against": dirs.against, "along": dirs.along, "flat": dirs.flat,
            "m_number": mismatches["number"], "m_down": mismatches["down"], "m_up": mismatches["up"],
            "m_z_down": mismatches["z_down"], "m_z_up": mismatches["z_up"]}, threshold


def compact_graph(lines, arrays, along, module_grid, back):
    """What the area step needs of every polyline: its two ends (a cut end at its crossing of the
    tile edge), whether they are cuts, on which of the tile's outermost cells they lie, their
    elevations, the directions and the position along the feature; bytes per line."""
    first = arrays["first"]
    n = len(first)
    last = lasts(first, len(arrays["xy"]))
    ends = np.stack([arrays["xy"][first], arrays["xy"][last]], axis=1)
    cross = arrays["cross"]
    at_cut = ~np.isnan(cross[:, :, 0])
    ends[at_cut] = cross[at_cut]
    rows, cols = module_cells(arrays["mxy"][np.stack([first, last], axis=1).ravel()])
    edge = ((rows == 0) * 1 | (rows == CELLS - 1) * 2 | (cols == 0) * 4 | (cols == CELLS - 1) * 8).astype(np.uint8)
    none = np.zeros(n, bool)
    return {"feature": arrays["feature"], "source_fid": arrays["source_fid"], "ends": ends, "at_cut": at_cut,
            "edge": edge.reshape(n, 2), "against": back.get("against", none), "along": back.get("along", none),
            "flat": back.get("flat", none), "key": np.asarray(along, dtype=np.float64),
            "z": module_grid[rows, cols].reshape(n, 2),
            "m_down": back.get("m_down", np.zeros(0, np.int64)),
            "aliases": getattr(lines, "aliases", np.zeros((0, 4))).reshape(-1, 4)}


def run_tile(spec):
    """SPEC: name, west, north, folder, dems (those that cover the tile), lines, layer, fids and rows
    of the features within its margin (or the file of them as planned, "planned"), network_field, snap, split, fill_nodata, force,
    keep_inputs, options, crs. Returns the tile's status, message, figures and compact graph."""
    start = time.perf_counter()
    spec = area_tiles.with_planned(spec)
    folder, west, north = spec["folder"], spec["west"], spec["north"]
    result = {"tile": spec["name"], "polylines": 0, "vertices": 0, "threshold": None, "mismatch_rows": None,
              "graph": None, "reused": False}
    try:
        planned = planned_key(spec)
        if not spec["force"] and not spec.get("verify"):
            # Nothing it reads has changed since its last run (by its stamps): not even read.
            again = stored(folder, planned, "planned_key")
            if again is not None:
                again["seconds"] = time.perf_counter() - start
                return again
        result["planned_key"] = planned
        fids, rows = np.asarray(spec["fids"], dtype=np.int64), np.asarray(spec["rows"], dtype=np.int64)
        type_field = spec["options"].get("type_field")
        direction_field = spec["options"].get("direction_field")
        geoms, wkb, values, *types = area_tiles.read_tile_features(spec["lines"], spec["layer"], fids, rows,
                                                                   spec["network_field"], type_field, direction_field)
        directions = types[1] if direction_field else None
        # The tile's DEM with MARGIN metres around it, where its closed depressions are filled.
        window, covered = read_mosaic(spec["dems"], west, north, spec.get("band"), spec.get("nodata"),
                                      spec.get("z_unit"), MARGIN)
        grid = window[MARGIN:-MARGIN, MARGIN:-MARGIN].copy()
        result["ground"] = ground_look.figures(grid)  # the caller warns once of a DEM that is not bare earth
        key = input_key(spec, window, wkb, values if directions is None else [values, directions])
        if not spec["force"]:
            again = stored(folder, key)
            if again is not None:
                # The same content under new stamps: the record takes them for the next run.
                keep_planned_key(folder, planned)
                again["planned_key"] = planned
                again["seconds"] = time.perf_counter() - start
                return again
        networks = rows if values is None else area_tiles.tile_numbers(values, fids, spec["network_field"],
                                                                       spec["lines"])
        try:
            lines, arrays, along = area_tiles.prepare_tile(geoms, rows, fids, networks, west, north, spec["snap"],
                                                           spec["split"], spec["lines"],
                                                           spec.get("owns", (True,) * 4), spec.get("options"))
        except CliError as e:
            result.update(status="refused", message=str(e))
            return finish(result, start)
        if lines is None:
            result.update(status="empty", message="")
            return finish(result, start)
        result["checks_seconds"] = float(arrays.pop("checks_seconds"))  # the network checks' share of the task
        line_roles(arrays, lines, *area_tiles.tile_roles(spec["options"], geoms, types[0] if types else None))
        if directions is not None:  # what the user knows of each line's direction
            from ...tile.known_directions import direction_codes

            arrays["known"] = direction_codes(directions, spec["options"]["direction_values"])[0][lines.feature]
        result["polylines"], result["vertices"] = lines.count, len(arrays["xy"])
        result["repeated"] = arrays["repeated"].tolist()  # duplicated lines dropped: (fid, fid of the first)
        if not covered or np.isnan(grid).all():
            result.update(status="no data", message="no raster has data on this tile")
            return finish(result, start)
        return run_prepared(spec, result, start, key, lines, arrays, along, grid, window, (wkb, fids))
    except CliError as e:
        result.update(status="refused", message=str(e))
        return finish(result, start)


def line_roles(arrays, lines, feature_role, lakes):
    """The role of each line (and whether each end lies in a waterbody) into ARRAYS, when the
    check gives roles."""
    if feature_role is None:
        return
    from ...tile.feature_roles import end_in_waterbodies

    arrays["role"] = feature_role[lines.feature]
    first = arrays["first"]
    ends = np.stack([first, lasts(first, len(arrays["xy"]))], axis=1).ravel()
    arrays["end_lake"] = end_in_waterbodies(arrays["xy"][ends], lakes, EDGE)


def given_table(spec, arrays, table):
    """What the user knows, for the verdict (analysis/known_verdict): per line its known direction,
    per end whether it is an outlet or a sink given; nothing where the check gives neither."""
    out = {"known": arrays["known"]} if "known" in arrays else {}
    given = spec.get("given")
    if given is not None:
        from ...tile.given_places import end_places

        out["end_given"] = end_places(table["end_xy"], shapely.from_wkb(given["outlets"]),
                                      shapely.from_wkb(given["sinks"]))
    return out


def run_prepared(spec, result, start, key, lines, arrays, along, grid, window=None, source=None):
    folder = spec["folder"]
    filled = 0
    covered = np.isfinite(grid)  # where the data ends, filled or not
    if spec["fill_nodata"]:
        from ...tile.raster_window import fill_holes

        grid, filled = fill_holes(grid)
    module_grid = input_files.module_values(grid)
    if window is not None:  # the margin as the run would read it, the tile as it does
        window = input_files.module_values(window)
        window[MARGIN:-MARGIN, MARGIN:-MARGIN] = module_grid
    first = arrays["first"]
    os.makedirs(folder, exist_ok=True)
    for name in (RESULT, RESULT_ARRAYS):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    keep = spec["keep_inputs"]
    inputs = folder if keep else scratch_folder()
    try:
        dem_path, sdp_path = os.path.join(inputs, "DEMxyz.txt"), os.path.join(inputs, "RawSDPs.txt")
        dem_hash = input_files.write_dem_fast(dem_path, grid, digest=keep)
        sdp_data = input_files.sdp_bytes(arrays["mxy"], lines.piece, arrays["network"])
        write_atomic(sdp_path, sdp_data)
        stamps = {"dem": {"path": dem_path, "sha256": dem_hash}, "sdps": {"path": sdp_path, "sha256": None}}
        if keep:
            stamps["sdps"]["sha256"] = hashlib.sha256(sdp_data).hexdigest()
            write_kept_inputs(spec, folder, arrays, module_grid, filled, stamps, covered)
        status, message = run_folder.run(dem_path, sdp_path, inputs, echo=False, in_process=True, stamps=stamps)
        back, threshold = read_back(inputs, status, message, arrays["mxy"], first, module_grid)
        if not keep:
            shutil.copyfile(os.path.join(inputs, run_folder.CONSOLE), os.path.join(folder, run_folder.CONSOLE))
    finally:
        if not keep:
            shutil.rmtree(inputs, ignore_errors=True)
    result["threshold"] = threshold
    result["filled_cells"] = int(filled)
    if "m_number" in back:
        result["mismatch_rows"] = len(back["m_number"])
    filled_note = filled_text(filled)[0] if filled else ""
    result.update(status="done" if status == 0 else "stopped", message=message or filled_note)
    dropped = len(arrays.get("dropped", ()))
    if dropped:
        # Each is a finding too; the tile says how many.
        note = (f"{dropped} piece{'s' if dropped != 1 else ''} at the tile's edges left out of the run, too short "
                f"for a cell of their own (findings of kind dropped)")
        result["message"] = f"{result['message']}; {note}" if result["message"] else note
    joined = len(arrays["joins"])
    if joined:
        # Ends the run could not hold apart in one cell: joined (or their piece left out), each a finding.
        note = (f"{joined} line end{'s' if joined != 1 else ''} apart in one 1 m cell joined for the run, or their "
                f"piece left out (findings of kind join)")
        result["message"] = f"{result['message']}; {note}" if result["message"] else note
    result["graph"] = compact_graph(lines, arrays, along, module_grid, back)
    evidence_start = time.perf_counter()
    if back:
        table = flow_analysis.tile_table(arrays["xy"], arrays["mxy"], first, module_grid, spec["west"], spec["north"],
                                         arrays["cut"], arrays["cross"], back["along"], back["along"] | back["against"],
                                         tuple(spec.get("open_sides", (True,) * 4)), covered=covered,
                                         storage_mm=spec["options"].get("storage_mm", STORAGE_MM),
                                         window=window, pad=MARGIN if window is not None else 0)
    else:
        table = flow_analysis.blank_table(arrays["xy"], first, arrays["cut"], arrays["cross"])
    if "role" in arrays:  # what the lines' roles change: analysis/line_roles
        table = with_roles(table, arrays["role"], arrays["end_lake"])
        result["graph"]["role"] = arrays["role"]
    table.update(given_table(spec, arrays, table))
    z_geoms = shapely.from_wkb(source[0], on_invalid="ignore") if source is not None else None
    if z_geoms is not None and back:
        table.update(tile_z.tile_z_fields(spec, lines, arrays, z_geoms, module_grid))
    else:
        table.update(z_checks.blank(len(first)))
    result["graph"].update({f"t_{k}": v for k, v in table.items()})
    if back:  # the tile's own embankment bands: the area joins those that meet at its edges
        from ...analysis.embankments import tile_bands

        bands = tile_bands(table, module_grid, spec["west"], spec["north"], result["graph"]["source_fid"])
        if len(bands["length"]):  # most tiles have none, and keep nothing of them
            result["graph"].update({f"b_{k}": v for k, v in bands.items()})
    result["evidence_seconds"] = time.perf_counter() - evidence_start
    result["graph"]["dropped"] = arrays["dropped"].reshape(-1, 4)
    # Only where there are any: each array costs the tile's files a few hundred bytes.
    if len(arrays["joins"]):
        result["graph"]["joins"], result["graph"]["join_fids"] = arrays["joins"], arrays["join_fids"]
    if len(arrays["c_kind"]):
        result["graph"].update({k: v for k, v in arrays.items() if k.startswith("c_")})
    verdict_start = time.perf_counter()
    result["graph"].update(own_parts(result["graph"], table, spec))
    result["verdict_seconds"] = time.perf_counter() - verdict_start
    z_samples = tile_z.dem_samples(spec, z_geoms, source[1], module_grid) if z_geoms is not None else {}
    # Lines without Z keep no Z fields (the verdict of the parts across tiles takes them as blank).
    no_z = not np.isfinite(table["end_zv"]).any()
    kept = {"xy": arrays["xy"], "first": first, "network": arrays["network"], **back, **z_samples,
            **{k: v for k, v in result["graph"].items() if not (no_z and k[2:] in z_checks.STORED)}}
    # The table stays here; the caller gets what joins the tile to the area and its own verdict.
    result["graph"] = sent({k: v for k, v in result["graph"].items() if not k.startswith("t_") and k not in NOT_SENT})
    return finish(result, start, key, folder, kept)


def sent(graph):
    """The graph as it goes to the caller: texts (the findings' messages) as Python strings, not
    numpy's fixed width of four bytes per character of the longest (most of a tile's result)."""
    return {k: v.astype(object) if isinstance(v, np.ndarray) and v.dtype.kind == "U" else v for k, v in graph.items()}


def own_parts(graph, table, spec):
    """The tile's groups of lines and their ports (p_NAME), and the verdict of the groups that
    touch no other tile (v_NAME): the parts it holds alone, unless a feature joins them to
    another tile's (then the area decides them again)."""
    from ..verdict import part_labels, part_verdict

    end_xy = part_verdict.end_positions(graph["ends"])
    group, crossing, ports, port_xy = part_labels.tile_groups(
        end_xy, table["end_cut"] | graph["at_cut"].ravel(), graph["feature"], spec["west"], spec["north"],
        graph["aliases"][:, 2:])
    inner = ~crossing[group] if len(group) else np.zeros(0, bool)
    out = {"p_group": group, "p_crossing": crossing, "p_ports": ports, "p_port_xy": port_xy}
    if inner.any():  # else none: the tile holds no part alone
        record = part_verdict.decide([{"tile": 0, "table": table, "feature": graph["feature"],
                                       "source_fid": graph["source_fid"], "key": graph["key"], "keep": inner,
                                       "end_xy": end_xy}], spec["snap"])
        out.update({f"v_{k}": v for k, v in part_verdict.stored_form(record).items()})
    return out


def write_kept_inputs(spec, folder, arrays, module_grid, filled, stamps, covered=None):
    """With --keep-inputs: tile.json and network.npz beside the inputs, as rillward prepare writes them."""
    record = {"tile": [spec["west"], spec["north"]], "shift": list(shift_of(spec["west"], spec["north"])),
              "crs": spec["crs"], "dem": spec["dems"], "lines": spec["lines"], "options": spec["options"],
              "vertices": len(arrays["xy"]), "polylines": len(arrays["first"]),
              "ends_on_nodata": input_files.ends_on_nodata(arrays, module_grid), "filled_cells": filled,
              "sha256": {"DEMxyz.txt": stamps["dem"]["sha256"], "RawSDPs.txt": stamps["sdps"]["sha256"]}}
    np.savez(os.path.join(folder, "network.part.npz"), grid=module_grid, **arrays,
             **input_files.coverage(covered, module_grid))
    os.replace(os.path.join(folder, "network.part.npz"), os.path.join(folder, input_files.NETWORK_ARRAYS))
    write_atomic(os.path.join(folder, TILE_RECORD), (json.dumps(record, indent=1) + "\n").encode())


def peak_kb():
    """The most memory this worker process, or the largest process it started, has held."""
    import resource

    own = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                own = int(line.split()[1])
    return max(own, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)


def finish(result, start, key=None, folder=None, kept=None):
    result["seconds"] = time.perf_counter() - start
    result["peak_kb"] = peak_kb()
    if key is not None:
        result["key"] = key
        np.savez_compressed(os.path.join(folder, "result.part.npz"), **kept)
        os.replace(os.path.join(folder, "result.part.npz"), os.path.join(folder, RESULT_ARRAYS))
        record = {k: v for k, v in result.items() if k != "graph"}
        record["key"] = key
        write_atomic(os.path.join(folder, RESULT), (json.dumps(record, indent=1) + "\n").encode())
    return result
