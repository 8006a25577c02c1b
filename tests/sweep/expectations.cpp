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

bool Failed(const Site& site) { return site.call && site.injection != Injection::None; }

// Whether any site is this function in this stage.
bool Any(const Sites& sites, Phase phase, const char* function) {
  for (const Site& site : sites) {
    if (site.Is(phase, function)) return true;
  }
  return false;
}

bool AnyFunction(const Sites& sites, const char* function) {
  for (const Site& site : sites) {
    if (site.call && site.call->function == function) return true;
  }
  return false;
}

bool IsAclCall(const std::string& function) {
  for (const char* name : {"OpenProcessToken", "GetTokenInformation", "LocalAlloc",
                           "ConvertSidToStringSidW",
                           "ConvertStringSecurityDescriptorToSecurityDescriptorW"}) {
    if (function == name) return true;
  }
  return false;
}

// Unpacking a resource type: the enumeration, the callback's checks and the
// file it writes.
std::vector<AllowedOutcome> ExtractionOutcomes(ExitCode code, const Site& site,
                                               ExitOutcome baseline) {
  const std::string& function = site.call->function;
  // A file found where a new one was to be made is replaced.
  if (function == "CreateFileW" && site.injection == Injection::Exists &&
      site.call->variant.compare(0, 3, "new") == 0) {
    return {{baseline}};
  }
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
    if (site.injection == Injection::Fail || site.injection == Injection::Onward) {
      return {{Outcome(code, site.error)}};
    }
    // A write that took nothing at all counts as a full disk.
    if (site.injection == Injection::Zero) return {{Outcome(code, ERROR_DISK_FULL)}};
    // The rest of a short chunk goes in the next call.
    return {{baseline}, {Outcome(code, ERROR_DISK_FULL)}};
  }
  return {{baseline}};
}

std::vector<AllowedOutcome> ExpansionOutcomes(const Sites& sites, size_t index,
                                              ExitOutcome baseline) {
  const Site& site = sites[index];
  const CallRecord& call = *site.call;
  const ExitOutcome failed = Outcome(ExitCode::SetupExpansionFailed);
  // The library is loaded from the system directory, else from its fixed
  // place: only when both ways failed is there no library.
  if (call.function == "LoadLibraryExW") {
    for (size_t i = 0; i < index; ++i) {
      if (sites[i].Is(Phase::Expansion, "GetSystemDirectoryW") ||
          sites[i].Is(Phase::Expansion, "LoadLibraryExW")) {
        return {{failed}};
      }
    }
    return {{baseline}};
  }
  // Harmless: another way to the library, the stored details of the file,
  // the deletion of the cabinet.
  for (const char* name : {"GetSystemDirectoryW", "DeleteFileW", "DosDateTimeToFileTime",
                           "LocalFileTimeToFileTime", "SetFileInformationByHandle"}) {
    if (call.function == name) return {{baseline}};
  }
  // A persistent write failure leaves the library no way to finish the file.
  if (call.function == "WriteFile" && site.injection == Injection::Onward) return {{failed}};
  // What the library makes of a failed callback is its own; it either gives
  // up (the stub must then report the expansion failed) or recovers and the
  // setup program arrives whole (checked by running it).
  if (call.in_library) return {{failed}, {baseline}};
  if (IsRelease(call.function)) return {{baseline}};
  return {{failed}};
}

std::vector<AllowedOutcome> LaunchOutcomes(ExitCode not_found, ExitCode path_not_found,
                                           ExitCode launch_failed, const Sites& sites,
                                           size_t index, ExitOutcome baseline) {
  const Site& site = sites[index];
  const std::string& function = site.call->function;
  if (function == "CreateProcessW") {
    const bool file = site.injection == Injection::NotFound;
    if (file || site.injection == Injection::PathNotFound) {
      const ExitCode code = file ? not_found : path_not_found;
      // The attribute word of the program path, read after the start failed;
      // when that read fails too, the word is INVALID_FILE_ATTRIBUTES.
      for (size_t i = index + 1; i < sites.size(); ++i) {
        if (sites[i].Is(site.call->phase, "GetFileAttributesW")) {
          return {{Outcome(code, INVALID_FILE_ATTRIBUTES)}};
        }
      }
      return {{Outcome(code), true}};
    }
    return {{Outcome(launch_failed, site.error)}};
  }
  if (function == "WaitForSingleObject" || function == "GetExitCodeProcess") {
    return {{Outcome(ExitCode::ProcessWaitFailed, site.error)}};
  }
  return {{baseline}};
}

// Making the work directory. Beside the installer every failure leads to
// another attempt or to the temp directory; there, what fails for good ends
// the run.
std::vector<AllowedOutcome> WorkDirOutcomes(const Site& site, ExitOutcome baseline) {
  const CallRecord& call = *site.call;
  // Every creation attempt fails, beside the installer and in the temp
  // directory alike.
  if (call.function == "CreateDirectoryW" && site.injection == Injection::Onward) {
    return {{Outcome(ExitCode::WorkDirUnavailable)}};
  }
  if (call.phase != Phase::TempWorkDir) return {{baseline}};
  if (call.function == "GetTempPathW") return {{Outcome(ExitCode::WorkDirUnavailable, site.error)}};
  if (IsAclCall(call.function)) return {{Outcome(ExitCode::WorkDirAclFailed, site.error)}};
  return {{baseline}};
}

