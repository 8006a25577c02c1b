/*
 * Keeps the state of one run and decides which of its calls fail. Arm clears the state and names
 * the thread; then each Enter updates the stage, appends a record whose index is the call's
 * number, and checks that number against the armed faults. Take, Give and the Note methods fill
 * the side records, which stay readable after Disarm until the next Arm. Nothing here takes a
 * lock, so callers must ask Counted first, which admits a single thread.
 */
#include "call_gate.h"

namespace sweep {
namespace {

// The trailing backslash means that only keys below ClientState match, not that key itself. The
// comparison is case-sensitive, and the root key is not part of the text.
constexpr wchar_t kClientStatePrefix[] = L"Software\\Brivel\\Update\\ClientState\\";

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  // compare clamps the length, so a text shorter than the prefix simply compares unequal.
  return text.compare(0, wcslen(prefix), prefix) == 0;
}

}  // namespace

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Purge: return "purge";
    case Phase::Options: return "options";
    case Phase::WorkDir: return "work-dir";
    case Phase::TempWorkDir: return "temp-work-dir";
    case Phase::Marker: return "marker";
    case Phase::Archive: return "archive";
    case Phase::Cabinet: return "cabinet";
    case Phase::Expansion: return "expansion";
    case Phase::Lookup: return "lookup";
    case Phase::PatchLaunch: return "patch";
    case Phase::Trim: return "trim";
    case Phase::Launch: return "launch";
    case Phase::Tidy: return "tidy";
    case Phase::Report: return "report";
  }
  // Reached only by a value outside the enum. With no default label, a compiler can warn when a
  // new stage lacks a name.
  return "?";
}

const char* InjectionName(Injection injection) {
  switch (injection) {
    case Injection::None: return "none";
    case Injection::Fail: return "fail";
    case Injection::Short: return "short";
    case Injection::Zero: return "zero";
    case Injection::NotFound: return "not-found";
    case Injection::PathNotFound: return "path-not-found";
    case Injection::Exists: return "exists";
    case Injection::Sharing: return "sharing";
    case Injection::Onward: return "onward";
  }
  return "?";
}

const char* ResourceName(Resource kind) {
  switch (kind) {
    case Resource::Handle: return "handle";
    case Resource::FindHandle: return "find handle";
    case Resource::HeapBlock: return "heap block";
    case Resource::LocalBlock: return "local block";
    case Resource::RegistryKey: return "registry key";
    case Resource::CabinetContext: return "cabinet context";
  }
  return "?";
}

CallGate& CallGate::Get() {
  static CallGate gate;
  return gate;
}

// The named thread must not make hooked calls while this runs, as the records are still being
// reset. Orphan handles are dropped here without being closed, so collect them with TakeOrphans
// before arming again.
void CallGate::Arm(DWORD thread, const std::vector<Fault>& faults) {
  thread_ = thread;
  armed_ = faults;
  // Runs parallel to armed_: the same index names a fault and what became of it.
  faults_.assign(faults.size(), FaultState{});
  current_fault_ = 0;
  onward_function_.clear();
  onward_fault_ = 0;
  library_depth_ = 0;
  enumeration_depth_ = 0;
  phase_ = Phase::Purge;
  calls_.clear();
  live_.clear();
  writes_.clear();
  created_directories_.clear();
  orphans_.clear();
}

// Only stops the counting; the records remain for the checks after the run.
void CallGate::Disarm() { thread_ = 0; }

bool CallGate::Counted() const { return thread_ != 0 && GetCurrentThreadId() == thread_; }

// Many functions are called in several stages, so most rules also look at the current one. Opening
// a client-state key leads from WorkDir to Marker, from Archive to Lookup and from Launch to
// Report, but changes nothing during Options.
void CallGate::AdvancePhase(const std::string& function, const std::wstring& detail) {
  const bool client_state = StartsWith(detail, kClientStatePrefix);
  if (function == "FindResourceW" && phase_ == Phase::Purge) {
    phase_ = Phase::Options;
  } else if (function == "GetModuleFileNameW" && phase_ <= Phase::Options) {
    phase_ = Phase::WorkDir;
  } else if (function == "GetTempPathW" && phase_ == Phase::WorkDir) {
    phase_ = Phase::TempWorkDir;
  } else if (function == "RegOpenKeyExW" && client_state) {
    if (phase_ == Phase::WorkDir || phase_ == Phase::TempWorkDir) phase_ = Phase::Marker;
    else if (phase_ == Phase::Archive) phase_ = Phase::Lookup;
    else if (phase_ >= Phase::Trim) phase_ = Phase::Report;
  } else if (function == "EnumResourceNamesW") {
    phase_ = detail == L"BL" ? Phase::Cabinet : Phase::Archive;
  } else if (function == "CreateProcessW") {
    // Only a process started straight after the lookup is the patch; a second start then counts as
    // Launch.
    phase_ = phase_ == Phase::Lookup ? Phase::PatchLaunch : Phase::Launch;
  } else if (function == "SetProcessWorkingSetSize") {
    phase_ = Phase::Trim;
  } else if ((function == "DeleteFileW" || function == "SetFileAttributesW" ||
              function == "RemoveDirectoryW") &&
             (phase_ == Phase::Trim || phase_ == Phase::Launch)) {
    // Deletions in earlier stages, such as Purge or Expansion, leave the stage alone.
    phase_ = Phase::Tidy;
  }
}

