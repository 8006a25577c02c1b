#include <windows.h>

#include "driver/run_installer.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// The stub is usually started from a download folder, where anyone may have
// put a DLL beside it. Before anything loads, restrict DLL search to the
// system directory. Systems without SetDefaultDllDirectories go on without.
void RestrictDllSearchToSystemDirectory() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return;
  auto set_default_dll_directories = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  if (set_default_dll_directories != nullptr) {
    set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
}

}  // namespace

// The image's entry routine: no run-time start-up runs before it.
extern "C" [[noreturn]] void EntryPoint() {
  RestrictDllSearchToSystemDirectory();
  const ExitOutcome outcome = RunInstaller(reinterpret_cast<HMODULE>(&__ImageBase));
  ExitProcess(outcome.exit_code);
}
