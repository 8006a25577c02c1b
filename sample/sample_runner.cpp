// Runs an installer the way the product's updater does and prints what
// happened: prepares the client-state key of the run's channel and scope,
// gives the installer a temp directory of its own, waits for it, reads its
// full 32-bit exit code and the values it left in the key, and shows the
// report of the sample setup program.
//
//     sample_runner.exe INSTALLER [installer arguments...]
#include <windows.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wide_text.h"

namespace {

constexpr wchar_t kClientStatePrefix[] = L"Software\\Brivel\\Update\\ClientState\\";
// Must stay an array: PrepareClientState takes its sizeof as the byte count of the REG_SZ data,
// terminator included, here 15 units or 30 bytes.
constexpr wchar_t kPreparedAp[] = L"sample-channel";

// The texts follow ExitCode in src/driver/exit_outcome.h, and a code added there needs a case
// here. Setup's own code passes through the stub unchanged in the same number space, so a setup
// program that exits with 112 is also shown as ArchiveExtractionFailed.
const char* Meaning(DWORD code) {
  switch (code) {
    case 0: return "success";
    case 101: return "InitializationFailed: the command line could not be split";
    case 105: return "CommandLineOverflow: a child's command line did not fit";
    case 107: return "ProcessWaitFailed: waiting for a child program failed";
    case 108: return "PathOverflow: a path did not fit 260 units";
    case 109: return "WorkDirUnavailable: no work directory could be made";
    case 110: return "InstalledSetupNotFound: no installed setup program registered";
    case 111: return "InstalledVersionMismatch: the installed version is not the expected one";
    case 112: return "ArchiveExtractionFailed: the archive could not be written out";
    case 115: return "SetupExpansionFailed: the setup cabinet did not expand";
    case 116: return "SetupExtractionFailed: no setup cabinet could be written out";
    case 117: return "WorkDirAclFailed: the work directory's access list could not be built";
    case 118: return "RejectedSwitch: --tarvel-frame was given";
    case 119: return "PatchSetupFileNotFound: the installed setup program is missing";
    case 120: return "PatchSetupPathNotFound: the installed setup program's folder is missing";
    case 121: return "PatchSetupLaunchFailed: the installed setup program could not start";
    case 122: return "SetupFileNotFound: setup.exe is missing";
    case 123: return "SetupPathNotFound: the work directory is missing";
    case 124: return "SetupLaunchFailed: setup.exe could not start";
    default: return "the setup program's own exit code";
  }
}

struct Channel {
  bool machine = false;
  const wchar_t* app_id = L"{3F1C9B27-6E40-4D85-B2A7-51E0C8D49A36}";
  const char* name = "stable";
};

// The key the installer will use, read from its switches as the stub does.
Channel ChannelOf(const std::vector<std::wstring>& arguments) {
  Channel channel;
  // Each switch must match the whole argument, without regard to case, and the last channel switch
  // wins: "--tarvel-beta --tarvel-dev" gives dev. The ids repeat those in src/driver/app_ids.h; if
  // the two differ, the runner prepares and reads a key the installer does not use.
  for (const std::wstring& argument : arguments) {
    if (lstrcmpiW(argument.c_str(), L"--system-level") == 0) channel.machine = true;
    if (lstrcmpiW(argument.c_str(), L"--tarvel-beta") == 0) {
      channel.app_id = L"{C47A0E92-1B3D-4F68-8E05-9A2D6B7C13F4}";
      channel.name = "beta";
    }
    if (lstrcmpiW(argument.c_str(), L"--tarvel-dev") == 0) {
      channel.app_id = L"{6D2B85E1-F390-47AC-A41E-0C9B3D58E27F}";
      channel.name = "dev";
    }
    if (lstrcmpiW(argument.c_str(), L"--tarvel-sxs") == 0) {
      channel.app_id = L"{e18f4a63-2c7b-4d09-b5e6-83a1f07c924d}";
      channel.name = "side-by-side";
    }
  }
  return channel;
}

// Returns a key the caller must close, or null on any failure. With create false a missing key
// stays missing, so looking after the run does not make one.
HKEY OpenClientState(const Channel& channel, bool create) {
  const std::wstring path = std::wstring(kClientStatePrefix) + channel.app_id;
  HKEY root = channel.machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  HKEY key = nullptr;
  // HKEY_LOCAL_MACHINE\Software has separate 32-bit and 64-bit views on 64-bit Windows.
  // KEY_WOW64_32KEY picks the 32-bit one whatever the runner's own build.
  const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY;
  LSTATUS status = create ? RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, access, nullptr,
                                            &key, nullptr)
                          : RegOpenKeyExW(root, path.c_str(), 0, access, &key);
  return status == ERROR_SUCCESS ? key : nullptr;
}

