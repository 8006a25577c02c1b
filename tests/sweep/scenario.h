#pragma once

// The world one sweep scenario runs the installer in: a scratch tree with
// the installer image beside its own "app" folder, a temp directory with
// stale work directories and bystanders, the stand-in setup programs, and a
// private registry (the process's HKCU and HKLM redirected to keys of the
// test's own). Reset puts everything back before each run.

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "driver/exit_outcome.h"
#include "support/test_support.h"

namespace sweep {

struct ScenarioPlan {
  const char* name;
  const wchar_t* fixture;   // packed installer in bin/fixtures
  const wchar_t* arguments; // the command line after the quoted program path
  bool system_level = false;      // BrivelUpdateIsMachine=1, client state under HKLM
  bool differential = false;      // the installed setup program builds setup.exe
  bool setup_records_own = false; // setup exits 7 having written its own result
  ExitOutcome baseline{0, 0};     // the outcome of a clean run
  // Setup exits with this code and records nothing: the stub reports the
  // failure itself in every run.
  const wchar_t* setup_exit_code = nullptr;
  bool keep_files = false;      // the cleanup preference says "0": files stay
  // Files in one more stale directory: enough that listing it takes several
  // batches.
  int crowded_stale_files = 0;
};

// Registry content: "HKCU\path|name" to type and bytes; a key without values
// appears as "HKCU\path|".
using RegistryDump = std::map<std::wstring, std::pair<DWORD, std::string>>;
// Files: relative path (upper case) to size and last-write time.
using TreeDump = std::map<std::wstring, std::pair<uint64_t, uint64_t>>;

class Scenario {
 public:
  explicit Scenario(const ScenarioPlan& plan);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  const ScenarioPlan& plan() const { return plan_; }
  bool ready() const { return module_ != nullptr && registry_ready_; }
  HMODULE module() const { return module_; }

  // Files, registry and the stand-ins' records as before any run.
  void Reset();

  const std::wstring& app_dir() const { return app_dir_; }
  const std::wstring& temp_dir() const { return temp_dir_; }
  // The stale work directories of the temp directory, by long and short name.
  const std::vector<std::wstring>& stale_names() const { return stale_names_; }
  std::wstring setup_record() const { return records_dir_ + L"setup.txt"; }
  // What a complete archive hashes to, as the stand-in setup reports it.
  const std::string& archive_hash() const { return archive_hash_; }
  uint64_t archive_size() const { return archive_size_; }
  // The client-state key path, under the root the run uses.
  std::wstring ClientStateEntry(bool system_level) const;
  // A call's detail as it compares across runs and processes: the scratch
  // tree's own path and the work directory's random digits masked.
  std::wstring Normalize(const std::wstring& detail) const;

  RegistryDump DumpRegistry() const;
  // Everything under the tree except the work directories, the stale
  // directories and the records.
  TreeDump DumpBystanders() const;
  // The work directories (TV_ + five hex digits + .tmp) in the app and temp
  // directories, each with the names of its entries.
  std::map<std::wstring, std::vector<std::wstring>> WorkDirectories() const;
  std::vector<std::wstring> RemainingStaleDirectories() const;

 private:
  void MakeStaleDirectories();
  void ResetRegistry();

  ScenarioPlan plan_;
  test::ScratchDirectory scratch_;
  std::wstring app_dir_, temp_dir_, installed_dir_, records_dir_, installer_path_;
  std::vector<std::wstring> stale_names_;
  HMODULE module_ = nullptr;
  std::wstring registry_base_;  // under the real HKCU
  HKEY user_root_ = nullptr;
  HKEY machine_root_ = nullptr;
  bool registry_ready_ = false;
  std::string archive_hash_;
  uint64_t archive_size_ = 0;
  std::map<std::wstring, std::wstring> saved_environment_;
};

// Whether name is a work directory's: TV_, five upper-case hex digits, .tmp.
bool IsWorkDirectoryName(const std::wstring& name);

}  // namespace sweep
