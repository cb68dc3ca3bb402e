"""The lines' roles checked before the plan: the type field is one of the layer's, its values
the map does not hold are said once with their counts (they are streams), and the waterbodies
are polygons in the lines' CRS."""

import warnings

import numpy as np

from ...errors import CliError, library_message, need
from ...tile.feature_roles import ROLES, parse_type_map, read_waterbodies, unknown_text, value_roles


def check_roles(options, layer, lines_crs, say):
    """Refuses a type field the layer lacks and waterbodies that hold no polygons or lie in another
    CRS; says which values are taken as streams and how many lines of each role there are."""
    pyogrio = need("gis", "pyogrio")
    if options.type_field is not None:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                fields = list(pyogrio.read_info(options.lines, layer=layer)["fields"])
                if options.type_field not in fields:
                    raise CliError(f"--type-field {options.type_field}: {options.lines} has no field "
                                   f"{options.type_field} (its fields: {', '.join(fields) or 'none'})")
                _, _, _, data = pyogrio.raw.read(options.lines, layer=layer, columns=[options.type_field],
                                                 read_geometry=False)
        except CliError:
            raise
        except Exception as e:  # GDAL's errors, whatever the driver
            raise CliError(f"cannot read the line features {options.lines}: {library_message(e)}") from None
        roles, known = value_roles(data[0], parse_type_map(options.type_map))
        if not known.all():
            say(f"warning: {unknown_text(data[0], known, options.type_field)}")
        counts = np.bincount(roles, minlength=len(ROLES))
        say("roles by " + options.type_field + ": " +
            ", ".join(f"{ROLES[k]} {counts[k]}" for k in range(len(ROLES)) if counts[k]))
    if options.waterbodies is not None:
        read_waterbodies(options.waterbodies)
        info_crs = waterbody_crs(pyogrio, options.waterbodies)
        if info_crs and lines_crs and not same_crs(info_crs, lines_crs):
            raise CliError(f"--waterbodies {options.waterbodies} is in another CRS than the lines: reproject it into "
                           f"theirs")


def waterbody_crs(pyogrio, path):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return pyogrio.read_info(path)["crs"]
    except Exception:  # read above already; a CRS it cannot tell is not compared
        return None


def same_crs(a, b):
    from rasterio.crs import CRS

    from ...tile.raster_window import horizontal

    try:
        return horizontal(CRS.from_user_input(a)) == horizontal(CRS.from_user_input(b))
    except Exception:  # a CRS rasterio cannot read is not compared
        return True
