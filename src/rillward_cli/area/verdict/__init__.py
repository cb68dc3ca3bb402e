"""The connected parts across tiles and their verdict."""
