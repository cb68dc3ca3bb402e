"""A re-run of a check with nothing changed. The last complete check leaves DIR/check.json: the
options, every file it read (path, size, modification time: the rasters as given and each one's
own files, such as a VRT's sources; the line features' files), every file kept in DIR/tiles/, and
its closing summary; network.gpkg and overview.png need only be there. When all of them are still
as recorded, the check says so and gives that summary again, without a cluster, a plan or a
tile task, and every file stays as it is. Anything else runs the check, whose tiles are then
reused one by one by their own keys."""

import glob
import json
import os
import time

from ... import fs_paths

RECORD = "check.json"
# The record's form: a record of another form is not trusted.
FORM = 1
TRANSIENT = ".rillward-"  # the workers' notes of their attempts, removed when a check ends
ATTEMPTS = TRANSIENT + "attempts"  # in a task's folder: the workers that started it


def stamp(path):
    try:
        st = fs_paths.stat_of(path)
    except OSError:
        return [path, None, None]
    if st is None:  # a remote file: never taken as unchanged
        return [path, None, time.time_ns()]
    return [path, st.st_size, st.st_mtime_ns]


def line_files(path):
    """The files of a vector dataset: the path and its siblings of the same name (a Shapefile's
    .dbf, .shx, .prj, ...; a GeoPackage's -wal), or the files of a folder (a FileGDB)."""
    if fs_paths.virtual(path):
        return [path]
    path = os.path.abspath(path)
    if os.path.isdir(path):  # a FileGDB: the files it holds change, not the folder
        return sorted([path] + [e.path for e in os.scandir(path) if e.is_file()])
    stem = os.path.splitext(path)[0]
    siblings = glob.glob(glob.escape(stem) + ".*") + glob.glob(glob.escape(path) + "-wal")
    return sorted(set([path] + siblings))


def kept_files(out, names):
    """Every file kept in the tiles' folders; whether network.gpkg and overview.png are there."""
    tiles = os.path.join(out, "tiles")
    found = []
    try:
        folders = sorted(e.name for e in os.scandir(tiles) if e.is_dir())
    except OSError:
        folders = []
    for folder in folders:
        found.append([f"tiles/{folder}/", 0, 0])
        with os.scandir(os.path.join(tiles, folder)) as entries:
            for e in entries:
                if e.name.startswith(TRANSIENT) or ".part" in e.name:  # notes and files of a check under way
                    continue
                st = e.stat()
                found.append([f"tiles/{folder}/{e.name}", st.st_size, st.st_mtime_ns])
    # The blocks layout's files (its index, VRTs and blocks), as written.
    for sub in ("network", "network/blocks"):
        try:
            with os.scandir(os.path.join(out, sub)) as entries:
                for e in entries:
                    if e.is_file() and not e.name.startswith(TRANSIENT) and ".part" not in e.name:
                        st = e.stat()
                        found.append([f"{sub}/{e.name}", st.st_size, st.st_mtime_ns])
        except OSError:
            pass
    found.sort()
    # The results only need to be there: opening them in a GIS may touch them.
    return found + [[name, os.path.exists(os.path.join(out, name))] for name in names]


def inputs_of(options, raster_files, lines_path):
    return {"form": FORM, "options": options, "rasters": [stamp(p) for p in raster_files],
            "lines": [stamp(p) for p in line_files(lines_path)]}


def forget(out):
    """Before a check writes anything: the record no longer holds."""
    try:
        os.remove(os.path.join(out, RECORD))
    except OSError:
        pass


def unchanged(out, options, names):
    """The last complete check's summary and exit status when nothing it read or wrote has changed
    since; else None."""
    try:
        with open(os.path.join(out, RECORD)) as f:
            record = json.load(f)
        if record.get("form") != FORM or record.get("options") != options:
            return None
        files = [r[0] for r in record["inputs"]["rasters"]]
        now = inputs_of(options, files, options["lines"])
        if now != record["inputs"] or kept_files(out, names) != record["kept"]:
            return None
        return record["summary"], int(record["status"])
    except (OSError, ValueError, KeyError, TypeError, IndexError):
        return None


def remember(out, options, raster_files, names, summary, status):
    """The record of a complete check, written last."""
    record = {"form": FORM, "options": options, "inputs": inputs_of(options, raster_files, options["lines"]),
              "kept": kept_files(out, names), "summary": summary, "status": status}
    path = os.path.join(out, RECORD)
    with open(path + ".part", "w") as f:
        json.dump(record, f)
    os.replace(path + ".part", path)
