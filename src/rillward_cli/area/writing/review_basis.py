"""What the findings of a check were drawn from, kept as DIR/tiles/review.json: the options that
decide findings and, per tile, a key of its data (its features' ids and content hashes, its
rasters' files by size and time). The next check tells with it a finding gone because the data
changed there (fixed) from one gone because only an option changed (withdrawn: `--snap` alone)."""

import hashlib
import json
import os

import numpy as np

RECORD = os.path.join("tiles", "review.json")
# The options whose change alone can make a finding go away (the data staying as it was).
DECIDING = ("snap", "split", "fill_nodata", "network_field", "band", "nodata", "z_unit")
ROLES_GIVEN = ("type_field", "type_map", "waterbodies")
KNOWN_GIVEN = ("direction_field", "direction_values", "outlets", "sinks")  # what the user knows


def tile_key(layer, tile, raster_files):
    """The key of a tile's data: its features (ids, content hashes) and its rasters' files."""
    h = hashlib.blake2b(digest_size=12)
    h.update(repr(layer).encode())
    h.update(np.ascontiguousarray(tile.fids, np.int64).tobytes())
    if tile.hashes is not None:
        h.update(np.ascontiguousarray(tile.hashes).tobytes())
    for path in sorted(tile.rasters):
        for f in sorted(raster_files[path]):
            try:
                st = os.stat(f)
                h.update(repr((f, st.st_size, st.st_mtime_ns)).encode())
            except OSError:
                h.update(repr((f, None)).encode())
    return h.hexdigest()


def basis(options, layer, keys):
    """What this check's findings are drawn from: its deciding options and KEYS ({tile: tile_key})."""
    rules = options.tile_rules(layer)
    # The lines' roles and what the user knows, where given (a check without them keeps the record it had).
    roles = {k: rules[k] for k in ROLES_GIVEN + KNOWN_GIVEN if k in rules}
    return {"options": {**{k: rules.get(k) for k in DECIDING}, **roles}, "tiles": dict(keys)}


def read(out):
    try:
        with open(os.path.join(out, RECORD)) as f:
            record = json.load(f)
        return record if isinstance(record.get("tiles"), dict) else None
    except (OSError, ValueError, AttributeError):
        return None


def remember(out, now):
    path = os.path.join(out, RECORD)
    with open(path + ".part", "w") as f:
        json.dump(now, f)
    os.replace(path + ".part", path)


def neighbours(name):
    """The tile NAME and the eight around it (a finding's line may reach into them)."""
    try:
        e, n = (int(v) for v in str(name).split("_"))
    except ValueError:
        return [str(name)]
    return [f"{e + de}_{n + dn}" for de in (-1, 0, 1) for dn in (-1, 0, 1)]


def gone_as(last, now, not_done=()):
    """A function of the tiles of findings the last check gave and this one does not: per row
    "withdrawn" (the options that decide findings changed since LAST, and the data of its tile
    and of those around it did not), "unchecked" (its tile is among NOT_DONE: refused, stopped or
    failed this time, so nothing of it was found or not found), else "fixed". None when every
    such finding is fixed (no record of the last check, its options kept, every tile done)."""
    not_done = {str(t) for t in not_done}
    changed = last is not None and last.get("options") != now["options"]
    if not changed and not not_done:
        return None
    before, after = (last or {}).get("tiles", {}), now["tiles"]

    def same(name):
        return all(before.get(t) == after.get(t) for t in neighbours(name)) and str(name) in after

    def why(name):
        if name in not_done:
            return "unchecked"
        return "withdrawn" if changed and same(name) else "fixed"

    def rows(tiles):
        said = {t: why(t) for t in {str(t) for t in tiles}}
        return [said[str(t)] for t in tiles]

    return rows
