"""What one tile's task does on a worker."""
