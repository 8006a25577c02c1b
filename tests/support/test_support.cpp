/*
 * Gives tests their files, scratch directories, child processes and registry access on Windows.
 * Setup helpers report failures through GoogleTest, while lookups answer with false, an empty list
 * or nullopt, and removals ignore errors so that they can run on things already gone. The scoped
 * classes build on those removals: the registry ones delete both on construction and on
 * destruction, and ScratchDirectory deletes its tree at the end. The setup helpers' fatal
 * assertions return only from the helper itself, so a caller goes on unless it checks for failure.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace test {

std::wstring ModuleDirectory() {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring result(path, length);
  // Keeps the trailing backslash, which callers rely on when they append a name. Without a
  // backslash, npos + 1 wraps to 0 and the result is empty.
  return result.substr(0, result.find_last_of(L'\\') + 1);
}

std::wstring FixturePath(const std::wstring& name) {
  return ModuleDirectory() + L"fixtures\\" + name;
}

std::wstring TestProgramPath(const std::wstring& name) { return ModuleDirectory() + name; }

bool FileExists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Replaces an existing file. The function returns void because the ASSERT macros leave it with a
// plain return.
void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create " << Narrow(path);
  size_t offset = 0;
  while (offset < bytes.size()) {
    // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 16 MiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - offset, 1 << 24));
    DWORD written = 0;
    // Stopping on zero progress keeps the loop from running forever; the offset check after the
    // loop then reports the short write.
    if (!WriteFile(file, bytes.data() + offset, chunk, &written, nullptr) || written == 0) break;
    offset += written;
  }
  // Closed before the assertion, which would otherwise return with the handle still open.
  CloseHandle(file);
  ASSERT_EQ(offset, bytes.size()) << "short write to " << Narrow(path);
}

// A directory that cannot be searched gives an empty list, the same as an empty directory.
std::vector<std::wstring> ListDirectory(const std::wstring& path) {
  std::vector<std::wstring> names;
  std::wstring pattern = path;
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L"*";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // The order of a directory search depends on the file system; sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Works depth first, since RemoveDirectoryW removes only empty directories. A missing path is no
// error, and failed removals are not reported.
void RemoveTree(const std::wstring& path) {
  std::wstring base = path;
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  DWORD attributes = GetFileAttributesW(base.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // ListDirectory has collected the names and closed its search handle before the first entry is
    // removed, so deleting does not disturb a running search.
    for (const std::wstring& name : ListDirectory(base)) RemoveTree(base + L"\\" + name);
    SetFileAttributesW(base.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(base.c_str());
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(base.c_str());  // a link: remove the link, never its target
  } else {
    // A read-only attribute would make DeleteFileW fail.
    SetFileAttributesW(base.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(base.c_str());
  }
}

ScratchDirectory::ScratchDirectory(const std::wstring& tag) {
  static std::atomic<unsigned> counter{0};
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate = std::wstring(temp) + L"stubtest-" + tag + L"-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(counter++) + L"-" +
                             std::to_wstring(GetTickCount() % 100000);
    // Creation fails if the name exists, so success means the directory is new and may be deleted
    // by the destructor. Each attempt takes a new counter value and so a new name.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate + L"\\";
      return;
    }
  }
  ADD_FAILURE() << "cannot create a scratch directory";
}

ScratchDirectory::~ScratchDirectory() {
  // The path is empty when every attempt to create the directory failed; nothing is removed then.
  if (!path_.empty()) RemoveTree(path_);
}

namespace {

// The current environment with changes applied, as a sorted block.
std::wstring BuildEnvironmentBlock(const EnvironmentChanges& changes) {
  std::map<std::wstring, std::wstring> variables;
  auto upper = [](std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(towupper(c));
    return text;
  };
  std::map<std::wstring, std::wstring> original_names;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
    std::wstring line = entry;
    // Searching from index 1 skips a leading equals sign, as in the per-drive entries of the form
    // "=C:=C:\dir", whose name is "=C:".
    size_t equals = line.find(L'=', 1);
    if (equals == std::wstring::npos) continue;
    std::wstring name = line.substr(0, equals);
    variables[upper(name)] = line;
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[upper(name)] = name + L"=" + *value;
    } else {
      // A change without a value removes the variable from the child's environment.
      variables.erase(upper(name));
    }
  }
  std::wstring result;
  for (const auto& [key, line] : variables) {
    result += line;
    result += L'\0';
  }
  // Each entry ends with a zero, and one more zero ends the block.
  result += L'\0';
  return result;
}

}  // namespace

// Waits for the child and returns its exit code. Callers should test started first: start_error
// can still hold the code of a refused attempt when a later one succeeded.
ProcessResult RunProcess(const std::wstring& program, const std::wstring& command_line,
                         const EnvironmentChanges& environment,
                         const std::wstring& current_directory, DWORD timeout_ms) {
  ProcessResult result;
  std::wstring line = command_line;
  std::wstring block = BuildEnvironmentBlock(environment);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // Under load, Wine now and then refuses to start a process at all
  // (ERROR_INTERNAL_ERROR), no fault of the program: such a start is tried
  // again a few times.
  for (int attempt = 0;; ++attempt) {
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                       CREATE_UNICODE_ENVIRONMENT, block.data(),
                       current_directory.empty() ? nullptr : current_directory.c_str(),
                       &startup, &process)) {
      break;
    }
    result.start_error = GetLastError();
    // Other errors return at once; this one gets three attempts in all, numbered 0 to 2.
    if (result.start_error != ERROR_INTERNAL_ERROR || attempt == 2) return result;
    Sleep(200);
    // CreateProcessW may modify the command line buffer, so each retry starts from a fresh copy.
    line = command_line;
  }
  result.started = true;
  CloseHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0) {
    // A child that overruns is ended and the test marked as failed, but without returning, so the
    // process handle is still closed below.
    TerminateProcess(process.hProcess, 0xDEAD);
    ADD_FAILURE() << "child did not end in time: " << Narrow(command_line);
  }
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  CloseHandle(process.hProcess);
  return result;
}

// Creates the key if it is missing. The view is combined with the access rights, which is how the
// 32-bit or 64-bit registry view is chosen.
void SetRegistryValue(HKEY root, const std::wstring& key, const std::wstring& name, DWORD type,
                      const void* data, DWORD size, REGSAM view) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS)
      << Narrow(key);
  LSTATUS status = RegSetValueExW(handle, name.c_str(), 0, type,
                                  static_cast<const BYTE*>(data), size);
  RegCloseKey(handle);
  ASSERT_EQ(status, ERROR_SUCCESS) << Narrow(name);
}

void SetRegistryString(HKEY root, const std::wstring& key, const std::wstring& name,
                       const std::wstring& value, REGSAM view) {
  // The size is in bytes and includes the terminator: "ab" gives (2 + 1) * 2 = 6.
  SetRegistryValue(root, key, name, REG_SZ, value.c_str(),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)), view);
}

void SetRegistryDword(HKEY root, const std::wstring& key, const std::wstring& name,
                      uint32_t value, REGSAM view) {
  SetRegistryValue(root, key, name, REG_DWORD, &value, sizeof(value), view);
}

std::optional<RegistryValue> GetRegistryValue(HKEY root, const std::wstring& key,
                                              const std::wstring& name, REGSAM view) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &handle) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RegistryValue value;
  DWORD size = 0;
  // The first query passes no buffer and only learns the size; the second reads the data.
  LSTATUS status = RegQueryValueExW(handle, name.c_str(), nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.data.resize(size);
    status = RegQueryValueExW(handle, name.c_str(), nullptr, &value.type,
                              reinterpret_cast<BYTE*>(value.data.data()), &size);
    // Trims the buffer to what was really read, in case the value shrank between the two queries.
    value.data.resize(size);
  }
  RegCloseKey(handle);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

std::optional<std::wstring> GetRegistryString(HKEY root, const std::wstring& key,
                                              const std::wstring& name, REGSAM view) {
  auto value = GetRegistryValue(root, key, name, view);
  // Only REG_SZ counts; a REG_EXPAND_SZ value is reported as absent.
  if (!value || value->type != REG_SZ) return std::nullopt;
  // Registry strings may be stored with or without a terminator, so the text is built from the
  // byte size and trailing zeros are stripped after it.
  std::wstring text(reinterpret_cast<const wchar_t*>(value->data.data()),
                    value->data.size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

std::optional<uint32_t> GetRegistryDword(HKEY root, const std::wstring& key,
                                         const std::wstring& name, REGSAM view) {
  auto value = GetRegistryValue(root, key, name, view);
  if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
  uint32_t result = 0;
  // Copying avoids reading an integer through a pointer into a byte buffer.
  memcpy(&result, value->data.data(), 4);
  return result;
}

// An existing key is only opened, so its values and subkeys stay.
void CreateRegistryKey(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS)
      << Narrow(key);
  RegCloseKey(handle);
}

void DeleteRegistryTree(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_ALL_ACCESS | view, &handle) != ERROR_SUCCESS) {
    return;
  }
  // With a null subkey this empties the key but leaves the key itself, which RegDeleteKeyExW then
  // removes; that call refuses a key that still has subkeys.
  RegDeleteTreeW(handle, nullptr);
  RegCloseKey(handle);
  RegDeleteKeyExW(root, key.c_str(), view, 0);
}

// Any failure to open the key, not just its absence, gives false.
bool RegistryKeyExists(HKEY root, const std::wstring& key, REGSAM view) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &handle) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(handle);
  return true;
}

std::wstring ClientStatePath(const std::wstring& app_id) {
  return L"Software\\Brivel\\Update\\ClientState\\" + app_id;
}

ScopedRegistryCleanup::ScopedRegistryCleanup(HKEY root, std::wstring key, REGSAM view)
    : root_(root), key_(std::move(key)), view_(view) {
  // Removes leftovers of an interrupted run. It uses key_, as the parameter has been moved from.
  DeleteRegistryTree(root_, key_, view_);
}

ScopedRegistryCleanup::~ScopedRegistryCleanup() { DeleteRegistryTree(root_, key_, view_); }

ScopedRegistryValueCleanup::ScopedRegistryValueCleanup(HKEY root, std::wstring key,
                                                       std::wstring name, REGSAM view)
    : root_(root), key_(std::move(key)), name_(std::move(name)), view_(view) {
  Delete();
}

ScopedRegistryValueCleanup::~ScopedRegistryValueCleanup() { Delete(); }

// Removes just the value and leaves the key; a missing key or value is ignored.
void ScopedRegistryValueCleanup::Delete() const {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(root_, key_.c_str(), 0, KEY_SET_VALUE | view_, &handle) != ERROR_SUCCESS) {
    return;
  }
  RegDeleteValueW(handle, name_.c_str());
  RegCloseKey(handle);
}

}  // namespace test