// As an updater leaves the key before it starts an installer.
bool PrepareClientState(const Channel& channel) {
  HKEY key = OpenClientState(channel, true);
  if (key == nullptr) return false;
  RegSetValueExW(key, L"ap", 0, REG_SZ, reinterpret_cast<const BYTE*>(kPreparedAp),
                 sizeof(kPreparedAp));
  // Results left by an earlier run would otherwise be shown as this run's. Deleting a value that
  // is not there only returns an error, which does not matter here.
  for (const wchar_t* name : {L"InstallerResult", L"InstallerError", L"InstallerExtraCode1"}) {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
  return true;
}

std::string DwordValue(HKEY key, const wchar_t* name) {
  // size goes in as the room available, so data longer than four bytes fails the query and comes
  // out as "(not set)", as does a value of another type.
  DWORD value = 0, type = 0, size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return "(not set)";
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%lu (0x%08lX)", value, value);
  return text;
}

std::string StringValue(HKEY key, const wchar_t* name) {
  wchar_t value[512];
  // Holds back one unit for the terminator written below, since registry text may be stored
  // without one. The query can fill at most 1022 of the 1024 bytes, which puts the last index at
  // 511.
  DWORD type = 0, size = sizeof(value) - sizeof(wchar_t);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return "(not set)";
  }
  value[size / sizeof(wchar_t)] = 0;
  return "\"" + test::Narrow(value) + "\"";
}

std::map<std::string, std::string> ReadReport(const std::wstring& path) {
  std::map<std::string, std::string> report;
  const std::string bytes = test::ReadFileBytes(path).value_or(std::string());
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    // Splits at the first equals sign only, so a value such as a command line with
    // --install-archive= in it stays whole. Lines without one are dropped, and a repeated key
    // keeps its last value.
    size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return report;
}

