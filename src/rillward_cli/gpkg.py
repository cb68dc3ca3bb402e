"""GeoPackage layers written through GDAL, as the report and the check write them: the file's settings
and one layer writer."""

import numpy as np
import shapely

from .errors import need

# The file is written under a temporary name and renamed when whole, so SQLite's own journal and
# syncs buy nothing here.
FAST_SQLITE = {"OGR_SQLITE_SYNCHRONOUS": "OFF", "OGR_SQLITE_JOURNAL": "OFF", "OGR_SQLITE_CACHE": "512"}
# GeoPackage 1.2: what every GDAL since 2.2 and every QGIS since 3.0 opens without a warning (the
# wheels' GDAL would write 1.4). Each layer gets its R-tree, which GDAL builds after the insert.
GPKG_OPTIONS = {"VERSION": "1.2"}
LAYER_OPTIONS = {"SPATIAL_INDEX": "YES"}


def quoted(name):
    """NAME as an SQLite identifier: in double quotes, its own double quotes doubled, so that no
    name (a source field's, a layer's) is ever read as SQL."""
    return '"' + str(name).replace('"', '""') + '"'


def write_layer(path, layer, geometries, geometry_type, fields, crs, masks=None, first=False, index=True):
    pyogrio = need("report", "pyogrio")
    pyogrio.set_gdal_config_options(FAST_SQLITE)
    names = list(fields)
    data = [fields[n] for n in names]
    mask = [None if masks is None or n not in masks else masks[n] for n in names]
    pyogrio.raw.write(path, shapely.to_wkb(geometries) if len(geometries) else np.array([], dtype=object), data,
                      names, field_mask=mask, layer=layer, driver="GPKG", geometry_type=geometry_type, crs=crs,
                      append=not first, promote_to_multi=False,
                      layer_options=LAYER_OPTIONS if index else {"SPATIAL_INDEX": "NO"},
                      dataset_options=GPKG_OPTIONS if first else None)
