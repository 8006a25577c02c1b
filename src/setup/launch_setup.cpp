/*
 * Builds the setup program's command line and runs it to its end. The quoted program path comes
 * first, then the archive switch, the optional previous version and last the stub's own arguments.
 * Nothing starts unless the whole line fits; the outcome is otherwise whatever LaunchAndWait
 * returns.
 */
#include "setup/launch_setup.h"

#include "setup/child_process.h"
#include "setup/forwarded_arguments.h"

namespace {

// "program" --install-archive="archive" [--previous-version="version"].
// False when it does not fit: only a long previous version can do that.
bool ComposeInstallCommandLine(const LaunchOptions& options, const PathBuffer& program_path,
                               const PathBuffer& archive_path, CommandLineBuffer& command_line) {
  // The chain stops at the first piece that does not fit, so no later, shorter piece can land
  // behind a gap.
  bool fits = CopyInto(command_line, L"\"") && AppendTo(command_line, program_path.Get()) &&
              AppendTo(command_line, L"\"") && AppendTo(command_line, L" --") &&
              AppendTo(command_line, L"install-archive") && AppendTo(command_line, L"=\"") &&
              AppendTo(command_line, archive_path.Get()) && AppendTo(command_line, L"\"");
  // An empty version still gets its switch, with an empty quoted value.
  if (fits && options.previous_version != nullptr) {
    // A previous version of 1.2 adds --previous-version="1.2" behind one space.
    fits = AppendTo(command_line, L" --") && AppendTo(command_line, L"previous-version") &&
           AppendTo(command_line, L"=\"") && AppendTo(command_line, options.previous_version) &&
           AppendTo(command_line, L"\"");
  }
  return fits;
}

}  // namespace

ExitOutcome LaunchSetup(const LaunchOptions& options, const PathBuffer& archive_path,
                        const PathBuffer& setup_path) {
  PathBuffer program_path;
  CopyInto(program_path, setup_path.Get());  // same capacity: always fits

  CommandLineBuffer command_line;
  // Evaluated left to right, so the stub's arguments join only a complete line. They bring their
  // own leading space or tab, or get one inserted, so none is added here.
  if (!ComposeInstallCommandLine(options, program_path, archive_path, command_line) ||
      !AppendForwardedArguments(command_line, options.command_line)) {
    return MakeOutcome(ExitCode::CommandLineOverflow);
  }
  return LaunchAndWait(program_path.Get(), command_line,
                       static_cast<uint32_t>(ExitCode::SetupFileNotFound),
                       static_cast<uint32_t>(ExitCode::SetupPathNotFound),
                       static_cast<uint32_t>(ExitCode::SetupLaunchFailed));
}
