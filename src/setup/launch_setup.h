#pragma once

#include "driver/exit_outcome.h"
#include "driver/launch_options.h"
#include "strings/bounded_string.h"

// Runs setup_path with the archive, the previous version and the stub's own
// arguments, waits for it and returns its exit code as the outcome.
ExitOutcome LaunchSetup(const LaunchOptions& options, const PathBuffer& archive_path,
                        const PathBuffer& setup_path);
