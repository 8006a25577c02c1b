#pragma once

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

// The updater's per-application key: this prefix followed by the channel's
// application identifier, always in the 32-bit registry view.
inline constexpr wchar_t kClientStateKeyPrefix[] = L"Software\\Brivel\\Update\\ClientState\\";

// HKEY_LOCAL_MACHINE for a system-level run, HKEY_CURRENT_USER otherwise.
HKEY ClientStateRoot(bool system_level);

// Scoped owner of an open client-state key. Every result is a Windows error
// code, 0 for success. The key is only ever opened, never created.
class ClientStateKey {
 public:
  ClientStateKey() = default;
  ~ClientStateKey() { Close(); }
  ClientStateKey(const ClientStateKey&) = delete;
  ClientStateKey& operator=(const ClientStateKey&) = delete;

  uint32_t Open(HKEY root, const wchar_t* app_id, REGSAM access);
  void Close();

  uint32_t ReadString(const wchar_t* value_name, wchar_t* buffer, size_t capacity);
  uint32_t ReadDword(const wchar_t* value_name, uint32_t* destination);
  uint32_t WriteString(const wchar_t* value_name, const wchar_t* text);
  uint32_t WriteDword(const wchar_t* value_name, uint32_t value);

  HKEY key = nullptr;
};
