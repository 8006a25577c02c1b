#include "registry/outcome_report.h"

#include "registry/client_state_key.h"
#include "strings/bounded_string.h"
#include "strings/no_case.h"

namespace {

constexpr REGSAM kReadWrite = KEY_QUERY_VALUE | KEY_SET_VALUE;
constexpr wchar_t kFullSuffix[] = L"-full";

}  // namespace

void AppendFullSuffix(const LaunchOptions& options) {
  ClientStateKey key;
  if (key.Open(ClientStateRoot(options.system_level), options.app_id, kReadWrite) != 0) return;

  BoundedString<128> ap;
  const uint32_t read = key.ReadString(L"ap", ap.Get(), ap.Capacity());
  if (read == ERROR_FILE_NOT_FOUND) {
    ap.Clear();
  } else if (read != ERROR_SUCCESS) {
    // A value of another type, too long or unreadable is left as it is.
    return;
  }
  if (EndsWithNoCase(ap.Get(), kFullSuffix)) return;
  if (!AppendTo(ap, kFullSuffix)) return;
  key.WriteString(L"ap", ap.Get());  // result ignored
}

void ReportInstallOutcome(const LaunchOptions& options, ExitOutcome outcome) {
  ClientStateKey key;
  if (key.Open(ClientStateRoot(options.system_level), options.app_id, kReadWrite) != 0) return;

  if (outcome.Succeeded()) {
    key.WriteDword(L"InstallerExtraCode1", kSuccessExtraCode);  // result ignored
    return;
  }
  // A result already recorded (by setup itself, say) is not written over.
  uint32_t recorded = 0;
  if (key.ReadDword(L"InstallerResult", &recorded) == ERROR_SUCCESS && recorded != 0) return;
  // Each write is made whatever the one before returned; results ignored.
  key.WriteDword(L"InstallerResult", 1);
  key.WriteDword(L"InstallerError", outcome.exit_code);
  key.WriteDword(L"InstallerExtraCode1", outcome.extra_code);
}
