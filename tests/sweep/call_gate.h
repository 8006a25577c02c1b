#pragma once

// The gate every hooked system call of the code under test passes: it counts
// the fallible calls one run makes, in order, and makes exactly one of them
// fail (or, for WriteFile and ReadFile, come back short). It also keeps what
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
  WorkDir,     // making the work directory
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
// ReadFile succeed with half the bytes. NotFound: CreateProcessW fails with
// ERROR_FILE_NOT_FOUND rather than access denied.
enum class Injection { None, Fail, Short, NotFound };
const char* InjectionName(Injection injection);

struct CallRecord {
  std::string function;
  std::wstring detail;  // the path, value name or type the call was about
  Phase phase = Phase::Purge;
  bool in_library = false;  // made by the cabinet library through the callbacks
};

// The kinds of resource a run must give back before it ends.
enum class Resource { Handle, FindHandle, HeapBlock, LocalBlock, RegistryKey, CabinetContext };
const char* ResourceName(Resource kind);

class CallGate {
 public:
  static CallGate& Get();

  // Starts counting on thread; call number target (0-based) gets injection.
  void Arm(DWORD thread, size_t target, Injection injection);
  void Disarm();

  // For the hooks: whether this call is counted, and what to do with it.
  bool Counted() const;
  Injection Enter(const char* function, const std::wstring& detail = {});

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
  void NoteInjectedError(DWORD error) { injected_error_ = error; }
  DWORD injected_error() const { return injected_error_; }

  const std::vector<CallRecord>& calls() const { return calls_; }
  size_t target() const { return target_; }
  Injection injection() const { return injection_; }
  bool injected() const { return injected_; }
  const std::vector<std::pair<std::wstring, std::string>>& writes() const { return writes_; }
  const std::vector<std::wstring>& created_directories() const { return created_directories_; }
  std::vector<std::string> Unreleased() const;
  std::vector<HANDLE> TakeOrphans();

 private:
  void AdvancePhase(const std::string& function, const std::wstring& detail);

  DWORD thread_ = 0;
  size_t target_ = static_cast<size_t>(-1);
  Injection injection_ = Injection::None;
  bool injected_ = false;
  DWORD injected_error_ = 0;
  int library_depth_ = 0;
  int enumeration_depth_ = 0;
  Phase phase_ = Phase::Purge;
  std::vector<CallRecord> calls_;
  std::map<std::pair<Resource, const void*>, std::wstring> live_;
  std::vector<std::pair<std::wstring, std::string>> writes_;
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
