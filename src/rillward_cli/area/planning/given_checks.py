"""What the user knows, checked before the plan: the direction field is one of the layer's (its
values counted, those it cannot read said once), and the outlets and sinks are read into the
lines' CRS (tile/given_places), so that a file it cannot use is refused before any tile runs."""

import warnings

import numpy as np

from ...errors import CliError, library_message, need
from ...tile import given_places
from ...tile.known_directions import counts_text, direction_codes, parse_direction_values, unreadable_text


def check_given(options, layer, crs, say):
    """Says the directions the field gives; the outlets and sinks in the lines' CRS (CRS: WKT or
    None), as {"outlets": geometries, "sinks": geometries}, or None where neither is given."""
    if options.direction_field is not None:
        values = field_values(options.lines, layer, options.direction_field, "--direction-field")
        names = parse_direction_values(options.direction_values)
        codes, unreadable = direction_codes(values, names)
        if unreadable.any():
            say(f"warning: {unreadable_text(values, unreadable, options.direction_field, names)}")
        say(counts_text(codes, options.direction_field))
    if options.outlets is None and options.sinks is None:
        return None
    given = {"outlets": given_places.read_places(options.outlets, "--outlets", False, crs)
             if options.outlets is not None else None,
             "sinks": given_places.read_places(options.sinks, "--sinks", True, crs)
             if options.sinks is not None else None}
    import shapely

    for name, geoms in given.items():
        if geoms is None:
            given[name] = shapely.points(np.zeros((0, 2)))
        else:
            one = len(geoms) == 1
            what = ("place" if one else "places") + " where water leaves" if name == "outlets" else \
                "closed basin" if one else "closed basins"
            say(f"--{name}: {len(geoms)} {what}, taken at the line ends within {given_places.REACH:g} m of "
                f"{'it' if one else 'them'}")
    return given


def field_values(path, layer, field, option):
    """The values of FIELD of every feature, refused where the layer has no such field."""
    pyogrio = need("gis", "pyogrio")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fields = list(pyogrio.read_info(path, layer=layer)["fields"])
            if field not in fields:
                raise CliError(f"{option} {field}: {path} has no field {field} (its fields: "
                               f"{', '.join(fields) or 'none'})")
            _, _, _, data = pyogrio.raw.read(path, layer=layer, columns=[field], read_geometry=False)
    except CliError:
        raise
    except Exception as e:  # GDAL's errors, whatever the driver
        raise CliError(f"cannot read the line features {path}: {library_message(e)}") from None
    return data[0]
