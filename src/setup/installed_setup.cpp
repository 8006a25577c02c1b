#include "setup/installed_setup.h"

#include <windows.h>

#include "registry/client_state_key.h"
#include "strings/no_case.h"

namespace {

// "C:\path\setup.exe" in quotes becomes C:\path\setup.exe; anything else,
// a single quote or a quoted path followed by arguments, stays as read.
void RemoveOuterQuotes(PathBuffer& path) {
  wchar_t* text = path.Get();
  const size_t length = BoundedLength(path);
  if (length < 2 || text[0] != L'"' || text[length - 1] != L'"') return;
  // Shift left by one unit, then cut where the closing quote now stands.
  CopyInto(path.Get(), PathBuffer::Capacity(), text + 1);
  text[length - 2] = 0;
}

}  // namespace

ExitOutcome FindInstalledSetup(bool system_level, const wchar_t* app_id,
                               const wchar_t* previous_version, PathBuffer& setup_path) {
  ClientStateKey key;
  uint32_t error = key.Open(ClientStateRoot(system_level), app_id, KEY_QUERY_VALUE);
  if (error != 0) return MakeOutcome(ExitCode::InstalledSetupNotFound, error);

  error = key.ReadString(L"UninstallString", setup_path.Get(), PathBuffer::Capacity());
  if (error != 0) return MakeOutcome(ExitCode::InstalledSetupNotFound, error);

  if (previous_version != nullptr && previous_version[0] != 0 &&
      FindVersionNoCase(setup_path.Get(), previous_version) == nullptr) {
    return MakeOutcome(ExitCode::InstalledVersionMismatch);
  }

  RemoveOuterQuotes(setup_path);
  return MakeOutcome(ExitCode::Success);
}
