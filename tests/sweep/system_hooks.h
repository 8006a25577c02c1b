#pragma once

// Puts the call gate (call_gate.h) between the code under test and every
// fallible function it calls: the KERNEL32, ADVAPI32 and SHELL32 imports of
// the test program, and the functions that the code looks up with
// GetProcAddress (the command-line splitter in SHCORE, the cabinet library's
// entry points). Nothing in the product code changes for it.

#include <windows.h>

#include <string>
#include <vector>

#include "call_gate.h"

namespace sweep {

// Patches the import table once for the life of the process. False, with the
// names that could not be patched, when an import is missing.
bool InstallSystemHooks(std::vector<std::string>& missing);

// The detail of a HeapAlloc or HeapFree made through CabAlloc or CabFree on
// the cabinet library's behalf.
inline constexpr wchar_t kForCabinetLibrary[] = L"for the cabinet library";

// What GetCommandLineW answers while set (any thread).
void SetCommandLine(const std::wstring& command_line);
// A module loaded as data has no file name of its own; GetModuleFileNameW
// answers this path for it, as the system does for a running image.
void SetModulePath(HMODULE module, const std::wstring& path);

// The ways a call is made to misbehave, one run each. The persistent
// failures (Onward) are first-order runs only.
std::vector<Injection> InjectionsFor(const CallRecord& call, bool first_order);

}  // namespace sweep
