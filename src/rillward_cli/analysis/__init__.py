"""The verdict and the findings: arrays in, arrays out, no files."""
