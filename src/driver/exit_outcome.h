#pragma once

#include <stdint.h>

// The stub's own exit codes. A child program's exit code shares this number
// space and passes through unchanged.
enum class ExitCode : uint32_t {
  Success = 0,
  InitializationFailed = 101,
  CommandLineOverflow = 105,
  ProcessWaitFailed = 107,
  PathOverflow = 108,
  WorkDirUnavailable = 109,
  InstalledSetupNotFound = 110,
  InstalledVersionMismatch = 111,
  ArchiveExtractionFailed = 112,
  SetupExpansionFailed = 115,
  SetupExtractionFailed = 116,
  WorkDirAclFailed = 117,
  RejectedSwitch = 118,
  PatchSetupFileNotFound = 119,
  PatchSetupPathNotFound = 120,
  PatchSetupLaunchFailed = 121,
  SetupFileNotFound = 122,
  SetupPathNotFound = 123,
  SetupLaunchFailed = 124,
};

// How a stage ended. exit_code alone decides success (0); extra_code carries
// a detail such as a Windows error code.
struct ExitOutcome {
  uint32_t exit_code;
  uint32_t extra_code;

  bool Succeeded() const { return exit_code == 0; }
};

constexpr ExitOutcome MakeOutcome(ExitCode code, uint32_t extra_code = 0) {
  return ExitOutcome{static_cast<uint32_t>(code), extra_code};
}
