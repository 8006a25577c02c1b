#pragma once

// Replaces one imported function in the test program's own import address
// table for the lifetime of the object. The code under test calls system
// functions through that table, so a test can watch or steer those calls
// (count WriteFile's chunks, refuse a LoadLibraryExW) without any hook in the
// product code. Calls made by system DLLs are not affected.

#include <windows.h>

namespace test {

class ScopedImportPatch {
 public:
  // dll is matched without regard to case, e.g. "kernel32.dll".
  ScopedImportPatch(const char* dll, const char* function, void* replacement);
  ~ScopedImportPatch();
  ScopedImportPatch(const ScopedImportPatch&) = delete;
  ScopedImportPatch& operator=(const ScopedImportPatch&) = delete;

  bool patched() const { return slot_ != nullptr; }
  // The function the table held before: the real one.
  void* original() const { return original_; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

// The system's own function, past any patch of the test program's table:
// what a replacement calls to pass a call on.
template <typename Function>
Function SystemFunction(const wchar_t* dll, const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(dll), name)));
}

}  // namespace test
