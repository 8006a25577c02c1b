"""Around every tool's job: options, start and end, signals, children, temporaries, paths."""
