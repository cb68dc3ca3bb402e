"""One tile of an area check, as a task on a worker: its DEM window from whichever rasters cover
it, its input set in DIR/tiles/E_N/, the module's run there, and the run's results read back.
A tile whose inputs and options are those of its last finished run gives that run's results
again, without running."""

import hashlib
import json
import os
import time

import numpy as np

from . import flow_analysis, prepare, run_data, run_folder, tile_files
from .errors import CliError, library_message, need
from .flow import directions
from .tile_frame import CELLS, SIZE, TILE_RECORD

RESULT = "result.json"
# What a tile's results hold; a result of another form is not reused.
RESULT_FORM = 2
RESULT_ARRAYS = "result.npz"
FINISHED = ("done", "stopped")


def read_mosaic(paths, west, north):
    """The tile's 1 m grid from every raster that covers part of it (the first one wins where they
    overlap); NaN where none has data. Returns (grid, whether any raster covers it)."""
    rasterio = need("gis", "rasterio")
    from rasterio.enums import Resampling
    from rasterio.transform import from_origin
    from rasterio.warp import reproject

    grid = np.full((CELLS, CELLS), np.nan)
    covered = False
    for path in paths:
        try:
            with rasterio.open(path) as src:
                left, bottom, right, top = src.bounds
                if left >= west + SIZE or right <= west or bottom >= north or top <= north - SIZE:
                    continue
                covered = True
                part = np.full((CELLS, CELLS), np.nan)
                frame = src.crs if src.crs is not None else rasterio.crs.CRS.from_epsg(3857)
                reproject(source=rasterio.band(src, 1), destination=part, src_transform=src.transform,
                          src_crs=frame, src_nodata=src.nodata, dst_transform=from_origin(west, north, 1.0, 1.0),
                          dst_crs=frame, dst_nodata=np.nan, resampling=Resampling.bilinear)
        except (rasterio.errors.RasterioError, OSError) as e:
            raise CliError(f"cannot read the raster {path}: {library_message(e)}") from None
        part[~np.isfinite(part)] = np.nan
        grid = np.where(np.isnan(grid), part, grid)
    return grid, covered


def write_atomic(path, data):
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)


def stored(folder, key):
    """The results of the tile's last finished run, when its inputs and options were these."""
    try:
        with open(os.path.join(folder, RESULT)) as f:
            result = json.load(f)
        if result.get("key") != key or result.get("status") not in FINISHED:
            return None
        with np.load(os.path.join(folder, RESULT_ARRAYS), allow_pickle=False) as a:
            result["arrays"] = {k: a[k] for k in a.files}
        result["reused"] = True
        return result
    except (OSError, ValueError, KeyError):
        return None


def read_back(folder, status, message, cross, sides):
    """Per polyline: statistics rows and directions, and the tile's table for the verdict (its
    fields as t_NAME); the mismatch rows."""
    if status != 0 and message and message.startswith("the run stopped"):
        return {}, None
    record = run_folder.load_run(folder, inputs_known=True)
    net = run_data.load_network(record)
    stats, mismatches = run_data.read_queue(os.path.join(folder, "QueuedEdit.txt"), record["polylines"])
    differences = run_data.endpoint_differences(net)
    threshold = run_data.run_threshold(differences, record["threshold"])
    dirs = directions(differences, threshold)
    arrays = {"stats": stats, "against": dirs.against, "along": dirs.along, "flat": dirs.flat,
              "m_number": mismatches["number"], "m_down": mismatches["down"], "m_up": mismatches["up"],
              "m_z_down": mismatches["z_down"], "m_z_up": mismatches["z_up"]}
    started = time.perf_counter()
    table = flow_analysis.tile_table(net.xy, net.mxy, net.first, net.grid, net.west, net.north, net.cut, cross,
                                     dirs.along, dirs.decided, sides)
    arrays.update({f"t_{k}": v for k, v in table.items()})
    arrays["evidence_seconds"] = np.array(time.perf_counter() - started)
    return arrays, threshold


