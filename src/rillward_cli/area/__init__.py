"""The area check on Dask: plan, tiles, tasks, cluster, the area step, parts and assembly."""
