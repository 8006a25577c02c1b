"""What every tool does around its job: command line, start and end, stopping, children, temporaries, paths, progress, summary, version."""
