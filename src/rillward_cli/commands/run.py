"""rillward run: one run of the module on the two input files, its console shown as it comes, what
went wrong on stderr, and what its own words do not say."""

import sys

from ..run import folder


def run(dem, sdps, out):
    status, message = folder.run(dem, sdps, out)
    if message:
        print(f"rillward run: error: {message}", file=sys.stderr)
    elif status == 0:
        # The run's own words would have a reader believe the lines' directions were checked.
        print(f"rillward run: the run compares elevations only where lines meet, at its nodes: its \"validated\" and "
              f"its \"treated polylines with monotonicity errors\" speak of those nodes, not of lines digitised the "
              f"wrong way; rillward report {out} gives each line's direction and what to fix", file=sys.stderr)
    return status
