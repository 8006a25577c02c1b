#pragma once

#include <windows.h>

// Owns a block the system allocated with LocalAlloc (argument arrays, SID
// strings, security descriptors) and frees it with LocalFree.
template <typename T>
class ScopedLocal {
 public:
  ScopedLocal() = default;
  explicit ScopedLocal(T value) : value_(value) {}
  ~ScopedLocal() { reset(); }
  ScopedLocal(const ScopedLocal&) = delete;
  ScopedLocal& operator=(const ScopedLocal&) = delete;

  T get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  // Empties the owner and hands out the address for an out-parameter.
  T* put() {
    reset();
    return &value_;
  }
  void reset(T value = nullptr) {
    if (value_ != nullptr) LocalFree(reinterpret_cast<HLOCAL>(value_));
    value_ = value;
  }

 private:
  T value_ = nullptr;
};