// The outcomes one site allows, in the light of the sites around it.
std::vector<AllowedOutcome> SiteOutcomes(const ScenarioPlan& plan, const Sites& sites,
                                         size_t index) {
  const ExitOutcome baseline = plan.baseline;
  const Site& site = sites[index];
  const CallRecord& call = *site.call;
  switch (call.phase) {
    case Phase::Options:
      if (call.function == "CommandLineToArgvW") {
        return {{Outcome(ExitCode::InitializationFailed, site.error)}};
      }
      return {{baseline}};
    case Phase::WorkDir:
    case Phase::TempWorkDir:
      return WorkDirOutcomes(site, baseline);
    case Phase::Archive:
      return ExtractionOutcomes(ExitCode::ArchiveExtractionFailed, site, baseline);
    case Phase::Cabinet:
      return ExtractionOutcomes(ExitCode::SetupExtractionFailed, site, baseline);
    case Phase::Expansion:
      return ExpansionOutcomes(sites, index, baseline);
    case Phase::Lookup:
      if (call.function == "RegOpenKeyExW" || call.function == "RegQueryValueExW") {
        return {{Outcome(ExitCode::InstalledSetupNotFound, site.error)}};
      }
      return {{baseline}};
    case Phase::PatchLaunch:
      return LaunchOutcomes(ExitCode::PatchSetupFileNotFound, ExitCode::PatchSetupPathNotFound,
                            ExitCode::PatchSetupLaunchFailed, sites, index, baseline);
    case Phase::Launch:
      return LaunchOutcomes(ExitCode::SetupFileNotFound, ExitCode::SetupPathNotFound,
                            ExitCode::SetupLaunchFailed, sites, index, baseline);
    default:
      // The purge, the marker, the trim, the deletions and the report
      // change nothing about the outcome.
      return {{baseline}};
  }
}

bool IsBaseline(const AllowedOutcome& entry, ExitOutcome baseline) {
  return !entry.extra_is_file_attributes && entry.outcome.exit_code == baseline.exit_code &&
         entry.outcome.extra_code == baseline.extra_code;
}

// The first failure that decides the outcome decides it for good; one that
// leaves it as the clean run's hands the decision to the next.
std::vector<AllowedOutcome> ComposeOutcomes(const ScenarioPlan& plan, const Sites& sites,
                                            size_t index) {
  if (index == sites.size()) return {{plan.baseline}};
  if (!Failed(sites[index])) return ComposeOutcomes(plan, sites, index + 1);
  std::vector<AllowedOutcome> result;
  for (const AllowedOutcome& entry : SiteOutcomes(plan, sites, index)) {
    if (IsBaseline(entry, plan.baseline)) {
      for (const AllowedOutcome& later : ComposeOutcomes(plan, sites, index + 1)) {
        result.push_back(later);
      }
    } else {
      result.push_back(entry);
    }
  }
  return result;
}

// Whether the cleanup preference was read as it is stored.
bool PreferenceRead(const Sites& sites) {
  for (const Site& site : sites) {
    if (!site.IsIn(Phase::Options)) continue;
    const CallRecord& call = *site.call;
    if (call.function == "RegOpenKeyExW" && call.detail == L"Software\\Brivel") return false;
    if (call.function == "RegQueryValueExW" && call.detail == L"TarvelInstallerCleanup") {
      return false;
    }
  }
  return true;
}

