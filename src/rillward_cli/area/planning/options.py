"""What a check is asked to do, as one value: its inputs, the rules its tiles are prepared by, and
the cluster it runs on. Built once by the command; the tiles' specs and the resume's record are
derived from it."""

import dataclasses
import os

from ...analysis.network_checks import MIN_LINK, OVERSHOOT
from ...analysis.depressions import STORAGE_MM


@dataclasses.dataclass(frozen=True)
class CheckOptions:
    dems: tuple
    lines: str
    out: str
    snap: float = None
    split: bool = True
    fill_nodata: bool = False
    network_field: str = None
    layer: str = None
    band: int = None
    nodata: float = None
    keep_inputs: bool = False
    force: bool = False
    workers: int = None
    scheduler: str = None
    dashboard: bool = False
    no_worker_timeout: float = 60.0
    corrected: str = None
    accept: str = None
    connect_timeout: float = 20.0
    verify: bool = False
    layout: str = None  # single, blocks; None: by the area's size
    accept_layer: str = None  # the one layer of --accept read; None: every layer with geometry
    accept_kinds: tuple = None  # the kinds of findings the places accept; None: the default ones
    storage_mm: float = STORAGE_MM
    min_link: float = MIN_LINK  # the network checks' tolerances
    min_vertex_gap: float = None
    overshoot: float = OVERSHOOT
    z_unit: str = None  # m, ft, us-ft: the DEM's vertical unit; None: as the rasters say (metres when they do not)
    type_field: str = None  # the field of the lines' types (tile/feature_roles)
    type_map: str = None  # --type-map as given: VALUE:ROLE,... over the defaults
    waterbodies: str = None  # polygons: lines inside are artificial paths
    z_tolerance: float = None  # metres a vertex's Z may lie from the DEM; None: from the DEM's noise
    z: str = "keep"  # the corrected copy's Z: keep, dem, monotonic
    swap_fields: tuple = ()  # (FROM, TO) pairs swapped where the copy reverses a line
    culverts: bool = False  # the corrected copy cut at its culverts, a connector across each
    direction_field: str = None  # the field of the directions the user knows (tile/known_directions)
    direction_values: str = None  # --direction-values as given: W,A,U; None: with, against, unknown
    outlets: str = None  # points where water leaves (tile/given_places)
    sinks: str = None  # points or polygons of closed basins that hold their water

    def tile_rules(self, layer):
        """What decides a tile's results (its key holds them), with the layer the check reads."""
        return {"snap": self.snap, "split": bool(self.split), "fill_nodata": bool(self.fill_nodata),
                "network_field": self.network_field, "layer": layer, "keep_inputs": bool(self.keep_inputs),
                "band": self.band, "nodata": self.nodata, "storage_mm": float(self.storage_mm),
                "min_link": self.min_link, "min_vertex_gap": self.min_vertex_gap, "overshoot": self.overshoot,
                **({"z_unit": self.z_unit} if self.z_unit is not None else {}), **self.role_rules(), **self.z_rules(),
                **self.given_rules()}

    def role_rules(self):
        """The lines' roles, when given: the type field, its map, the waterbodies' file by its
        stamp (path, size, time)."""
        from ...tile.feature_roles import map_as_given, parse_type_map
        from .resume import stamp

        rules = {}
        if self.type_field is not None:
            rules.update(type_field=self.type_field, type_map=map_as_given(parse_type_map(self.type_map)))
        if self.waterbodies is not None:
            from ...fs_paths import absolute

            rules["waterbodies"] = stamp(absolute(self.waterbodies))
        return rules

    def given_rules(self):
        """What the user knows, when given: the direction field and its values, the files of the
        outlets and sinks by their stamps."""
        from ...fs_paths import absolute
        from ...tile.known_directions import parse_direction_values
        from .resume import stamp

        rules = {}
        if self.direction_field is not None:
            rules.update(direction_field=self.direction_field,
                         direction_values=list(parse_direction_values(self.direction_values)))
        for name in ("outlets", "sinks"):
            if getattr(self, name) is not None:
                rules[name] = stamp(absolute(getattr(self, name)))
        return rules

    def z_rules(self):
        """What of the lines' Z decides a tile's results: the tolerance, and whether it samples the
        DEM at the features' own vertices for a corrected copy in 3D."""
        return {"z_tolerance": self.z_tolerance, "z_samples": bool(self.corrected) and (self.z != "keep" or bool(self.culverts))}

    def as_given(self):
        """What decides a check's results, as given (the cluster does not): the resume's record."""
        from ...fs_paths import absolute
        from .resume import line_files, stamp

        return {"dems": [absolute(p) for p in self.dems], "lines": absolute(self.lines),
                **self.tile_rules(self.layer),
                "corrected": os.path.abspath(self.corrected) if self.corrected else None,
                "z": self.z, "swap_fields": [list(p) for p in self.swap_fields], "culverts": bool(self.culverts),
                "accept": [stamp(f) for f in line_files(absolute(self.accept))] if self.accept else None,
                "accept_layer": self.accept_layer,
                "accept_kinds": list(self.accept_kinds) if self.accept_kinds else None, "layout": self.layout}
