#pragma once

#include "driver/exit_outcome.h"
#include "strings/bounded_string.h"

// Finds the setup program of the installed version through the client-state
// value "UninstallString" of app_id in the run's scope and checks that it
// names previous_version (a plain substring test, ASCII case folded; absent
// or empty passes). On success setup_path holds the path with one outer pair
// of double quotes removed; otherwise its content means nothing.
ExitOutcome FindInstalledSetup(bool system_level, const wchar_t* app_id,
                               const wchar_t* previous_version, PathBuffer& setup_path);
