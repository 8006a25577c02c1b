#pragma once

#include <stdint.h>

#include "driver/exit_outcome.h"
#include "strings/bounded_string.h"

// Starts program_path as a child without a window and waits for it without a
// time limit. The child inherits the stub's environment and current
// directory but none of its handles. command_line must begin with the quoted
// program path; the system may write into it during the call.
//
// A child that ran to its end gives {its exit code, 0}, whatever the value. A
// failed start gives one of the caller's three codes: file_not_found_code or
// path_not_found_code with the program path's attribute word as extra code,
// launch_failed_code with the system error. A failed wait or exit-code read
// gives {ProcessWaitFailed, last error}.
ExitOutcome LaunchAndWait(const wchar_t* program_path, CommandLineBuffer& command_line,
                          uint32_t file_not_found_code, uint32_t path_not_found_code,
                          uint32_t launch_failed_code);
