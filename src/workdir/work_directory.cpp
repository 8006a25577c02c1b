#include "workdir/work_directory.h"

#include "driver/scoped_local.h"
#include "strings/hex_encode.h"
#include "strings/path_component.h"
#include "workdir/work_dir_security.h"

// The system random generator, exported by ADVAPI32 under this name.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace {

constexpr int kCreateAttempts = 10;
// Five digits, ".tmp", the final backslash and the terminator.
constexpr size_t kNameRoom = 11;

}  // namespace

bool CreateUniqueWorkDir(const wchar_t* parent, PathBuffer& work_dir, DirectoryHold& hold,
                         ExitOutcome& outcome) {
  outcome = MakeOutcome(ExitCode::PathOverflow);
  if (!CopyInto(work_dir, parent) || !AppendTo(work_dir, L"TV_")) return false;
  const size_t length = BoundedLength(work_dir);
  if (PathBuffer::Capacity() - length < kNameRoom) return false;

  SECURITY_ATTRIBUTES record;
  ScopedLocal<PSECURITY_DESCRIPTOR> descriptor;
  if (!BuildWorkDirSecurity(parent, descriptor.put())) {
    outcome = MakeOutcome(ExitCode::WorkDirAclFailed, GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES* const attributes = WorkDirCreationAttributes(record, descriptor.get());

  outcome = MakeOutcome(ExitCode::WorkDirUnavailable);
  wchar_t* const name = work_dir.Get() + length;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    unsigned char random[4] = {0, 0, 0, 0};
    SystemFunction036(random, sizeof(random));  // result not examined
    HexEncode(random, sizeof(random), name, PathBuffer::Capacity() - length);
    name[5] = 0;
    AppendTo(work_dir, L".tmp");
    // Creation decides whether the name is free. The directory is ours only
    // once we hold it: if another run's purge got to it first, this attempt
    // counts as failed.
    if (!CreateDirectoryW(work_dir.Get(), attributes)) continue;
    if (!hold.Acquire(work_dir.Get())) {
      // Made but not held: not ours to use, and not to be left behind
      // either. Only an empty directory goes; whatever another run put in
      // it keeps it.
      RemoveDirectoryW(work_dir.Get());  // result ignored
      continue;
    }
    AppendTo(work_dir, L"\\");
    outcome = MakeOutcome(ExitCode::Success);
    return true;
  }
  return false;
}

bool PrepareWorkDirectory(HMODULE module, PathBuffer& work_dir, DirectoryHold& hold,
                          ExitOutcome& outcome) {
  PathBuffer parent;
  wchar_t* const units = parent.Get();
  const DWORD length = GetModuleFileNameW(module, units, static_cast<DWORD>(parent.Capacity()));
  // 0 is failure and 260 a cut path; either way the temp directory is next.
  if (length >= 1 && length < parent.Capacity()) {
    wchar_t* const file_name = FindLastComponent(units, length);
    if (file_name != units) {
      *file_name = 0;
      if (CreateUniqueWorkDir(units, work_dir, hold, outcome)) return true;
    }
  }

  const DWORD temp_length = GetTempPathW(static_cast<DWORD>(parent.Capacity()), units);
  if (temp_length == 0) {
    outcome = MakeOutcome(ExitCode::WorkDirUnavailable, GetLastError());
    return false;
  }
  if (temp_length >= parent.Capacity()) {
    outcome = MakeOutcome(ExitCode::PathOverflow);
    return false;
  }
  return CreateUniqueWorkDir(units, work_dir, hold, outcome);
}
