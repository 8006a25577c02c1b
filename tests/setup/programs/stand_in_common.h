#pragma once

// Shared by the stand-in setup programs: environment reading and the record
// file that tells a test what the program received.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <string>

#include "support/wide_text.h"

namespace stand_in {

inline std::wstring Environment(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  if (length == 0 || length >= 32768) return {};
  return std::wstring(buffer, length);
}

inline bool HasEnvironment(const wchar_t* name) {
  wchar_t buffer[2];
  return GetEnvironmentVariableW(name, buffer, 2) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// Decimal, or hexadecimal with 0x; fallback when unset.
inline uint32_t EnvironmentCode(const wchar_t* name, uint32_t fallback) {
  std::wstring text = Environment(name);
  if (text.empty()) return fallback;
  return static_cast<uint32_t>(std::wcstoul(text.c_str(), nullptr, 0));
}

// The record: UTF-8 lines of key=value, written whole at once.
class Record {
 public:
  void Add(const char* key, const std::wstring& value) { Add(key, test::Narrow(value)); }
  void Add(const char* key, const std::string& value) {
    text_ += key;
    text_ += '=';
    text_ += value;
    text_ += '\n';
  }
  void Add(const char* key, uint64_t value) { Add(key, std::to_string(value)); }

  void WriteTo(const std::wstring& path) const {
    if (path.empty()) return;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text_.data(), static_cast<DWORD>(text_.size()), &written, nullptr);
    CloseHandle(file);
  }

 private:
  std::string text_;
};

inline bool CreateMarkerFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// The value of a switch written as --name=value (argv already unquoted).
inline bool FindSwitch(int argc, wchar_t** argv, const std::wstring& name, std::wstring& value) {
  const std::wstring prefix = L"--" + name + L"=";
  for (int i = 1; i < argc; ++i) {
    std::wstring argument = argv[i];
    if (argument.compare(0, prefix.size(), prefix) == 0) {
      value = argument.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// 64-bit FNV-1a over a file's bytes; false when it cannot be read.
inline bool HashFile(const std::wstring& path, uint64_t& size, uint64_t& hash,
                     std::string& head) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  size = 0;
  hash = 14695981039346656037ull;
  head.clear();
  static char buffer[1 << 20];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    if (head.size() < 6) head.append(buffer, std::min<size_t>(6 - head.size(), got));
    for (DWORD i = 0; i < got; ++i) {
      hash ^= static_cast<unsigned char>(buffer[i]);
      hash *= 1099511628211ull;
    }
    size += got;
  }
  CloseHandle(file);
  return true;
}

}  // namespace stand_in
