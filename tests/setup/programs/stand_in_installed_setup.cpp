// A stand-in for the setup program of the installed version, run by the stub
// with --update-setup-exe="patch" --new-setup-exe="path" and the stub's own
// arguments. Its patch format is its own: the header kPatchHeader followed by
// the bytes of the new setup program. It writes those bytes to the new path.
//   STAND_IN_PATCH_RECORD     file to write what it received
//   STAND_IN_PATCH_EXIT_CODE  exit code (default 0); a non-zero code writes nothing
//   STAND_IN_PATCH_PARTIAL    with a non-zero exit code: first write half of
//                             the new program, as a patch step that fails
//                             midway would leave it
// A missing or malformed patch makes it exit with 92, a failed write with 94.
#include <string>

#include "stand_in_common.h"

namespace {

constexpr char kPatchHeader[] = "STAND-IN-PATCH1\n";
constexpr size_t kPatchHeaderSize = sizeof(kPatchHeader) - 1;
constexpr uint32_t kBadPatchExitCode = 92;
constexpr uint32_t kWriteFailedExitCode = 94;

bool WriteWholeFile(const std::wstring& path, const char* data, size_t size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  CloseHandle(file);
  return ok;
}

uint32_t ApplyPatch(int argc, wchar_t** argv, stand_in::Record& record) {
  std::wstring patch_path, new_path;
  if (!stand_in::FindSwitch(argc, argv, L"update-setup-exe", patch_path) ||
      !stand_in::FindSwitch(argc, argv, L"new-setup-exe", new_path)) {
    record.Add("patch_check", "switches-missing");
    return kBadPatchExitCode;
  }
  record.Add("patch", patch_path);
  record.Add("new_setup", new_path);
  const std::string patch = test::ReadFileBytes(patch_path).value_or("");
  if (patch.size() < kPatchHeaderSize ||
      patch.compare(0, kPatchHeaderSize, kPatchHeader) != 0) {
    record.Add("patch_check", "bad-patch");
    return kBadPatchExitCode;
  }
  record.Add("patch_check", "ok");
  const uint32_t exit_code = stand_in::EnvironmentCode(L"STAND_IN_PATCH_EXIT_CODE", 0);
  if (exit_code != 0) {
    if (stand_in::HasEnvironment(L"STAND_IN_PATCH_PARTIAL")) {
      const size_t half = (patch.size() - kPatchHeaderSize) / 2;
      const bool written = WriteWholeFile(new_path, patch.data() + kPatchHeaderSize, half);
      record.Add("write", written ? "partial" : "failed");
    }
    return exit_code;
  }
  if (!WriteWholeFile(new_path, patch.data() + kPatchHeaderSize, patch.size() - kPatchHeaderSize)) {
    record.Add("write", "failed");
    return kWriteFailedExitCode;
  }
  record.Add("write", "ok");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  stand_in::Record record;
  record.Add("command_line", std::wstring(GetCommandLineW()));
  record.Add("machine", stand_in::HasEnvironment(L"BrivelUpdateIsMachine")
                            ? stand_in::Environment(L"BrivelUpdateIsMachine")
                            : std::wstring(L"(unset)"));
  const uint32_t exit_code = ApplyPatch(argc, argv, record);
  record.Add("exit_code", static_cast<uint64_t>(exit_code));
  record.WriteTo(stand_in::Environment(L"STAND_IN_PATCH_RECORD"));
  ExitProcess(exit_code);
}
