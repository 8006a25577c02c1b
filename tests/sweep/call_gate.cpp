#include "call_gate.h"

namespace sweep {
namespace {

constexpr wchar_t kClientStatePrefix[] = L"Software\\Brivel\\Update\\ClientState\\";

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, wcslen(prefix), prefix) == 0;
}

}  // namespace

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Purge: return "purge";
    case Phase::Options: return "options";
    case Phase::WorkDir: return "work-dir";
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
  return "?";
}

const char* InjectionName(Injection injection) {
  switch (injection) {
    case Injection::None: return "none";
    case Injection::Fail: return "fail";
    case Injection::Short: return "short";
    case Injection::NotFound: return "not-found";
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

void CallGate::Arm(DWORD thread, size_t target, Injection injection) {
  thread_ = thread;
  target_ = target;
  injection_ = injection;
  injected_ = false;
  injected_error_ = 0;
  library_depth_ = 0;
  enumeration_depth_ = 0;
  phase_ = Phase::Purge;
  calls_.clear();
  live_.clear();
  writes_.clear();
  created_directories_.clear();
  orphans_.clear();
}

void CallGate::Disarm() { thread_ = 0; }

bool CallGate::Counted() const { return thread_ != 0 && GetCurrentThreadId() == thread_; }

void CallGate::AdvancePhase(const std::string& function, const std::wstring& detail) {
  const bool client_state = StartsWith(detail, kClientStatePrefix);
  if (function == "FindResourceW" && phase_ == Phase::Purge) {
    phase_ = Phase::Options;
  } else if (function == "GetModuleFileNameW" && phase_ <= Phase::Options) {
    phase_ = Phase::WorkDir;
  } else if (function == "RegOpenKeyExW" && client_state) {
    if (phase_ == Phase::WorkDir) phase_ = Phase::Marker;
    else if (phase_ == Phase::Archive) phase_ = Phase::Lookup;
    else if (phase_ >= Phase::Trim) phase_ = Phase::Report;
  } else if (function == "EnumResourceNamesW") {
    phase_ = detail == L"BL" ? Phase::Cabinet : Phase::Archive;
  } else if (function == "CreateProcessW") {
    phase_ = phase_ == Phase::Lookup ? Phase::PatchLaunch : Phase::Launch;
  } else if (function == "SetProcessWorkingSetSize") {
    phase_ = Phase::Trim;
  } else if ((function == "DeleteFileW" || function == "SetFileAttributesW" ||
              function == "RemoveDirectoryW") &&
             (phase_ == Phase::Trim || phase_ == Phase::Launch)) {
    phase_ = Phase::Tidy;
  }
}

Injection CallGate::Enter(const char* function, const std::wstring& detail) {
  const std::string name = function;
  // The cabinet's enumeration has returned: what follows is its expansion.
  if (phase_ == Phase::Cabinet && enumeration_depth_ == 0) phase_ = Phase::Expansion;
  AdvancePhase(name, detail);
  CallRecord record;
  record.function = name;
  record.detail = detail;
  record.phase = phase_;
  record.in_library = library_depth_ > 0;
  const size_t index = calls_.size();
  calls_.push_back(std::move(record));
  if (index != target_) return Injection::None;
  injected_ = true;
  return injection_;
}

void CallGate::Take(Resource kind, const void* value, const std::wstring& what) {
  live_[{kind, value}] = what;
}

void CallGate::Give(Resource kind, const void* value) { live_.erase({kind, value}); }

std::wstring CallGate::HandlePath(HANDLE handle) const {
  auto found = live_.find({Resource::Handle, handle});
  return found == live_.end() ? std::wstring() : found->second;
}

void CallGate::NoteWrite(const std::wstring& path, const char* how) {
  writes_.emplace_back(path, how);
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
      for (wchar_t unit : what) text += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    result.push_back(text);
  }
  return result;
}

std::vector<HANDLE> CallGate::TakeOrphans() {
  std::vector<HANDLE> result;
  result.swap(orphans_);
  return result;
}

EnumerationScope::EnumerationScope() { ++CallGate::Get().enumeration_depth_; }
EnumerationScope::~EnumerationScope() { --CallGate::Get().enumeration_depth_; }

}  // namespace sweep
