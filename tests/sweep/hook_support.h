#pragma once

// What the hook files share: the gate, the failure helpers and the entries
// of the import-table patch list. Each hook file keeps the real functions of
// its own hooks and lists its entries through its Add...Hooks function.

#include <windows.h>

#include <string>
#include <vector>

#include "call_gate.h"
#include "system_hooks.h"

namespace sweep {

inline CallGate& Gate() { return CallGate::Get(); }

// Unit by unit, not through MultiByteToWideChar: that call is hooked, and a
// hook must make no counted call of its own.
inline std::wstring Widen(const char* text) {
  std::wstring result;
  for (; text != nullptr && *text != 0; ++text) result += static_cast<wchar_t>(*text);
  return result;
}

// A resource type or name as the system passes it: text or a number.
inline std::wstring ResourceText(LPCWSTR value) {
  if (IS_INTRESOURCE(value)) return std::to_wstring(reinterpret_cast<ULONG_PTR>(value));
  return value;
}

// Every injected failure goes through here: the gate keeps the error so that
// the checks know which extra code the outcome should carry.
template <typename T>
T Refuse(DWORD error, T value) {
  Gate().NoteInjectedError(error);
  SetLastError(error);
  return value;
}

inline LSTATUS RefuseStatus(LSTATUS status) {
  Gate().NoteInjectedError(static_cast<DWORD>(status));
  return status;
}

// The plain hook: passes the call on, or, when it is the call to fail,
// answers with the failure value and error as the last error.
template <typename Result, typename Real, typename... Args>
Result Plain(const char* function, const std::wstring& detail, Result failure, DWORD error,
             Real real, Args... args) {
  if (!Gate().Counted()) return real(args...);
  if (Gate().Enter(function, detail) != Injection::None) return Refuse(error, failure);
  return real(args...);
}

// Releases. A failed release is reported after the release was made, so the
// sweep checks that the result is not relied on without leaking for real:
// this makes the release, then answers with the failure value when this is
// the call to fail.
template <typename Result, typename Release>
Result Released(const char* function, const std::wstring& detail, Resource kind, const void* value,
                Result failure, DWORD error, Release release) {
  const Injection injection = Gate().Enter(function, detail);
  Gate().Give(kind, value);
  const Result result = release();
  return injection != Injection::None ? Refuse(error, failure) : result;
}

struct HookEntry {
  const char* dll;
  const char* function;
  void* hook;
  void** real;
};

template <typename F>
void** Slot(F& real) {
  return reinterpret_cast<void**>(&real);
}

#define SWEEP_HOOK(dll, name) \
  { dll, #name, reinterpret_cast<void*>(&Hook##name), Slot(real_##name) }

void AddFileHooks(std::vector<HookEntry>& hooks);
// A duplicate of a handle made past the gate, for the test's own use.
HANDLE DuplicateUncounted(HANDLE handle);
void AddProcessHooks(std::vector<HookEntry>& hooks);
void AddAdvapiHooks(std::vector<HookEntry>& hooks);
void AddLibraryHooks(std::vector<HookEntry>& hooks);

}  // namespace sweep
