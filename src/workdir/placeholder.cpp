#include "workdir/stale_purge.h"
#include "workdir/work_directory.h"

// NOT YET BUILT: placeholder until the work directory lands. No directory is
// made, so every run ends as if none could be.
bool DirectoryHold::Acquire(const wchar_t*) { return false; }
void DirectoryHold::Release() {}
bool PrepareWorkDirectory(HMODULE, PathBuffer&, DirectoryHold&, ExitOutcome& outcome) {
  outcome = MakeOutcome(ExitCode::WorkDirUnavailable);
  return false;
}
void PurgeStaleWorkDirs(const wchar_t*, const wchar_t*) {}
void DeleteDirectoryTree(PathBuffer&) {}
