#include "payload/unpack_payload.h"

#include "payload/cabinet_expansion.h"
#include "payload/payload_resource.h"
#include "setup/child_process.h"
#include "setup/forwarded_arguments.h"
#include "setup/installed_setup.h"

namespace {

// Writes every resource of one type into the work directory. False when the
// enumeration failed or was stopped; error then holds the reason: the
// callback's recorded write error when it stopped the enumeration itself.
bool ExtractResources(HMODULE module, const wchar_t* type, ExtractionContext& context,
                      const PathBuffer& wanted, uint32_t& error) {
  const BOOL enumerated = EnumResourceNamesW(module, type, ExtractPayloadResource,
                                             reinterpret_cast<LONG_PTR>(&context));
  if (enumerated && BoundedLength(wanted) != 0) return true;
  error = GetLastError();
  if (error == ERROR_RESOURCE_ENUM_USER_STOP) error = context.last_error;
  return false;
}

// "installed" --update-setup-exe="patch" --new-setup-exe="new", then the
// stub's own arguments. The composed part (at most 820 units) always fits.
bool ComposePatchCommandLine(const LaunchOptions& options, const PathBuffer& installed_setup,
                             const PathBuffer& patch_path, const PathBuffer& new_setup_path,
                             CommandLineBuffer& command_line) {
  AppendTo(command_line, L"\"");
  AppendTo(command_line, installed_setup.Get());
  AppendTo(command_line, L"\" --");
  AppendTo(command_line, L"update-setup-exe");
  AppendTo(command_line, L"=\"");
  AppendTo(command_line, patch_path.Get());
  AppendTo(command_line, L"\" --");
  AppendTo(command_line, L"new-setup-exe");
  AppendTo(command_line, L"=\"");
  AppendTo(command_line, new_setup_path.Get());
  AppendTo(command_line, L"\"");
  return AppendForwardedArguments(command_line, options.command_line);
}

// Differential payload: the installed setup program turns the patch (named
// by setup_path) into the new setup program. The patch file, and whatever
// the installed program wrote of the new one, are deleted on every failure;
// the patch is kept on success.
ExitOutcome ApplySetupPatch(const LaunchOptions& options, const PathBuffer& new_setup_path,
                            PathBuffer& setup_path) {
  PathBuffer installed_setup;
  CommandLineBuffer command_line;
  ExitOutcome outcome = FindInstalledSetup(options.system_level, options.app_id,
                                           options.previous_version, installed_setup);
  if (outcome.Succeeded()) {
    if (ComposePatchCommandLine(options, installed_setup, setup_path, new_setup_path,
                                command_line)) {
      outcome = LaunchAndWait(installed_setup.Get(), command_line,
                              static_cast<uint32_t>(ExitCode::PatchSetupFileNotFound),
                              static_cast<uint32_t>(ExitCode::PatchSetupPathNotFound),
                              static_cast<uint32_t>(ExitCode::PatchSetupLaunchFailed));
    } else {
      // Never patch without the switches the stub was given.
      outcome = MakeOutcome(ExitCode::CommandLineOverflow);
    }
  }
  if (!outcome.Succeeded()) {
    DeleteFileW(setup_path.Get());  // result ignored
    // The installed setup program may have begun the new one before it
    // failed, or written it whole before its exit code could be read.
    DeleteFileW(new_setup_path.Get());  // result ignored
    return outcome;
  }
  // Taken on trust: the installed setup program said it wrote the file.
  CopyInto(setup_path, new_setup_path.Get());
  return MakeOutcome(ExitCode::Success);
}

// Full payload: the "BL" cabinet is written out, expanded to "setup.exe"
// and deleted whatever the expansion gave.
ExitOutcome ExpandSetupCabinet(HMODULE module, ExtractionContext& context,
                               const PathBuffer& new_setup_path, PathBuffer& setup_path) {
  context.last_error = 0;
  uint32_t error = 0;
  if (!ExtractResources(module, L"BL", context, setup_path, error)) {
    return MakeOutcome(ExitCode::SetupExtractionFailed, error);
  }
  const bool expanded = ExpandCabinet(setup_path.Get(), new_setup_path.Get());
  DeleteFileW(setup_path.Get());  // result ignored
  if (!expanded) return MakeOutcome(ExitCode::SetupExpansionFailed);
  CopyInto(setup_path, new_setup_path.Get());
  return MakeOutcome(ExitCode::Success);
}

}  // namespace

ExitOutcome UnpackPayload(const LaunchOptions& options, HMODULE module, const PathBuffer& work_dir,
                          PathBuffer& archive_path, PathBuffer& setup_path) {
  PathBuffer new_setup_path;
  if (!CopyInto(new_setup_path, work_dir.Get()) || !AppendTo(new_setup_path, L"setup.exe")) {
    return MakeOutcome(ExitCode::PathOverflow);
  }

  ExtractionContext context;
  context.work_dir = work_dir.Get();
  context.archive_path = &archive_path;
  context.setup_path = &setup_path;
  context.last_error = 0;
  uint32_t error = 0;
  if (!ExtractResources(module, L"B7", context, archive_path, error)) {
    return MakeOutcome(ExitCode::ArchiveExtractionFailed, error);
  }

  // A "setup" resource among the "B7" ones: the payload is differential.
  if (BoundedLength(setup_path) != 0) return ApplySetupPatch(options, new_setup_path, setup_path);
  return ExpandSetupCabinet(module, context, new_setup_path, setup_path);
}