// The client-state values a run writes, on top of what was there.
RegistryDump ApplyRun(const Scenario& scenario, const Sites& sites, ExitOutcome outcome,
                      RegistryDump dump, bool setup_wrote_first, bool setup_wrote_last) {
  const ScenarioPlan& plan = scenario.plan();
  bool system_level = plan.system_level;
  // An environment read that fails leaves the run a user-level one.
  if (plan.system_level && Any(sites, Phase::Options, "GetEnvironmentVariableW")) {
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

  // "-full" unless the marker's own open, read or write failed; a value
  // that is not there counts as empty.
  bool marker_failed = false;
  bool marker_missing = false;
  for (const Site& site : sites) {
    if (!site.IsIn(Phase::Marker)) continue;
    const std::string& function = site.call->function;
    if (function == "RegQueryValueExW" && site.injection == Injection::NotFound) {
      marker_missing = true;
    } else if (function == "RegOpenKeyExW" || function == "RegQueryValueExW" ||
               function == "RegSetValueExW") {
      marker_failed = true;
    }
  }
  if (!marker_failed) {
    auto ap = dump.find(key + L"ap");
    const std::wstring old =
        ap == dump.end() || marker_missing ? L"" : FromText(ap->second.second);
    dump[key + L"ap"] = {REG_SZ, Text(old + L"-full")};
  }
  if (setup_wrote_first) write_own();

  auto write = [&](const wchar_t* name, uint32_t value) {
    for (const Site& site : sites) {
      if (site.Is(Phase::Report, "RegSetValueExW") && site.call->detail == name) return;
    }
    dump[key + name] = {REG_DWORD, Dword(value)};
  };
  if (!Any(sites, Phase::Report, "RegOpenKeyExW")) {
    if (outcome.Succeeded()) {
      write(L"InstallerExtraCode1", kSuccessExtraCode);
    } else {
      auto recorded = dump.find(key + L"InstallerResult");
      const bool setup_recorded = recorded != dump.end() && recorded->second.first == REG_DWORD &&
                                  recorded->second.second != Dword(0);
      // A result that cannot be read, or is not found, is written over.
      if (!setup_recorded || Any(sites, Phase::Report, "RegQueryValueExW")) {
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

std::vector<AllowedOutcome> AllowedOutcomes(const ScenarioPlan& plan, const Sites& sites) {
  return ComposeOutcomes(plan, sites, 0);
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

bool SetupMayLoseItsFiles(const Sites& sites) {
  return AnyFunction(sites, "WaitForSingleObject");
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

std::vector<RegistryDump> ExpectedRegistries(const Scenario& scenario, const Sites& sites,
                                             ExitOutcome outcome, const RegistryDump& before,
                                             bool setup_ran) {
  if (!WorkDirectoryExisted(scenario.plan(), outcome)) return {before};
  const bool own = scenario.plan().setup_records_own && setup_ran;
  std::vector<RegistryDump> result = {ApplyRun(scenario, sites, outcome, before, own, false)};
  // A child whose wait failed may still have been running at the report.
  if (own && AnyFunction(sites, "WaitForSingleObject")) {
    result.push_back(ApplyRun(scenario, sites, outcome, before, false, true));
  }
  return result;
}

AllowedLeftovers LeftoversAllowed(const ScenarioPlan& plan, const Sites& sites,
                                  ExitOutcome outcome) {
  AllowedLeftovers allowed;
  // A successful patch step keeps the patch file, and with it the directory,
  // whatever the setup run after it gives: the setup's own exit code, or a
  // failure in its launch.
  const bool clean_outcome = outcome.exit_code == plan.baseline.exit_code &&
                             outcome.extra_code == plan.baseline.extra_code;
  bool patched = outcome.Succeeded() || clean_outcome;
  for (const Site& site : sites) patched = patched || (site.call && site.call->phase >= Phase::Trim);
  if (plan.differential && patched) allowed.names.insert(L"SETUP.PATCH");
  if (plan.keep_files && PreferenceRead(sites)) {
    allowed.kept = true;
    allowed.names.insert({L"TARVEL.PACKED.7Z", L"setup.exe", L"SETUP.PATCH"});
    allowed.empty_directory = true;
  }
  for (const Site& site : sites) {
    if (!Failed(site)) continue;
    const CallRecord& call = *site.call;
    if (call.phase == Phase::Purge) allowed.stale_directories = true;
    // A deletion whose result is ignored leaves what it could not delete.
    if (call.function == "DeleteFileW" &&
        (call.phase == Phase::Tidy || call.phase == Phase::Expansion ||
         call.phase == Phase::Lookup || call.phase == Phase::PatchLaunch)) {
      allowed.names.insert(BaseName(call.detail));
    }
    // So does a refused delete-on-close mark, which the stub does not follow
    // with a deletion by path: the system has just refused to delete.
    if (call.function == "SetFileInformationByHandle" && call.variant == "mark" &&
        call.phase >= Phase::Archive) {
      allowed.names.insert(BaseName(call.detail));
    }
    if (call.function == "RemoveDirectoryW" && call.phase == Phase::Tidy) {
      allowed.empty_directory = true;
    }
    // A directory made for an attempt that then failed, whose removal was
    // refused as well.
    if (call.function == "RemoveDirectoryW" &&
        (call.phase == Phase::WorkDir || call.phase == Phase::TempWorkDir)) {
      std::wstring path = call.detail;
      for (wchar_t& unit : path) unit = static_cast<wchar_t>(towupper(unit));
      allowed.stray_directories.insert(path);
    }
    // A child whose wait failed may still use or write its files afterwards.
    if (call.function == "WaitForSingleObject") {
      allowed.names.insert({L"TARVEL.PACKED.7Z", L"setup.exe", L"SETUP.PATCH"});
      allowed.empty_directory = true;
    }
  }
  return allowed;
}

std::vector<std::wstring> LiveDirectories(const Sites& sites) {
  std::vector<std::wstring> live;
  for (const Site& site : sites) {
    if (site.Is(Phase::Purge, "CreateFileW") && site.injection == Injection::Sharing) {
      live.push_back(site.call->detail);
    }
  }
  return live;
}

}  // namespace sweep
