"""The rillward command-line tool: from GIS data to the module's input files (prepare), a
run of the module into a folder (run), and a map of what the run found (report)."""
