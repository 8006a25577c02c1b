#pragma once

#include <windows.h>

#include "driver/exit_outcome.h"
#include "strings/bounded_string.h"
#include "workdir/directory_hold.h"

// Creates the run's work directory beside the executable, or else in the temp
// directory. On success work_dir ends with a backslash and hold keeps the new
// directory open until the run releases it; on failure outcome says why.
bool PrepareWorkDirectory(HMODULE module, PathBuffer& work_dir, DirectoryHold& hold,
                          ExitOutcome& outcome);

// Creates "TV_" + five random hex digits + ".tmp" under parent (which ends
// with a backslash), with a protected access list where the volume keeps them.
bool CreateUniqueWorkDir(const wchar_t* parent, PathBuffer& work_dir, DirectoryHold& hold,
                         ExitOutcome& outcome);
