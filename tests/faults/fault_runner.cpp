// Starts programs for the host-side fault tests and prints what became of
// each: its full 32-bit exit code (Wine hands Linux only the low eight bits),
// that it could not start, or that it ran past the time limit.
//
//   fault_runner.exe [--env NAME=VALUE]... [--count N] [--timeout MS] -- PROGRAM [ARG]...
//   fault_runner.exe [--env NAME=VALUE]... [--timeout MS] --batch FILE
//
// --env      sets a variable in the children's environment (a Windows parent
//            is what makes TMP and TEMP stick under Wine)
// The child's command line is PROGRAM in double quotes followed by each ARG
// exactly as given, separated by single spaces.
// --count    starts N copies of the command line at once: all are created
//            suspended and then resumed together
// --timeout  per child, in milliseconds (default 120000); a child still
//            running then is terminated and reported as "timeout"
// --batch    runs each line of FILE (UTF-8, one whole command line a line)
//            one after another
//
// One line per child on standard output:
//   child=I exit=0xXXXXXXXX ms=T | child=I start_error=E | child=I timeout
// The runner's own exit code is 0 when every child was started and waited
// for, 2 for bad usage.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "support/wide_text.h"

namespace {

struct Options {
  std::vector<std::wstring> environment_changes;
  unsigned count = 1;
  DWORD timeout_ms = 120000;
  std::wstring batch_file;
  std::wstring command_line;
};


bool ParseOptions(int argc, wchar_t** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--") {
      if (i + 1 >= argc) return false;
      options.command_line = L"\"" + std::wstring(argv[i + 1]) + L"\"";
      for (int j = i + 2; j < argc; ++j) options.command_line += L" " + std::wstring(argv[j]);
      return true;
    }
    if (i + 1 >= argc) return false;
    if (arg == L"--env") {
      options.environment_changes.push_back(argv[++i]);
    } else if (arg == L"--count") {
      options.count = static_cast<unsigned>(std::wcstoul(argv[++i], nullptr, 10));
      if (options.count < 1 || options.count > MAXIMUM_WAIT_OBJECTS) return false;
    } else if (arg == L"--timeout") {
      options.timeout_ms = std::wcstoul(argv[++i], nullptr, 10);
    } else if (arg == L"--batch") {
      options.batch_file = argv[++i];
      return i + 1 == argc;
    } else {
      return false;
    }
  }
  return false;
}

// The runner's environment with the changes applied, as a block for
// CreateProcessW (CREATE_UNICODE_ENVIRONMENT).
std::vector<wchar_t> EnvironmentBlock(const std::vector<std::wstring>& changes) {
  std::vector<std::wstring> entries;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* p = strings; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
  FreeEnvironmentStringsW(strings);
  for (const std::wstring& change : changes) {
    const std::wstring name = change.substr(0, change.find(L'=') + 1);
    for (auto it = entries.begin(); it != entries.end();) {
      // Names compare without regard to case, as Windows does.
      if (it->size() >= name.size() &&
          CompareStringOrdinal(it->c_str(), static_cast<int>(name.size()), name.c_str(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    entries.push_back(change);
  }
  std::vector<wchar_t> block;
  for (const std::wstring& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

struct Child {
  PROCESS_INFORMATION process{};
  bool started = false;
  DWORD start_error = 0;
  LARGE_INTEGER start_time{};
};

Child Start(const std::wstring& command_line, std::vector<wchar_t>& environment, DWORD flags) {
  Child child;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  std::wstring line = command_line;
  // Under load, Wine now and then refuses to start a process at all
  // (ERROR_INTERNAL_ERROR): that is no fault of the program under test, so
  // such a start is tried again a few times before it is reported.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) Sleep(200);
    QueryPerformanceCounter(&child.start_time);
    child.started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                   flags | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                                   nullptr, &startup, &child.process) != FALSE;
    if (child.started) return child;
    child.start_error = GetLastError();
    if (child.start_error != ERROR_INTERNAL_ERROR) break;
    line = command_line;  // the system may have written into it
  }
  return child;
}

double ElapsedMs(const LARGE_INTEGER& since) {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * static_cast<double>(now.QuadPart - since.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

// Waits for the child until the deadline and prints its line.
void Finish(unsigned index, Child& child, DWORD deadline_tick) {
  if (!child.started) {
    std::printf("child=%u start_error=%lu\n", index, child.start_error);
    return;
  }
  DWORD now = GetTickCount();
  DWORD left = static_cast<LONG>(deadline_tick - now) > 0 ? deadline_tick - now : 0;
  if (WaitForSingleObject(child.process.hProcess, left) != WAIT_OBJECT_0) {
    TerminateProcess(child.process.hProcess, 0xDEAD);
    WaitForSingleObject(child.process.hProcess, 10000);
    std::printf("child=%u timeout\n", index);
  } else {
    DWORD code = 0;
    GetExitCodeProcess(child.process.hProcess, &code);
    std::printf("child=%u exit=0x%08lX ms=%.1f\n", index, code, ElapsedMs(child.start_time));
  }
  std::fflush(stdout);
  CloseHandle(child.process.hThread);
  CloseHandle(child.process.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: fault_runner [--env NAME=VALUE]... [--count N] [--timeout MS] "
                 "(-- PROGRAM [ARG]... | --batch FILE)\n");
    return 2;
  }
  std::vector<wchar_t> environment = EnvironmentBlock(options.environment_changes);

  if (!options.batch_file.empty()) {
    FILE* batch = _wfopen(options.batch_file.c_str(), L"rb");
    if (!batch) {
      std::fprintf(stderr, "fault_runner: cannot read the batch file\n");
      return 2;
    }
    char buffer[4096];
    for (unsigned index = 0; std::fgets(buffer, sizeof(buffer), batch);) {
      std::string line = buffer;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.empty()) continue;
      Child child = Start(test::Widen(line), environment, 0);
      Finish(index++, child, GetTickCount() + options.timeout_ms);
    }
    std::fclose(batch);
    return 0;
  }

  // All copies exist before any of them runs, so they really start at once.
  std::vector<Child> children;
  for (unsigned i = 0; i < options.count; ++i) {
    children.push_back(Start(options.command_line, environment, CREATE_SUSPENDED));
  }
  for (Child& child : children) {
    if (child.started) {
      QueryPerformanceCounter(&child.start_time);
      ResumeThread(child.process.hThread);
    }
  }
  const DWORD deadline = GetTickCount() + options.timeout_ms;
  for (unsigned i = 0; i < children.size(); ++i) Finish(i, children[i], deadline);
  return 0;
}
