#include "setup/child_process.h"

#include <windows.h>

#include "driver/scoped_handle.h"
#include "strings/fill_bytes.h"

namespace {

// The attribute word of the program path goes into the extra code as the
// system returned it: INVALID_FILE_ATTRIBUTES when nothing is there.
ExitOutcome StartFailure(const wchar_t* program_path, uint32_t file_not_found_code,
                         uint32_t path_not_found_code, uint32_t launch_failed_code) {
  // Read first: any later call may change the thread's last error.
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) {
    return ExitOutcome{file_not_found_code, GetFileAttributesW(program_path)};
  }
  if (error == ERROR_PATH_NOT_FOUND) {
    return ExitOutcome{path_not_found_code, GetFileAttributesW(program_path)};
  }
  return ExitOutcome{launch_failed_code, error};
}

}  // namespace

ExitOutcome LaunchAndWait(const wchar_t* program_path, CommandLineBuffer& command_line,
                          uint32_t file_not_found_code, uint32_t path_not_found_code,
                          uint32_t launch_failed_code) {
  // No STARTF_ flags, no standard handles, no window placement.
  STARTUPINFOW startup;
  FillBytes(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process;
  FillBytes(&process, 0, sizeof(process));

  // The application name alone selects the program: the system never
  // searches for it. Null environment and directory: the stub's own.
  if (!CreateProcessW(program_path, command_line.Get(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return StartFailure(program_path, file_not_found_code, path_not_found_code,
                        launch_failed_code);
  }
  CloseHandle(process.hThread);
  // Closed on every path below, after the outcome and its last error are taken.
  ScopedHandle child(process.hProcess);

  if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0) {
    return MakeOutcome(ExitCode::ProcessWaitFailed, GetLastError());
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(child.get(), &exit_code)) {
    return MakeOutcome(ExitCode::ProcessWaitFailed, GetLastError());
  }
  // Passed on whole: no translation, no range check.
  return ExitOutcome{exit_code, 0};
}
