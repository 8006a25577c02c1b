#pragma once

// Helpers shared by the Windows test programs: files, scratch directories,
// child processes with their own environment, and registry keys that clean
// up after themselves.

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wide_text.h"

namespace test {

// The directory of the running test program, with a trailing backslash.
std::wstring ModuleDirectory();
// A packed installer or helper program built for the tests.
std::wstring FixturePath(const std::wstring& name);
std::wstring TestProgramPath(const std::wstring& name);

bool FileExists(const std::wstring& path);
bool DirectoryExists(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& bytes);
// Names of the entries of a directory, without "." and "..", sorted.
std::vector<std::wstring> ListDirectory(const std::wstring& path);
// Deletes a tree, clearing read-only attributes; never follows reparse points.
void RemoveTree(const std::wstring& path);

// A fresh, empty directory under the system temp directory, removed with
// everything in it when the object goes.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::wstring& tag = L"t");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // The path, with a trailing backslash.
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + name; }

 private:
  std::wstring path_;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvironmentChanges = std::map<std::wstring, std::optional<std::wstring>>;

struct ProcessResult {
  bool started = false;
  DWORD start_error = 0;
  DWORD exit_code = 0;
};

// Starts program with the raw command line (the whole line, program name
// included, exactly as the child's GetCommandLineW should read it) and waits.
ProcessResult RunProcess(const std::wstring& program, const std::wstring& command_line,
                         const EnvironmentChanges& environment = {},
                         const std::wstring& current_directory = L"",
                         DWORD timeout_ms = 120000);

// Registry values for tests. view is 0 or KEY_WOW64_32KEY / KEY_WOW64_64KEY.
void SetRegistryString(HKEY root, const std::wstring& key, const std::wstring& name,
                       const std::wstring& value, REGSAM view = KEY_WOW64_32KEY);
void SetRegistryValue(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type,
                      const void* data, DWORD size, REGSAM view = KEY_WOW64_32KEY);
void SetRegistryDword(HKEY root, const std::wstring& key, const std::wstring& name,
                      uint32_t value, REGSAM view = KEY_WOW64_32KEY);
std::optional<std::wstring> GetRegistryString(HKEY root, const std::wstring& key,
                                              const std::wstring& name,
                                              REGSAM view = KEY_WOW64_32KEY);
std::optional<uint32_t> GetRegistryDword(HKEY root, const std::wstring& key,
                                         const std::wstring& name,
                                         REGSAM view = KEY_WOW64_32KEY);
// Raw value: type and bytes, or nullopt when missing.
struct RegistryValue {
  DWORD type = 0;
  std::string data;
};
std::optional<RegistryValue> GetRegistryValue(HKEY root, const std::wstring& key,
                                              const std::wstring& name,
                                              REGSAM view = KEY_WOW64_32KEY);
void CreateRegistryKey(HKEY root, const std::wstring& key, REGSAM view = KEY_WOW64_32KEY);
void DeleteRegistryTree(HKEY root, const std::wstring& key, REGSAM view = KEY_WOW64_32KEY);
bool RegistryKeyExists(HKEY root, const std::wstring& key, REGSAM view = KEY_WOW64_32KEY);

// The client-state key path of an application identifier.
std::wstring ClientStatePath(const std::wstring& app_id);

// Deletes a key tree on construction and again on destruction, so a test
// starts from nothing and leaves nothing. Tests run side by side, so it is
// given the key a test owns, never a parent that other tests' keys share.
class ScopedRegistryCleanup {
 public:
  ScopedRegistryCleanup(HKEY root, std::wstring key, REGSAM view = KEY_WOW64_32KEY);
  ~ScopedRegistryCleanup();

 private:
  HKEY root_;
  std::wstring key_;
  REGSAM view_;
};

// The same for one value, where the key is shared.
class ScopedRegistryValueCleanup {
 public:
  ScopedRegistryValueCleanup(HKEY root, std::wstring key, std::wstring name,
                             REGSAM view = KEY_WOW64_32KEY);
  ~ScopedRegistryValueCleanup();

 private:
  void Delete() const;

  HKEY root_;
  std::wstring key_;
  std::wstring name_;
  REGSAM view_;
};

}  // namespace test
