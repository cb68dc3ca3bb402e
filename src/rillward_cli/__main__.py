"""The rillward command-line tool: from GIS data to the module's input files (prepare), a
run of the module into a folder (run), a report of what the run found (report), and the check
of a whole area on Dask (check)."""
import sys

from .cli import main

# Guarded: the area check's worker processes start by importing the main module.
if __name__ == "__main__":
    sys.exit(main())
