// A stand-in for the product's setup program, run by the stub with
// --install-archive="..." and the stub's own arguments. Told what to do by
// environment variables, which it inherits from the stub:
//   STAND_IN_RECORD         file to write what it received (key=value lines)
//   STAND_IN_EXIT_CODE      exit code (decimal or 0x...; default 0)
//   STAND_IN_RESULT_KEY     "HKCU\..." or "HKLM\..." key (32-bit view) in which
//   STAND_IN_RESULT         it writes "InstallerResult" and
//   STAND_IN_ERROR          "InstallerError" itself
//   STAND_IN_STARTED        file to create once the record is written
//   STAND_IN_RELEASE        file whose appearance it waits for before exiting
//   STAND_IN_PROBE_HANDLE   a handle value of the parent: recorded as open or not
//   STAND_IN_PARENT_BASE    any value: records where the parent's program image
//                           was loaded (the stub's, when the stub started it)
// An archive that is missing or lacks the 7z signature makes it exit with 93.
#include "stand_in_common.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kBadArchiveExitCode = 93;

void WriteOwnResult() {
  std::wstring key = stand_in::Environment(L"STAND_IN_RESULT_KEY");
  if (key.empty()) return;
  HKEY root = key.compare(0, 5, L"HKLM\\") == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  std::wstring path = key.substr(5);
  HKEY handle = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                      nullptr, &handle, nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (stand_in::HasEnvironment(L"STAND_IN_RESULT")) {
    DWORD value = stand_in::EnvironmentCode(L"STAND_IN_RESULT", 0);
    RegSetValueExW(handle, L"InstallerResult", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                   sizeof(value));
  }
  if (stand_in::HasEnvironment(L"STAND_IN_ERROR")) {
    DWORD value = stand_in::EnvironmentCode(L"STAND_IN_ERROR", 0);
    RegSetValueExW(handle, L"InstallerError", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                   sizeof(value));
  }
  RegCloseKey(handle);
}

void WaitForRelease() {
  std::wstring release = stand_in::Environment(L"STAND_IN_RELEASE");
  if (release.empty()) return;
  for (int i = 0; i < 6000; ++i) {  // two minutes at most
    if (GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    Sleep(20);
  }
}

// The address of the parent's program image (its first module), as "0x..."
// in hexadecimal, or "unknown".
std::string ParentImageBase() {
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return "unknown";
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parent);
  if (process == nullptr) return "unknown";
  HMODULE program = nullptr;
  DWORD needed = 0;
  const bool found = K32EnumProcessModules(process, &program, sizeof(program), &needed) &&
                     needed >= sizeof(program);
  CloseHandle(process);
  if (!found) return "unknown";
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(program)));
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  uint32_t exit_code = stand_in::EnvironmentCode(L"STAND_IN_EXIT_CODE", 0);
  stand_in::Record record;
  record.Add("command_line", std::wstring(GetCommandLineW()));
  record.Add("machine", stand_in::HasEnvironment(L"BrivelUpdateIsMachine")
                            ? stand_in::Environment(L"BrivelUpdateIsMachine")
                            : std::wstring(L"(unset)"));
  wchar_t directory[MAX_PATH * 2];
  DWORD length = GetCurrentDirectoryW(MAX_PATH * 2, directory);
  record.Add("current_directory", std::wstring(directory, length));
  wchar_t module[MAX_PATH * 2];
  length = GetModuleFileNameW(nullptr, module, MAX_PATH * 2);
  record.Add("program", std::wstring(module, length));

  STARTUPINFOW startup;
  GetStartupInfoW(&startup);
  record.Add("startup_flags", static_cast<uint64_t>(startup.dwFlags));

  std::wstring probe = stand_in::Environment(L"STAND_IN_PROBE_HANDLE");
  if (!probe.empty()) {
    HANDLE handle = reinterpret_cast<HANDLE>(std::wcstoull(probe.c_str(), nullptr, 0));
    DWORD flags = 0;
    record.Add("probe_handle", GetHandleInformation(handle, &flags) ? "open" : "closed");
  }

  if (stand_in::HasEnvironment(L"STAND_IN_PARENT_BASE")) {
    record.Add("parent_image_base", ParentImageBase());
  }

  std::wstring archive;
  if (stand_in::FindSwitch(argc, argv, L"install-archive", archive)) {
    record.Add("archive", archive);
    uint64_t size = 0, hash = 0;
    std::string head;
    if (!stand_in::HashFile(archive, size, hash, head)) {
      record.Add("archive_check", "missing");
      exit_code = kBadArchiveExitCode;
    } else {
      record.Add("archive_size", size);
      char hex[32];
      std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
      record.Add("archive_hash", std::string(hex));
      if (head == std::string("7z\xBC\xAF\x27\x1C", 6)) {
        record.Add("archive_check", "ok");
      } else {
        record.Add("archive_check", "bad-signature");
        exit_code = kBadArchiveExitCode;
      }
    }
  }

  WriteOwnResult();
  record.Add("exit_code", static_cast<uint64_t>(exit_code));
  record.WriteTo(stand_in::Environment(L"STAND_IN_RECORD"));
  std::wstring started = stand_in::Environment(L"STAND_IN_STARTED");
  if (!started.empty()) stand_in::CreateMarkerFile(started);
  WaitForRelease();
  ExitProcess(exit_code);
}
