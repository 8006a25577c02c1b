#pragma once

// The test side of the stand-in setup programs: reading the record they
// write, and setting the environment variables they read.

#include <windows.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "support/test_support.h"

namespace test {

using StandInRecord = std::map<std::string, std::string>;

// The key=value lines a stand-in wrote, or nullopt when it wrote nothing
// (it was never started).
inline std::optional<StandInRecord> ReadStandInRecord(const std::wstring& path) {
  std::optional<std::string> bytes = ReadFileBytes(path);
  if (!bytes) return std::nullopt;
  StandInRecord record;
  std::istringstream lines(*bytes);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return record;
}

// Sets a variable in this process (so that children started with the
// inherited environment see it) and restores the old state on destruction.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::wstring name, const std::optional<std::wstring>& value)
      : name_(std::move(name)) {
    wchar_t buffer[32768];
    DWORD length = GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
    if (length > 0 && length < 32768) old_ = std::wstring(buffer, length);
    else if (GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring();
    SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }
  ~ScopedEnvironmentVariable() {
    SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr);
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// FNV-1a as the stand-in setup program computes it over the archive.
inline std::string StandInHash(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  char hex[32];
  snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

}  // namespace test
