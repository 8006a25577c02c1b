/*
 * Reads one registry text value into a caller's buffer and accepts only REG_SZ. The query can
 * return data without a terminator, so TerminateRegistryText then checks the end and adds one if
 * it fits. ScopedKey closes the key on every return.
 */
#include "driver/registry_string.h"

namespace {

class ScopedKey {
 public:
  ~ScopedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* put() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

bool TerminateRegistryText(wchar_t* buffer, size_t capacity, DWORD byte_count) {
  if (byte_count <= 1) {
    buffer[0] = 0;
    return true;
  }
  const size_t units = byte_count / sizeof(wchar_t);
  if (buffer[units - 1] == 0) return true;
  // With capacity 2, four bytes without a terminator make 2 units and leave no room for one.
  if (units >= capacity) return false;
  buffer[units] = 0;
  return true;
}

bool ReadRegistryString(HKEY root, const wchar_t* key_path, const wchar_t* value_name,
                        wchar_t* buffer, size_t capacity) {
  ScopedKey key;
  if (RegOpenKeyExW(root, key_path, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(capacity * sizeof(wchar_t));
  if (RegQueryValueExW(key.get(), value_name, nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
    return false;
  }
  return type == REG_SZ && TerminateRegistryText(buffer, capacity, size);
}
