"""One tile, from GIS data to the input set of a run of the module."""
