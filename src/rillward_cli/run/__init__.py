"""A run of the module: its folder and lock, and its results read back."""
