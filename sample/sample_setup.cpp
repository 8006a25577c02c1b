// The sample product's setup program. The stub starts it from its work
// directory with --install-archive="..." (and --previous-version="..." for a
// differential payload), then the stub's own arguments. It installs nothing:
// it looks at what it was given and writes a report, as UTF-8 key=value
// lines, to the file named by the environment variable SAMPLE_SETUP_REPORT
// (which it inherits through the stub from the runner). It exits with
// SAMPLE_SETUP_EXIT_CODE (default 0), or 3 when the archive is unusable.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "wide_text.h"

namespace {

std::wstring Environment(const wchar_t* name, bool& present) {
  wchar_t buffer[4096];
  DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  present = length != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  return length < 4096 ? std::wstring(buffer, length) : std::wstring();
}

std::wstring SwitchValue(int argc, wchar_t** argv, const std::wstring& name, bool& present) {
  const std::wstring prefix = L"--" + name + L"=";
  for (int i = 1; i < argc; ++i) {
    std::wstring argument = argv[i];
    if (argument.compare(0, prefix.size(), prefix) == 0) {
      present = true;
      return argument.substr(prefix.size());
    }
  }
  present = false;
  return {};
}

// Size and 7z signature of the archive; false when it cannot be opened.
bool InspectArchive(const std::wstring& path, unsigned long long& size, bool& signature_ok) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER length;
  GetFileSizeEx(file, &length);
  size = static_cast<unsigned long long>(length.QuadPart);
  unsigned char head[6] = {0, 0, 0, 0, 0, 0};
  DWORD got = 0;
  ReadFile(file, head, sizeof(head), &got, nullptr);
  static const unsigned char kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  signature_ok = got == 6 && memcmp(head, kSignature, 6) == 0;
  CloseHandle(file);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string report;
  auto add = [&report](const char* key, const std::string& value) {
    report += key;
    report += '=';
    report += value;
    report += '\n';
  };
  add("command_line", test::Narrow(GetCommandLineW()));
  wchar_t module[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  add("program", test::Narrow(std::wstring(module, length)));

  bool present = false;
  const std::wstring machine = Environment(L"BrivelUpdateIsMachine", present);
  add("machine_variable", present ? test::Narrow(machine) : "(not set)");

  int exit_code = 0;
  bool have_archive = false;
  const std::wstring archive = SwitchValue(argc, argv, L"install-archive", have_archive);
  if (!have_archive) {
    add("archive", "(no --install-archive switch)");
    exit_code = 3;
  } else {
    add("archive", test::Narrow(archive));
    unsigned long long size = 0;
    bool signature_ok = false;
    if (!InspectArchive(archive, size, signature_ok)) {
      add("archive_state", "cannot be opened");
      exit_code = 3;
    } else {
      add("archive_state", std::to_string(size) + " bytes, " +
                               (signature_ok ? "7z signature present" : "NOT a 7z archive"));
      if (!signature_ok) exit_code = 3;
    }
  }
  bool have_version = false;
  const std::wstring version = SwitchValue(argc, argv, L"previous-version", have_version);
  add("previous_version", have_version ? test::Narrow(version) : "(none: full installer)");

  std::string others;
  for (int i = 1; i < argc; ++i) {
    std::wstring argument = argv[i];
    if (argument.rfind(L"--install-archive=", 0) == 0 ||
        argument.rfind(L"--previous-version=", 0) == 0) {
      continue;
    }
    if (!others.empty()) others += ' ';
    others += test::Narrow(argument);
  }
  add("forwarded", others.empty() ? "(none)" : others);

  bool have_code = false;
  const std::wstring chosen = Environment(L"SAMPLE_SETUP_EXIT_CODE", have_code);
  if (exit_code == 0 && have_code && !chosen.empty()) {
    exit_code = static_cast<int>(std::wcstoul(chosen.c_str(), nullptr, 0));
  }
  add("exit_code", std::to_string(static_cast<unsigned>(exit_code)));

  bool have_report = false;
  const std::wstring report_path = Environment(L"SAMPLE_SETUP_REPORT", have_report);
  if (have_report && !report_path.empty()) {
    HANDLE file = CreateFileW(report_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
      CloseHandle(file);
    }
  }
  ExitProcess(static_cast<UINT>(exit_code));
}
