"""The lines' own Z on one tile's task: the Z of its pieces' vertices taken from the features as
read, measured against the tile's DEM (analysis/z_checks), and, for a corrected copy in 3D, the
DEM at every vertex of the features that lies on the tile's square (kept in result.npz as
zd_fid, zd_vertex, zd_dem: the feature's id, the vertex's place among its coordinates, the DEM)."""

import numpy as np
import shapely

from ...analysis import z_checks
from ...analysis.profiles import sample
from ...tile.frame import SIZE

SAMPLES = ("zd_fid", "zd_vertex", "zd_dem")


def tile_z_fields(spec, lines, arrays, geoms, grid):
    """The Z fields of the tile's table for its pieces, from GEOMS (the features as read, Z
    included; indexed as lines.feature indexes them)."""
    return z_checks.z_fields(geoms, arrays["xy"], arrays["first"], lines.feature, grid, spec["west"], spec["north"],
                             spec["options"].get("z_tolerance"), arrays["cut"], spec["snap"])


def dem_samples(spec, geoms, fids, grid):
    """The DEM at every vertex of the features (GEOMS, their ids FIDS) on the tile's square (west
    and north sides included, east and south not: each vertex on one square), for the copy."""
    if not spec["options"].get("z_samples"):
        return {}
    west, north = spec["west"], spec["north"]
    ok = ~shapely.is_missing(geoms)
    xy, owner = shapely.get_coordinates(geoms[ok], return_index=True)
    rows = np.flatnonzero(ok)[owner]
    start = np.r_[True, owner[1:] != owner[:-1]] if len(owner) else np.zeros(0, bool)
    index = np.arange(len(owner)) - np.maximum.accumulate(np.where(start, np.arange(len(owner)), 0))
    on = (xy[:, 0] >= west) & (xy[:, 0] < west + SIZE) & (xy[:, 1] <= north) & (xy[:, 1] > north - SIZE)
    dem = sample(grid, xy[on], west, north, beside=True)
    return {"zd_fid": np.asarray(fids, np.int64)[rows[on]], "zd_vertex": index[on].astype(np.int32),
            "zd_dem": dem.astype(np.float32)}  # a DEM's own precision: a tile folder stays small


def gathered(folders):
    """The DEM samples of the tiles' results in FOLDERS, as one set (a tile without them adds none)."""
    import os

    from ..planning.outputs import RESULT_ARRAYS

    got = {k: [] for k in SAMPLES}
    for folder in folders:
        try:
            with np.load(os.path.join(folder, RESULT_ARRAYS), allow_pickle=False) as a:
                if "zd_fid" in a.files:
                    for k in SAMPLES:
                        got[k].append(a[k])
        except (OSError, ValueError):
            continue
    empty = {"zd_fid": np.zeros(0, np.int64), "zd_vertex": np.zeros(0, np.int32), "zd_dem": np.zeros(0)}
    return {k: np.concatenate(v) if v else empty[k] for k, v in got.items()}