Injection CallGate::Enter(const char* function, const std::wstring& detail,
                          const std::string& variant) {
  const std::string name = function;
  // The cabinet's enumeration has returned: what follows is its expansion.
  if (phase_ == Phase::Cabinet && enumeration_depth_ == 0) phase_ = Phase::Expansion;
  // Must follow the check above. In the other order, a call that sets Cabinet with no
  // EnumerationScope open would move on to Expansion at once.
  AdvancePhase(name, detail);
  CallRecord record;
  record.function = name;
  record.detail = detail;
  record.variant = variant;
  record.phase = phase_;
  record.in_library = library_depth_ > 0;
  // Taken before the append, so numbers start at 0. A Fault left at its default target is never
  // reached.
  const size_t index = calls_.size();
  calls_.push_back(std::move(record));
  // Exact targets come before the onward rule. With Onward at call 5, a WriteFile, and Short at
  // call 9, a WriteFile at 7 fails, call 9 is short, and a WriteFile at 10 fails again.
  for (size_t i = 0; i < armed_.size(); ++i) {
    if (index != armed_[i].target) continue;
    faults_[i].injected = true;
    current_fault_ = i;
    if (armed_[i].injection != Injection::Onward) return armed_[i].injection;
    onward_function_ = name;
    onward_fault_ = i;
    return Injection::Fail;
  }
  if (!onward_function_.empty() && name == onward_function_) {
    // Credits the repeated failure to the Onward fault, even if another fault struck in between.
    current_fault_ = onward_fault_;
    return Injection::Fail;
  }
  return Injection::None;
}

void CallGate::NoteInjectedError(DWORD error) {
  // With no faults armed the list is empty and the error is ignored. Repeated Onward failures
  // overwrite it, so the last one stays.
  if (current_fault_ < faults_.size()) faults_[current_fault_].error = error;
}

void CallGate::Take(Resource kind, const void* value, const std::wstring& what) {
  // The kind is part of the key, so a handle and a heap block with equal values do not collide.
  live_[{kind, value}] = what;
}

// Giving back something that was never recorded, such as a handle opened before Arm, does nothing.
void CallGate::Give(Resource kind, const void* value) { live_.erase({kind, value}); }

std::wstring CallGate::HandlePath(HANDLE handle) const {
  auto found = live_.find({Resource::Handle, handle});
  return found == live_.end() ? std::wstring() : found->second;
}

void CallGate::NoteWrite(const std::wstring& path, const char* how) {
  // Noted before the call enters the gate: it gets the next number.
  writes_.push_back({path, how, calls_.size()});
}

void CallGate::NoteCreatedDirectory(const std::wstring& path) {
  created_directories_.push_back(path);
}

std::vector<std::string> CallGate::Unreleased() const {
  std::vector<std::string> result;
  for (const auto& [key, what] : live_) {
    std::string text = ResourceName(key.first);
    if (!what.empty()) {
      text += " ";
      // Non-ASCII units become '?', which keeps the message plain but means it may not give the
      // exact path.
      for (wchar_t unit : what) text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    result.push_back(text);
  }
  return result;
}

std::vector<HANDLE> CallGate::TakeOrphans() {
  std::vector<HANDLE> result;
  // Swapping empties the member, so each handle is handed over once and the caller then owns it.
  result.swap(orphans_);
  return result;
}

// A depth and not a flag, so the end of a nested scope does not end the outer one.
EnumerationScope::EnumerationScope() { ++CallGate::Get().enumeration_depth_; }
EnumerationScope::~EnumerationScope() { --CallGate::Get().enumeration_depth_; }

}  // namespace sweep