def run_tile(spec):
    """SPEC: name, west, north, folder, dems, fill_nodata, force, options, crs, arrays (network.npz's
    arrays but the grid). Returns the tile's status, message, figures and result arrays."""
    start = time.perf_counter()
    folder, west, north = spec["folder"], spec["west"], spec["north"]
    arrays = spec["arrays"]
    result = {"tile": spec["name"], "polylines": len(arrays["first"]), "vertices": len(arrays["xy"]),
              "threshold": None, "mismatch_rows": None, "arrays": {}, "reused": False}
    try:
        os.makedirs(folder, exist_ok=True)
        grid, covered = read_mosaic(spec["dems"], west, north)
        if not covered or np.isnan(grid).all():
            result.update(status="no data", message="no raster has data on this tile")
            return finish(result, start, None, folder)
        filled = 0
        if spec["fill_nodata"]:
            from .raster_window import fill_holes

            grid, filled = fill_holes(grid)
        module_grid = prepare.module_values(grid)
        dem_data = tile_files.dem_bytes(grid)
        first = arrays["first"]
        piece = np.repeat(np.arange(len(first)), np.diff(np.r_[first, len(arrays["xy"])]))
        sdp_data = prepare.sdp_bytes(arrays["mxy"], piece, arrays["network"])
        key = hashlib.sha256(dem_data + sdp_data + json.dumps([spec["options"], spec.get("open_sides"), RESULT_FORM],
                                                              sort_keys=True).encode()).hexdigest()
        if not spec["force"]:
            again = stored(folder, key)
            if again is not None:
                again["seconds"] = time.perf_counter() - start
                return again
        for name in (RESULT, RESULT_ARRAYS):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        write_atomic(os.path.join(folder, "DEMxyz.txt"), dem_data)
        write_atomic(os.path.join(folder, "RawSDPs.txt"), sdp_data)
        np.savez(os.path.join(folder, "network.part.npz"), grid=module_grid, **arrays)
        os.replace(os.path.join(folder, "network.part.npz"), os.path.join(folder, prepare.NETWORK_ARRAYS))
        on_nodata = prepare.ends_on_nodata(arrays, module_grid)
        record = {"tile": [west, north], "shift": [west - 308000.0, north - 4409000.0], "crs": spec["crs"],
                  "dem": spec["dems"], "lines": spec["lines"], "options": spec["options"],
                  "vertices": len(arrays["xy"]), "polylines": len(first), "ends_on_nodata": on_nodata,
                  "filled_cells": filled,
                  "sha256": {"DEMxyz.txt": hashlib.sha256(dem_data).hexdigest(),
                             "RawSDPs.txt": hashlib.sha256(sdp_data).hexdigest()}}
        write_atomic(os.path.join(folder, TILE_RECORD), (json.dumps(record, indent=1) + "\n").encode())
        dem_path, sdp_path = os.path.join(folder, "DEMxyz.txt"), os.path.join(folder, "RawSDPs.txt")
        stamps = {"dem": {"path": dem_path, "sha256": record["sha256"]["DEMxyz.txt"]},
                  "sdps": {"path": sdp_path, "sha256": record["sha256"]["RawSDPs.txt"]}}
        status, message = run_folder.run(dem_path, sdp_path, folder, echo=False, in_process=True, stamps=stamps)
        back, threshold = read_back(folder, status, message, arrays["cross"], spec.get("open_sides", (True,) * 4))
        if "evidence_seconds" in back:
            result["evidence_seconds"] = float(back.pop("evidence_seconds"))
        result["arrays"] = back
        result["threshold"] = threshold
        if "m_number" in back:
            result["mismatch_rows"] = len(back["m_number"])
        result.update(status="done" if status == 0 else "stopped", message=message or "")
        return finish(result, start, key, folder)
    except CliError as e:
        result.update(status="refused", message=str(e))
        return finish(result, start, None, folder)


def peak_kb():
    """The most memory this worker process, or the largest process it started, has held."""
    import resource

    own = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                own = int(line.split()[1])
    return max(own, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)


def finish(result, start, key, folder):
    result["seconds"] = time.perf_counter() - start
    result["peak_kb"] = peak_kb()
    if key is not None:
        np.savez(os.path.join(folder, "result.part.npz"), **result["arrays"])
        os.replace(os.path.join(folder, "result.part.npz"), os.path.join(folder, RESULT_ARRAYS))
        kept = {k: v for k, v in result.items() if k != "arrays"}
        kept["key"] = key
        write_atomic(os.path.join(folder, RESULT), (json.dumps(kept, indent=1) + "\n").encode())
    return result
