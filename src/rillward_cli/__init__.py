"""The rillward command-line tool: from GIS data to the module's input files (prepare), a run of
the module into a folder (run), what the run found as layers and a map (report), and a whole area
checked tile by tile on Dask (check)."""
