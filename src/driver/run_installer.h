#pragma once

#include <windows.h>

#include "driver/exit_outcome.h"

// One run of the stub, in its fixed order of stages; returns the outcome
// whose exit code becomes the process exit code.
ExitOutcome RunInstaller(HMODULE module);
