#include "driver/run_installer.h"

#include "driver/launch_options.h"
#include "payload/unpack_payload.h"
#include "registry/outcome_report.h"
#include "setup/launch_setup.h"
#include "strings/bounded_string.h"
#include "workdir/directory_hold.h"
#include "workdir/stale_purge.h"
#include "workdir/work_directory.h"

namespace {

// Work directories of earlier runs that were kept or left behind.
void PurgeTempDirectory(PathBuffer& temp_dir) {
  const DWORD length = GetTempPathW(PathBuffer::Capacity(), temp_dir.Get());
  if (length == 0 || length >= PathBuffer::Capacity()) return;
  PurgeStaleWorkDirs(temp_dir.Get(), L"TV_");
  PurgeStaleWorkDirs(temp_dir.Get(), L"tarvel_");
}

// Everything after the work directory exists: unpack, run setup, tidy up and
// report. Returns the run's outcome.
ExitOutcome InstallInWorkDirectory(HMODULE module, const LaunchOptions& options,
                                   const PathBuffer& work_dir, DirectoryHold& hold) {
  AppendFullSuffix(options);

  PathBuffer archive_path;
  PathBuffer setup_path;
  ExitOutcome outcome = UnpackPayload(options, module, work_dir, archive_path, setup_path);

  // Hand pages back before the long wait for setup; failure changes nothing.
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1),
                           static_cast<SIZE_T>(-1));

  if (outcome.Succeeded()) outcome = LaunchSetup(options, archive_path, setup_path);

  // The directory stops being ours to hold once we start taking it apart.
  hold.Release();
  if (options.delete_extracted_files) {
    // Results ignored: an empty buffer only makes its call fail, and a
    // directory that still holds files stays. setup.exe carries the
    // attributes its cabinet stored; a read-only one would refuse deletion
    // and keep the work directory alive, so that mark goes first.
    DeleteFileW(archive_path.Get());
    SetFileAttributesW(setup_path.Get(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(setup_path.Get());
    RemoveDirectoryW(work_dir.Get());
  }

  ReportInstallOutcome(options, outcome);
  return outcome;
}

}  // namespace

ExitOutcome RunInstaller(HMODULE module) {
  PathBuffer work_dir;
  PurgeTempDirectory(work_dir);

  LaunchOptions options;
  if (!options.Initialize(module)) {
    return MakeOutcome(ExitCode::InitializationFailed, GetLastError());
  }
  // The rejected switch wins over "--cleanup" in any order.
  if (options.frame_switch_seen) return MakeOutcome(ExitCode::RejectedSwitch);
  // A cleanup run is the purge above and nothing else.
  if (options.operation == Operation::Cleanup) return MakeOutcome(ExitCode::Success);

  work_dir.Clear();
  DirectoryHold hold;
  ExitOutcome outcome = MakeOutcome(ExitCode::Success);
  if (!PrepareWorkDirectory(module, work_dir, hold, outcome)) return outcome;

  return InstallInWorkDirectory(module, options, work_dir, hold);
}
