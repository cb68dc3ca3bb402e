"""The results on disk: parts, blocks, the assembled network and its update."""
