"""What the check is asked and what it will do: options, input checks, the plan, resume."""
