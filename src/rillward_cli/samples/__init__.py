"""Generated data for the demo, the tests, the benchmark and the tools."""
