#pragma once

#include <stdint.h>

#include "driver/exit_outcome.h"
#include "driver/launch_options.h"

// The success marker left in "InstallerExtraCode1" after a run that exits 0.
inline constexpr uint32_t kSuccessExtraCode = 0x20000;

// Appends "-full" to the client-state value "ap" unless it already ends so.
void AppendFullSuffix(const LaunchOptions& options);

// Records a failed outcome (unless a result is already recorded) or the
// success marker in the client-state key.
void ReportInstallOutcome(const LaunchOptions& options, ExitOutcome outcome);
