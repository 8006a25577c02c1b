#pragma once

#include <windows.h>

#include "driver/exit_outcome.h"
#include "driver/launch_options.h"
#include "strings/bounded_string.h"

// Writes the payload into work_dir and produces "setup.exe" there. On success
// archive_path names the archive and setup_path the setup program to run.
ExitOutcome UnpackPayload(const LaunchOptions& options, HMODULE module, const PathBuffer& work_dir,
                          PathBuffer& archive_path, PathBuffer& setup_path);