// The runner's own start-up took the quotes off when it split its command line. An argument with a
// space or tab needs them back, or the installer would see it as several.
std::wstring Quoted(const std::wstring& argument) {
  return argument.find_first_of(L" \t") == std::wstring::npos ? argument
                                                                : L"\"" + argument + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sample_runner INSTALLER [installer arguments...]\n");
    // Exit code 2 marks the runner's own failures, apart from 1 for an installer that returned
    // non-zero.
    return 2;
  }
  std::vector<std::wstring> arguments(argv + 2, argv + argc);

  // A temp directory of the run's own, as an updater's service would give,
  // and the installer downloaded into a folder of the updater's.
  wchar_t temp[MAX_PATH];
  // Read before TMP and TEMP are changed below; the path ends in a backslash, so folder names can
  // be appended as they are.
  GetTempPathW(MAX_PATH, temp);
  const std::wstring run_temp = std::wstring(temp) + L"sample-job\\";
  const std::wstring download = run_temp + L"download\\";
  CreateDirectoryW(run_temp.c_str(), nullptr);
  CreateDirectoryW(download.c_str(), nullptr);
  const std::wstring installer = download + L"sample-installer.exe";
  if (!CopyFileW(argv[1], installer.c_str(), FALSE)) {
    std::fprintf(stderr, "sample_runner: cannot copy the installer (error %lu)\n", GetLastError());
    return 2;
  }
  std::wstring command_line = L"\"" + installer + L"\"";
  for (const std::wstring& argument : arguments) command_line += L" " + Quoted(argument);
  const std::wstring report_path = run_temp + L"setup-report.txt";
  // An empty report is read below as setup not having run, so an old file must go before the
  // installer starts.
  DeleteFileW(report_path.c_str());
  // The null environment passed to CreateProcessW hands the child this process's variables, so
  // these must be set before that call.
  SetEnvironmentVariableW(L"TMP", run_temp.c_str());
  SetEnvironmentVariableW(L"TEMP", run_temp.c_str());
  SetEnvironmentVariableW(L"SAMPLE_SETUP_REPORT", report_path.c_str());
  // With "1" in this variable the stub chooses system level even without the switch, but ChannelOf
  // looks at the switches alone. Removing it keeps both on the same root.
  SetEnvironmentVariableW(L"BrivelUpdateIsMachine", nullptr);

  const Channel channel = ChannelOf(arguments);
  if (!PrepareClientState(channel)) {
    std::fprintf(stderr, "sample_runner: cannot prepare the client-state key\n");
    return 2;
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(installer.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "sample_runner: cannot start the installer (error %lu)\n",
                 GetLastError());
    return 2;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);

  std::printf("Run            %s\n", test::Narrow(command_line).c_str());
  std::printf("Exit code      %lu (0x%08lX): %s\n", exit_code, exit_code, Meaning(exit_code));

  std::printf("Client state   %s\\%s%s (32-bit view; %s channel)\n",
              channel.machine ? "HKLM" : "HKCU", test::Narrow(kClientStatePrefix).c_str(),
              test::Narrow(channel.app_id).c_str(), channel.name);
  if (HKEY key = OpenClientState(channel, false)) {
    std::printf("                 ap                  = %s (before the run: \"%s\")\n",
                StringValue(key, L"ap").c_str(), test::Narrow(kPreparedAp).c_str());
    std::printf("                 InstallerResult     = %s\n",
                DwordValue(key, L"InstallerResult").c_str());
    std::printf("                 InstallerError      = %s\n",
                DwordValue(key, L"InstallerError").c_str());
    std::string extra = DwordValue(key, L"InstallerExtraCode1");
    // The trailing space makes the match exact: 131072 is shown as "131072 (0x00020000)", while
    // 1310720 would not match.
    if (extra.rfind("131072 ", 0) == 0 && exit_code == 0) extra += ": the success marker";
    std::printf("                 InstallerExtraCode1 = %s\n", extra.c_str());
    RegCloseKey(key);
  }

  std::map<std::string, std::string> report = ReadReport(report_path);
  if (report.empty()) {
    std::printf("Setup program  did not run (no report)\n");
  } else {
    std::printf("Setup program  received:\n");
    // operator[] yields empty text for a key the report lacks, so a missing line prints blank.
    std::printf("                 command line        %s\n", report["command_line"].c_str());
    std::printf("                 archive             %s\n", report["archive"].c_str());
    std::printf("                                     %s\n", report["archive_state"].c_str());
    std::printf("                 previous version    %s\n", report["previous_version"].c_str());
    std::printf("                 forwarded arguments %s\n", report["forwarded"].c_str());
    std::printf("                 BrivelUpdateIsMachine %s\n", report["machine_variable"].c_str());
    std::printf("                 and exited with     %s\n", report["exit_code"].c_str());
    const std::wstring program = test::Widen(report["program"]);
    // Setup reports its own path, and cutting it at the last backslash gives the work directory.
    // Since the installer has exited, the lookup shows whether the directory outlived the run.
    const std::wstring work_dir = program.substr(0, program.find_last_of(L'\\'));
    const DWORD attributes = GetFileAttributesW(work_dir.c_str());
    std::printf("Work directory %s: %s\n", test::Narrow(work_dir).c_str(),
                attributes == INVALID_FILE_ATTRIBUTES ? "removed after the run"
                                                      : "still there after the run");
  }
  return exit_code == 0 ? 0 : 1;
}
