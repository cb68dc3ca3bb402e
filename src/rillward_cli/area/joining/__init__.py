"""The tiles' results joined as they come."""
