"""The subcommands: options checked, one stage called, lines printed."""
