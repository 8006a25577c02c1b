#include "expectations.h"

#include <cstring>

#include "system_hooks.h"

namespace sweep {
namespace {

constexpr uint32_t kSuccessExtraCode = 0x20000;

// Releases are made for real and only their result says failure; the stub
// ignores those results.
bool IsRelease(const std::string& function) {
  for (const char* name :
       {"CloseHandle", "FindClose", "LocalFree", "HeapFree", "RegCloseKey", "FDIDestroy"}) {
    if (function == name) return true;
  }
  return false;
}

ExitOutcome Outcome(ExitCode code, uint32_t extra = 0) { return MakeOutcome(code, extra); }

std::wstring BaseName(const std::wstring& path) {
  return path.substr(path.find_last_of(L'\\') + 1);
}

std::string Dword(uint32_t value) {
  std::string bytes(4, '\0');
  memcpy(bytes.data(), &value, 4);
  return bytes;
}

std::string Text(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
}

std::wstring FromText(const std::string& bytes) {
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

// Unpacking a resource type: the enumeration, the callback's checks and the
// file it writes.
std::vector<AllowedOutcome> ExtractionOutcomes(ExitCode code, const Site& site,
                                               ExitOutcome baseline) {
  const std::string& function = site.call->function;
  if (function == "EnumResourceNamesW" || function == "LoadResource" ||
      function == "LockResource" || function == "CreateFileW") {
    return {{Outcome(code, site.error)}};
  }
  // A resource that is not found or has no size stops without an error.
  if (function == "FindResourceW") return {{Outcome(code)}};
  // The size is read twice: by the callback's check (a stop without an
  // error) and again by the write (a failed write with the read's error).
  if (function == "SizeofResource") return {{Outcome(code)}, {Outcome(code, site.error)}};
  if (function == "WriteFile") {
    if (site.injection == Injection::Fail) return {{Outcome(code, site.error)}};
    // The rest of a short chunk goes in the next call; a write that took
    // nothing at all counts as a full disk.
    return {{baseline}, {Outcome(code, ERROR_DISK_FULL)}};
  }
  return {{baseline}};
}

std::vector<AllowedOutcome> ExpansionOutcomes(const Site& site, ExitOutcome baseline) {
  const CallRecord& call = *site.call;
  const ExitOutcome failed = Outcome(ExitCode::SetupExpansionFailed);
  // Harmless: another way to the library, the stored details of the file,
  // the deletion of the cabinet.
  for (const char* name : {"GetSystemDirectoryW", "LoadLibraryExW", "DeleteFileW",
                           "DosDateTimeToFileTime", "LocalFileTimeToFileTime",
                           "SetFileInformationByHandle"}) {
    if (call.function == name) return {{baseline}};
  }
  // What the library makes of a failed callback is its own; it either gives
  // up (the stub must then report the expansion failed) or recovers and the
  // setup program arrives whole (checked by running it).
  if (call.in_library) return {{failed}, {baseline}};
  if (IsRelease(call.function)) return {{baseline}};
  return {{failed}};
}

std::vector<AllowedOutcome> LaunchOutcomes(ExitCode not_found, ExitCode launch_failed,
                                           const Site& site, ExitOutcome baseline) {
  const std::string& function = site.call->function;
  if (function == "CreateProcessW") {
    if (site.injection == Injection::NotFound) return {{Outcome(not_found), true}};
    return {{Outcome(launch_failed, site.error)}};
  }
  if (function == "WaitForSingleObject" || function == "GetExitCodeProcess") {
    return {{Outcome(ExitCode::ProcessWaitFailed, site.error)}};
  }
  return {{baseline}};
}

// The client-state values a run writes, on top of what was there.
RegistryDump ApplyRun(const Scenario& scenario, const Site& site, ExitOutcome outcome,
                      RegistryDump dump, bool setup_wrote_first, bool setup_wrote_last) {
  const ScenarioPlan& plan = scenario.plan();
  bool system_level = plan.system_level;
  // An environment read that fails leaves the run a user-level one.
  if (plan.system_level && site.Is(Phase::Options, "GetEnvironmentVariableW")) {
    system_level = false;
  }
  const std::wstring key = scenario.ClientStateEntry(system_level) + L"|";
  const std::wstring own_key = scenario.ClientStateEntry(plan.system_level) + L"|";
  auto write_own = [&] {
    dump[own_key + L"InstallerResult"] = {REG_DWORD, Dword(2)};
    dump[own_key + L"InstallerError"] = {REG_DWORD, Dword(7)};
  };
  if (dump.count(key) == 0) {
    if (setup_wrote_first || setup_wrote_last) write_own();
    return dump;
  }

  // "-full" unless the marker's own open, read or write failed.
  const bool marker_failed = site.Is(Phase::Marker, "RegOpenKeyExW") ||
                             site.Is(Phase::Marker, "RegQueryValueExW") ||
                             site.Is(Phase::Marker, "RegSetValueExW");
  if (!marker_failed) {
    auto ap = dump.find(key + L"ap");
    const std::wstring old = ap == dump.end() ? L"" : FromText(ap->second.second);
    dump[key + L"ap"] = {REG_SZ, Text(old + L"-full")};
  }
  if (setup_wrote_first) write_own();

  auto write = [&](const wchar_t* name, uint32_t value) {
    if (site.Is(Phase::Report, "RegSetValueExW") && site.call->detail == name) return;
    dump[key + name] = {REG_DWORD, Dword(value)};
  };
  if (!site.Is(Phase::Report, "RegOpenKeyExW")) {
    if (outcome.Succeeded()) {
      write(L"InstallerExtraCode1", kSuccessExtraCode);
    } else {
      auto recorded = dump.find(key + L"InstallerResult");
      const bool setup_recorded = recorded != dump.end() && recorded->second.first == REG_DWORD &&
                                  recorded->second.second != Dword(0);
      // A result that cannot be read is written over.
      if (!setup_recorded || site.Is(Phase::Report, "RegQueryValueExW")) {
        write(L"InstallerResult", 1);
        write(L"InstallerError", outcome.exit_code);
        write(L"InstallerExtraCode1", outcome.extra_code);
      }
    }
  }
  if (setup_wrote_last) write_own();
  return dump;
}

}  // namespace

std::string SkipReason(const CallRecord& call) {
  if (call.function == "HeapFree" && call.detail == kForCabinetLibrary) {
    return "CabFree returns nothing, so HeapFree's result for the library's blocks reaches no "
           "one";
  }
  return {};
}

std::vector<AllowedOutcome> AllowedOutcomes(const ScenarioPlan& plan, const Site& site) {
  const ExitOutcome baseline = plan.baseline;
  if (!site.call) return {{baseline}};
  const CallRecord& call = *site.call;
  switch (call.phase) {
    case Phase::Options:
      if (call.function == "CommandLineToArgvW") {
        return {{Outcome(ExitCode::InitializationFailed, site.error)}};
      }
      return {{baseline}};
    case Phase::Archive:
      return ExtractionOutcomes(ExitCode::ArchiveExtractionFailed, site, baseline);
    case Phase::Cabinet:
      return ExtractionOutcomes(ExitCode::SetupExtractionFailed, site, baseline);
    case Phase::Expansion:
      return ExpansionOutcomes(site, baseline);
    case Phase::Lookup:
      if (call.function == "RegOpenKeyExW" || call.function == "RegQueryValueExW") {
        return {{Outcome(ExitCode::InstalledSetupNotFound, site.error)}};
      }
      return {{baseline}};
    case Phase::PatchLaunch:
      return LaunchOutcomes(ExitCode::PatchSetupFileNotFound, ExitCode::PatchSetupLaunchFailed,
                            site, baseline);
    case Phase::Launch:
      return LaunchOutcomes(ExitCode::SetupFileNotFound, ExitCode::SetupLaunchFailed, site,
                            baseline);
    default:
      // The purge, the work directory's alternatives, the marker, the trim,
      // the deletions and the report change nothing about the outcome.
      return {{baseline}};
  }
}

bool OutcomeAllowed(const std::vector<AllowedOutcome>& allowed, ExitOutcome outcome) {
  for (const AllowedOutcome& entry : allowed) {
    if (entry.outcome.exit_code != outcome.exit_code) continue;
    if (!entry.extra_is_file_attributes) {
      if (entry.outcome.extra_code == outcome.extra_code) return true;
      continue;
    }
    if (outcome.extra_code != INVALID_FILE_ATTRIBUTES &&
        (outcome.extra_code & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return true;
    }
  }
  return false;
}

bool IsCleanupRun(const ScenarioPlan& plan) {
  return std::wstring(plan.arguments).find(L"--cleanup") != std::wstring::npos;
}

bool SetupMayLoseItsFiles(const Site& site) {
  return site.call && site.call->function == "WaitForSingleObject";
}

bool WorkDirectoryExisted(const ScenarioPlan& plan, ExitOutcome outcome) {
  if (IsCleanupRun(plan)) return false;
  for (ExitCode early : {ExitCode::InitializationFailed, ExitCode::PathOverflow,
                         ExitCode::WorkDirUnavailable, ExitCode::WorkDirAclFailed,
                         ExitCode::RejectedSwitch}) {
    if (outcome.exit_code == static_cast<uint32_t>(early)) return false;
  }
  return true;
}

std::vector<RegistryDump> ExpectedRegistries(const Scenario& scenario, const Site& site,
                                             ExitOutcome outcome, const RegistryDump& before,
                                             bool setup_ran) {
  if (!WorkDirectoryExisted(scenario.plan(), outcome)) return {before};
  const bool own = scenario.plan().setup_records_own && setup_ran;
  std::vector<RegistryDump> result = {ApplyRun(scenario, site, outcome, before, own, false)};
  // A child whose wait failed may still have been running at the report.
  if (own && site.call && site.call->function == "WaitForSingleObject") {
    result.push_back(ApplyRun(scenario, site, outcome, before, false, true));
  }
  return result;
}

AllowedLeftovers LeftoversAllowed(const ScenarioPlan& plan, const Site& site,
                                  ExitOutcome outcome) {
  AllowedLeftovers allowed;
  // A successful patch step keeps the patch file, and with it the directory,
  // whatever the setup run after it gives.
  const bool patched = outcome.Succeeded() || (site.call && site.call->phase >= Phase::Trim);
  if (plan.differential && patched) allowed.names.insert(L"SETUP.PATCH");
  if (!site.call) return allowed;
  const CallRecord& call = *site.call;
  if (call.phase == Phase::Purge) allowed.stale_directories = true;
  // A deletion whose result is ignored leaves what it could not delete.
  if (call.function == "DeleteFileW" &&
      (call.phase == Phase::Tidy || call.phase == Phase::Expansion)) {
    allowed.names.insert(BaseName(call.detail));
  }
  if (call.function == "RemoveDirectoryW" && call.phase == Phase::Tidy) {
    allowed.empty_directory = true;
  }
  // A child whose wait failed may still use or write its files afterwards.
  if (call.function == "WaitForSingleObject") {
    allowed.names.insert({L"TARVEL.PACKED.7Z", L"setup.exe", L"SETUP.PATCH"});
    allowed.empty_directory = true;
  }
  return allowed;
}

}  // namespace sweep
