/*
 * Opens one application's client-state key and reads or writes its string and 32-bit values. A
 * caller takes the root from ClientStateRoot, calls Open, and goes on only if that returned 0,
 * because the read and write methods share the one open handle. Reads pass registry errors through
 * and add codes of their own for data of the wrong type or size.
 */
#include "registry/client_state_key.h"

#include "driver/registry_string.h"
#include "strings/bounded_string.h"

HKEY ClientStateRoot(bool system_level) {
  return system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

uint32_t ClientStateKey::Open(HKEY root, const wchar_t* app_id, REGSAM access) {
  PathBuffer path;
  // An over-long identifier never reaches the registry, and a key already
  // held stays open.
  if (!CopyInto(path, kClientStateKeyPrefix) || !AppendTo(path, app_id)) {
    return ERROR_BUFFER_OVERFLOW;
  }
  // The old handle must go before RegOpenKeyExW stores a new one in the same field, or it would
  // leak.
  Close();
  // The updater keeps its keys in the 32-bit view on every system.
  return static_cast<uint32_t>(
      RegOpenKeyExW(root, path.Get(), 0, access | KEY_WOW64_32KEY, &key));
}

void ClientStateKey::Close() {
  // Makes a repeated Close harmless: Open calls it on a fresh object, and the destructor calls it
  // after an explicit Close.
  if (key == nullptr) return;
  RegCloseKey(key);
  key = nullptr;
}

uint32_t ClientStateKey::ReadString(const wchar_t* value_name, wchar_t* buffer,
                                    size_t capacity) {
  DWORD type = 0;
  // The registry counts bytes, callers count units: a capacity of 128 is passed as 256.
  DWORD size = static_cast<DWORD>(capacity * sizeof(wchar_t));
  const LSTATUS status = RegQueryValueExW(key, value_name, nullptr, &type,
                                          reinterpret_cast<BYTE*>(buffer), &size);
  if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
  if (type != REG_SZ) return ERROR_NOT_SUPPORTED;
  // REG_SZ data may be stored without its terminating zero, so the byte count just read goes along
  // with the buffer's capacity.
  return TerminateRegistryText(buffer, capacity, size) ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

uint32_t ClientStateKey::ReadDword(const wchar_t* value_name, uint32_t* destination) {
  DWORD type = 0;
  DWORD size = sizeof(uint32_t);
  const LSTATUS status = RegQueryValueExW(key, value_name, nullptr, &type,
                                          reinterpret_cast<BYTE*>(destination), &size);
  if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
  // The type is judged before the size.
  if (type != REG_DWORD) return ERROR_NOT_SUPPORTED;
  // Shorter REG_DWORD data also reads successfully, having filled only part of destination.
  if (size != sizeof(uint32_t)) return ERROR_NO_DATA;
  return ERROR_SUCCESS;
}

uint32_t ClientStateKey::WriteString(const wchar_t* value_name, const wchar_t* text) {
  // The stored data includes the terminating zero.
  const DWORD size = static_cast<DWORD>((lstrlenW(text) + 1) * sizeof(wchar_t));
  return static_cast<uint32_t>(RegSetValueExW(key, value_name, 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(text), size));
}

uint32_t ClientStateKey::WriteDword(const wchar_t* value_name, uint32_t value) {
  return static_cast<uint32_t>(RegSetValueExW(key, value_name, 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&value),
                                              sizeof(value)));
}
