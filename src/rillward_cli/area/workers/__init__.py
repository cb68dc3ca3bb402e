"""Where the work runs: the Dask cluster, its workers and their deaths."""
