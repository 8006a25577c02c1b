#pragma once

// The gate every hooked system call of the code under test passes: it counts
// the fallible calls one run makes, in order, and makes the calls it is armed
// with fail (one for a first-order run, two for a second-order one), each in
// its own way. It also keeps what
// the run took from the system and has not given back, and every path the run
// wrote to or deleted, for the checks after the run.
//
// Only calls made on the thread that runs the installer are counted; the
// test's own thread passes straight through.

#include <windows.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sweep {

// Where a run is, judged from its calls: each stage begins with a call only
// it makes.
enum class Phase {
  Purge,       // stale work directories
  Options,     // resources, cleanup preference, command line, environment
  WorkDir,     // making the work directory beside the installer
  TempWorkDir, // making it in the temp directory instead
  Marker,      // "-full" in "ap"
  Archive,     // the "B7" resources
  Cabinet,     // the "BL" resource
  Expansion,   // the cabinet library and the deletion of the cabinet
  Lookup,      // the installed setup program's "UninstallString"
  PatchLaunch, // running the installed setup program on the patch
  Trim,        // the working-set trim
  Launch,      // running setup.exe
  Tidy,        // deleting the extracted files
  Report,      // the outcome in the client-state key
};
const char* PhaseName(Phase phase);

// Fail: the failure value and a plausible last error. Short: WriteFile and
// ReadFile succeed with half the bytes. Zero: WriteFile succeeds having
// written nothing. NotFound: CreateProcessW or RegQueryValueExW fails with
// ERROR_FILE_NOT_FOUND; PathNotFound: CreateProcessW with
// ERROR_PATH_NOT_FOUND. Exists: CreateFileW finds the file there
// (ERROR_FILE_EXISTS). Sharing: CreateFileW meets another holder
// (ERROR_SHARING_VIOLATION), as a live run's hold does. Onward: this call
// and every later call of the same function fail (a disk that stays full, a
// directory that can never be made). The hooks see Onward as Fail.
enum class Injection { None, Fail, Short, Zero, NotFound, PathNotFound, Exists, Sharing, Onward };
const char* InjectionName(Injection injection);

struct CallRecord {
  std::string function;
  std::wstring detail;  // the path, value name or type the call was about
  // How the call was made, where that decides how it may fail: CreateFileW's
  // disposition and access ("new write delete"), what
  // SetFileInformationByHandle sets ("mark" or "info").
  std::string variant;
  Phase phase = Phase::Purge;
  bool in_library = false;  // made by the cabinet library through the callbacks
};

// One call to fail: its place in the run's sequence and the way.
struct Fault {
  size_t target = static_cast<size_t>(-1);
  Injection injection = Injection::None;
};

// The kinds of resource a run must give back before it ends.
enum class Resource { Handle, FindHandle, HeapBlock, LocalBlock, RegistryKey, CabinetContext };
const char* ResourceName(Resource kind);

class CallGate {
 public:
  static CallGate& Get();

  // Starts counting on thread; call number fault.target (0-based) gets
  // fault.injection, for each fault.
  void Arm(DWORD thread, const std::vector<Fault>& faults);
  void Disarm();

  // For the hooks: whether this call is counted, and what to do with it.
  bool Counted() const;
  Injection Enter(const char* function, const std::wstring& detail = {},
                  const std::string& variant = {});

  // Calls of the cabinet library run inside its entry points.
  void EnterLibrary() { ++library_depth_; }
  void LeaveLibrary() { --library_depth_; }

  void Take(Resource kind, const void* value, const std::wstring& what = {});
  void Give(Resource kind, const void* value);
  // A handle path for the checks of what a handle's later calls touch.
  std::wstring HandlePath(HANDLE handle) const;
  void NoteWrite(const std::wstring& path, const char* how);
  void NoteCreatedDirectory(const std::wstring& path);
  // A child whose wait was made to fail; the test waits for it after the run.
  void NoteOrphan(HANDLE duplicate) { orphans_.push_back(duplicate); }
  // The last error (or registry status) the injected failure reported.
  void NoteInjectedError(DWORD error);
  DWORD injected_error(size_t fault) const { return faults_[fault].error; }

  const std::vector<CallRecord>& calls() const { return calls_; }
  const std::vector<Fault>& faults() const { return armed_; }
  bool injected(size_t fault) const { return faults_[fault].injected; }
  // Each path written to or deleted, how, and the number of the call.
  struct Write {
    std::wstring path;
    std::string how;
    size_t call;
  };
  const std::vector<Write>& writes() const { return writes_; }
  const std::vector<std::wstring>& created_directories() const { return created_directories_; }
  std::vector<std::string> Unreleased() const;
  std::vector<HANDLE> TakeOrphans();

 private:
  void AdvancePhase(const std::string& function, const std::wstring& detail);

  struct FaultState {
    bool injected = false;
    DWORD error = 0;
  };

  DWORD thread_ = 0;
  std::vector<Fault> armed_;
  std::vector<FaultState> faults_;
  size_t current_fault_ = 0;       // the fault the hook now failing serves
  std::string onward_function_;     // fails from an Onward fault on
  size_t onward_fault_ = 0;
  int library_depth_ = 0;
  int enumeration_depth_ = 0;
  Phase phase_ = Phase::Purge;
  std::vector<CallRecord> calls_;
  std::map<std::pair<Resource, const void*>, std::wstring> live_;
  std::vector<Write> writes_;
  std::vector<std::wstring> created_directories_;
  std::vector<HANDLE> orphans_;

  friend class EnumerationScope;
};

// Marks the time a resource enumeration runs its callback: the stage ends
// with the enumeration.
class EnumerationScope {
 public:
  EnumerationScope();
  ~EnumerationScope();
};

}  // namespace sweep
