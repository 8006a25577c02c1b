// Starts a program and prints its full 32-bit exit code. Wine hands only the
// low eight bits of a Windows exit code back to Linux, so host-side tests run
// the program under test through this.
//
//   exit_code_runner.exe PROGRAM [ARGUMENTS...]
//
// The child's command line is "PROGRAM" followed by the runner's own
// arguments after PROGRAM, exactly as they were given.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The raw text after the first two tokens (runner path, program path).
const wchar_t* SkipToken(const wchar_t* text) {
  while (*text == L' ' || *text == L'\t') ++text;
  bool quoted = false;
  for (; *text != 0; ++text) {
    if (*text == L'"') quoted = !quoted;
    if (!quoted && (*text == L' ' || *text == L'\t')) break;
  }
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: exit_code_runner PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const wchar_t* rest = SkipToken(SkipToken(GetCommandLineW()));
  std::wstring command_line = L"\"" + std::wstring(argv[1]) + L"\"" + rest;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    std::printf("start_error=%lu\n", GetLastError());
    return 3;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  std::printf("exit_code=0x%08lX\n", exit_code);
  std::fflush(stdout);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}
