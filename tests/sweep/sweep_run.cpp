/*
 * Runs the installer once on its own thread with chosen system calls made to fail, then checks
 * what the run left behind. RunOnce resets the scenario, takes the dumps to compare with, arms the
 * call gate, lets the thread run, and disarms the gate before it reads the gate's records. The
 * faults that took effect become Sites, from which the permitted outcomes, registry dumps and
 * leftovers are derived. Checker collects the differences by kind in the returned RunVerdict, so
 * one finding does not hide the next; a run that hangs ends the process instead.
 */
#include "sweep_run.h"

#include <tlhelp32.h>

#include <cstdio>
#include <set>

#include "driver/run_installer.h"
#include "setup/stand_in_record.h"

namespace sweep {
namespace {

// Far beyond a run's few seconds; a run past it hangs.
constexpr DWORD kRunTimeoutMs = 60000;
// A child whose wait was made to fail is given this long to end by itself.
constexpr DWORD kOrphanTimeoutMs = 30000;
// Handle values are handed out from the bottom; the test never has more.
constexpr uintptr_t kHandleScanLimit = 4096;

std::string Narrow(const std::wstring& text) { return test::Narrow(text); }

std::wstring Upper(std::wstring text) {
  for (wchar_t& unit : text) unit = static_cast<wchar_t>(towupper(unit));
  return text;
}

// Compares text without regard to case and needs a separator after the directory: C:\T\A holds
// c:\t\a\x but not C:\T\AB. The directory itself counts as within. Short names and dot segments
// are not resolved, so each spelling has to be tried separately.
bool Within(const std::wstring& path, const std::wstring& directory) {
  std::wstring base = Upper(directory);
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  const std::wstring upper = Upper(path);
  return upper == base || upper.compare(0, base.size() + 1, base + L"\\") == 0;
}

// Wine answers GetProcessHandleCount with 0, so the handles are counted by
// asking each possible value.
size_t CountProcessHandles() {
  size_t count = 0;
  // Handle values are multiples of four and zero is not a handle; the call fails for a value that
  // is not open.
  for (uintptr_t value = 4; value < kHandleScanLimit; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

std::set<std::wstring> LoadedModules() {
  std::set<std::wstring> names;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  MODULEENTRY32W entry;
  // Module32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
    // Upper case, so that two snapshots compare equal however the loader spells a name.
    // Directories are not part of it.
    names.insert(Upper(entry.szModule));
  }
  CloseHandle(snapshot);
  return names;
}

// Passed to the run's thread and back. It lives in RunOnce's frame, so RunOnce must not return
// while the thread runs; the outcome is read after the thread has ended, so it needs no lock.
struct Worker {
  HMODULE module;
  ExitOutcome outcome{0, 0};
};

DWORD WINAPI RunInstallerThread(void* parameter) {
  Worker& worker = *static_cast<Worker*>(parameter);
  worker.outcome = RunInstaller(worker.module);
  return 0;
}

std::string DescribeOutcome(ExitOutcome outcome) {
  // Two 32-bit numbers of up to ten digits and four characters of punctuation make 24, plus the
  // terminator.
  char text[48];
  snprintf(text, sizeof(text), "{%u, %u}", outcome.exit_code, outcome.extra_code);
  return text;
}

// Goes through the names of both dumps together, so that a value missing on either side is shown
// as absent. Types other than a four-byte REG_DWORD and REG_SZ are shown by type number alone: two
// binary values that differ in their bytes read the same in the message.
std::string DescribeRegistryDifference(const RegistryDump& actual, const RegistryDump& expected) {
  std::string text;
  auto value = [](const RegistryDump& dump, const std::wstring& name) -> std::string {
    auto found = dump.find(name);
    if (found == dump.end()) return "(absent)";
    if (found->second.first == REG_DWORD && found->second.second.size() == 4) {
      uint32_t number = 0;
      memcpy(&number, found->second.second.data(), 4);
      return std::to_string(number);
    }
    if (found->second.first == REG_SZ) {
      std::wstring wide(reinterpret_cast<const wchar_t*>(found->second.second.data()),
                        found->second.second.size() / 2);
      while (!wide.empty() && wide.back() == 0) wide.pop_back();
      return "\"" + test::Narrow(wide) + "\"";
    }
    return "(type " + std::to_string(found->second.first) + ")";
  };
  std::set<std::wstring> names;
  for (const auto& [name, data] : actual) names.insert(name);
  for (const auto& [name, data] : expected) names.insert(name);
  for (const std::wstring& name : names) {
    auto a = actual.find(name);
    auto e = expected.find(name);
    if (a != actual.end() && e != expected.end() && a->second == e->second) continue;
    // HKCU\path|name is shown as name. A key without values, HKCU\path|, leaves nothing after the
    // bar and is shown as key HKCU\path.
    std::wstring shown = name.substr(name.find(L'|') + 1);
    if (shown.empty()) shown = L"key " + name.substr(0, name.size() - 1);
    text += " " + test::Narrow(shown) + "=" + value(actual, name) + " (expected " +
            value(expected, name) + ")";
  }
  return text;
}

// Writes into the verdict it was given, which must outlive it. A kind gets its entry with its
// first message, so a run without findings leaves the violations empty.
class Checker {
 public:
  explicit Checker(RunVerdict& verdict) : verdict_(verdict) {}
  void Fail(const char* kind, const std::string& message) {
    verdict_.violations[kind].push_back(message);
  }

 private:
  RunVerdict& verdict_;
};

// Brings a directory to the form the stray directories are listed in: upper case, no trailing
// backslash.
std::wstring UpperPath(std::wstring path) {
  path = Upper(path);
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

// A purge hold that met another holder stands for a live run: nothing in
// or of that directory may be touched after it.
void CheckLiveDirectoriesLeftWhole(const Sites& sites, const std::vector<Fault>& faults,
                                   const CallGate& gate, Checker& check) {
  const std::vector<std::wstring> live = LiveDirectories(sites);
  if (live.empty()) return;
  size_t refused = 0;
  for (const Fault& fault : faults) {
    if (fault.injection == Injection::Sharing) refused = fault.target;
  }
  for (const CallGate::Write& write : gate.writes()) {
    // Call numbers order the events: with the hold refused at call 40, writes up to call 40 are
    // passed over and those from 41 on are checked. With several refused holds the last one
    // counts.
    if (write.call <= refused) continue;
    for (const std::wstring& dir : live) {
      if (Within(write.path, dir)) {
        check.Fail("files", write.how + " " + Narrow(write.path) + " in a live run's directory");
      }
    }
  }
}

void CheckWritesStayedInside(const Scenario& scenario, const CallGate& gate, Checker& check) {
  for (const CallGate::Write& write : gate.writes()) {
    const std::wstring& path = write.path;
    const std::string& how = write.how;
    // The deletions at the end are given the buffers a failed unpacking left
    // empty; such a call only fails.
    if (path.empty() && how != std::string("mark for deletion") &&
        how != std::string("set information")) {
      continue;
    }
    bool inside = false;
    for (const std::wstring& dir : gate.created_directories()) inside = inside || Within(path, dir);
    for (const std::wstring& name : scenario.stale_names()) {
      inside = inside || Within(path, scenario.temp_dir() + name);
    }
    if (how == std::string("create directory")) {
      const std::wstring parent = path.substr(0, path.find_last_of(L'\\') + 1);
      const std::wstring name = path.substr(parent.size());
      inside =
          inside || (IsWorkDirectoryName(name) && (Upper(parent) == Upper(scenario.app_dir()) ||
                                                   Upper(parent) == Upper(scenario.temp_dir())));
    }
    if (!inside)
      check.Fail("outside", how + " " + Narrow(path.empty() ? L"(unknown handle)" : path));
  }
}

void CheckFiles(const Scenario& scenario, const AllowedLeftovers& allowed, ExitOutcome outcome,
                const TreeDump& bystanders_before, Checker& check) {
  const TreeDump bystanders = scenario.DumpBystanders();
  for (const auto& [name, data] : bystanders_before) {
    auto found = bystanders.find(name);
    if (found == bystanders.end())
      check.Fail("files", "deleted " + Narrow(name));
    else if (found->second != data)
      check.Fail("files", "changed " + Narrow(name));
  }
  for (const auto& [name, data] : bystanders) {
    if (bystanders_before.count(name) == 0) check.Fail("files", "left " + Narrow(name));
  }
  auto work_dirs = scenario.WorkDirectories();
  for (auto it = work_dirs.begin(); it != work_dirs.end();) {
    // Empty directories whose removal was made to fail are taken out first; otherwise they would
    // count against the single work directory a run may leave. One with anything in it stays in
    // the list and is checked like the rest.
    const bool stray = it->second.empty() && allowed.stray_directories.count(UpperPath(it->first));
    it = stray ? work_dirs.erase(it) : std::next(it);
  }
  if (work_dirs.size() > 1) {
    check.Fail("files", std::to_string(work_dirs.size()) + " work directories left");
  }
  if (allowed.kept && outcome.Succeeded()) {
    // Keeping the files means exactly one work directory holding both names; none at all fails
    // here too.
    bool whole = work_dirs.size() == 1;
    for (const auto& [dir, entries] : work_dirs) {
      for (const wchar_t* name : {L"TARVEL.PACKED.7Z", L"setup.exe"}) {
        bool found = false;
        for (const std::wstring& entry : entries) found = found || Upper(entry) == Upper(name);
        whole = whole && found;
      }
    }
    if (!whole) check.Fail("files", "the files to be kept are not in a work directory");
  }
  for (const auto& [dir, entries] : work_dirs) {
    if (entries.empty() && !allowed.empty_directory) {
      check.Fail("files", "left the empty work directory " + Narrow(dir));
    }
    for (const std::wstring& entry : entries) {
      // Unlike the directory names above, entry names are compared with their case.
      if (allowed.names.count(entry) == 0)
        check.Fail("files", "left " + Narrow(dir + L"\\" + entry));
    }
  }
  if (!allowed.stale_directories) {
    for (const std::wstring& name : scenario.RemainingStaleDirectories()) {
      check.Fail("files", "did not purge " + Narrow(name));
    }
  }
}

}  // namespace

size_t RunVerdict::ViolationCount() const {
  size_t count = 0;
  for (const auto& [kind, messages] : violations) count += messages.size();
  return count;
}

std::string DescribeFaults(const std::vector<Fault>& faults, const std::vector<CallRecord>& calls) {
  std::string text;
  for (const Fault& fault : faults) {
    if (!text.empty()) text += ", then ";
    // A target past the end of the recorded calls has no record to describe, so its number stands
    // in for it.
    text += fault.target < calls.size() ? DescribeCall(fault.target, calls[fault.target],
                                                       fault.injection)
                                        : "call " + std::to_string(fault.target);
  }
  return text;
}

std::string DescribeCall(size_t index, const CallRecord& call, Injection injection) {
  std::string text = call.function + "#" + std::to_string(index) + " (" + PhaseName(call.phase);
  if (call.in_library) text += ", in the cabinet library";
  text += std::string(", ") + InjectionName(injection) + ")";
  if (!call.detail.empty()) text += " " + Narrow(call.detail);
  if (!call.variant.empty()) text += " [" + call.variant + "]";
  return text;
}

RunVerdict RunOnce(Scenario& scenario, const RunOptions& options) {
  RunVerdict verdict;
  Checker check(verdict);
  scenario.Reset();
  const RegistryDump registry_before = scenario.DumpRegistry();
  const TreeDump bystanders_before = scenario.DumpBystanders();
  // Counted before the thread exists and again after its handle and the orphans' handles are
  // closed, so that the harness's own handles cancel out.
  const size_t handles_before = CountProcessHandles();
  const std::set<std::wstring> modules_before = LoadedModules();

  CallGate& gate = CallGate::Get();
  Worker worker{scenario.module()};
  DWORD thread_id = 0;
  // Suspended, so that the gate knows the thread's id and faults before the installer makes its
  // first call; otherwise the call numbers the faults aim at could shift.
  HANDLE thread =
      CreateThread(nullptr, 1 << 20, RunInstallerThread, &worker, CREATE_SUSPENDED, &thread_id);
  if (thread == nullptr) {
    check.Fail("sequence", "cannot start the run's thread");
    return verdict;
  }
  gate.Arm(thread_id, options.faults);
  ResumeThread(thread);
  if (WaitForSingleObject(thread, kRunTimeoutMs) != WAIT_OBJECT_0) {
    const std::vector<CallRecord>& calls = gate.calls();
    fprintf(stderr, "HANG: the run did not end within %lu ms; last call %s\n", kRunTimeoutMs,
            calls.empty() ? "(none)"
                          : DescribeCall(calls.size() - 1, calls.back(), Injection::None).c_str());
    fflush(stderr);
    // The stuck thread still uses the worker on this stack and the shared scenario, so neither
    // returning nor starting another run is possible.
    ExitProcess(kHungRunExitCode);
  }
  CloseHandle(thread);
  gate.Disarm();
  // A child left running could still write its record, files or registry values, so it is waited
  // for before anything is dumped or compared.
  for (HANDLE orphan : gate.TakeOrphans()) {
    WaitForSingleObject(orphan, kOrphanTimeoutMs);
    CloseHandle(orphan);
  }
  verdict.outcome = worker.outcome;
  verdict.calls = gate.calls();

  Sites sites;
  for (size_t i = 0; i < options.faults.size(); ++i) {
    const Fault& fault = options.faults[i];
    // A fault that did not take effect gets no Site: the expectations must rest on failures that
    // happened. With a target of 120 and 90 calls made, the run is reported and judged as if that
    // fault had not been asked for.
    if (!gate.injected(i) || fault.target >= verdict.calls.size()) {
      check.Fail("sequence", "the run made only " + std::to_string(verdict.calls.size()) +
                                 " calls; call " + std::to_string(fault.target) + " never came");
      continue;
    }
    const CallRecord& call = verdict.calls[fault.target];
    // The list may be shorter than the faults, and an empty name means no check. After a mismatch
    // the Site is still added, since the call did fail.
    if (i < options.expected_functions.size() && !options.expected_functions[i].empty() &&
        call.function != options.expected_functions[i]) {
      check.Fail("sequence", "call " + std::to_string(fault.target) + " is " + call.function +
                                 ", not " + options.expected_functions[i] + " as planned");
    }
    Site site;
    site.call = call;
    site.injection = fault.injection;
    site.error = gate.injected_error(i);
    sites.push_back(site);
  }

  // The outcome, and that setup had the whole archive whenever it ran.
  const std::vector<AllowedOutcome> allowed = AllowedOutcomes(scenario.plan(), sites);
  if (!OutcomeAllowed(allowed, verdict.outcome)) {
    std::string expected;
    for (const AllowedOutcome& entry : allowed) {
      expected += (expected.empty() ? "" : " or ") +
                  (entry.extra_is_file_attributes
                       ? "{" + std::to_string(entry.outcome.exit_code) + ", attributes}"
                       : DescribeOutcome(entry.outcome));
    }
    check.Fail("outcome", "gave " + DescribeOutcome(verdict.outcome) + ", expected " + expected);
  }
  const std::optional<test::StandInRecord> record =
      test::ReadStandInRecord(scenario.setup_record());
  if (verdict.outcome.Succeeded() && !record && !IsCleanupRun(scenario.plan())) {
    check.Fail("outcome", "success, yet setup never ran");
  }
  if (record && !SetupMayLoseItsFiles(sites)) {
    test::StandInRecord fields = *record;
    if (fields["archive_check"] != "ok" || fields["archive_hash"] != scenario.archive_hash() ||
        fields["archive_size"] != std::to_string(scenario.archive_size())) {
      check.Fail("outcome", "setup ran with an incomplete archive (" + fields["archive_check"] +
                                ", " + fields["archive_size"] + " bytes)");
    }
  }

  // The client-state values.
  const RegistryDump registry = scenario.DumpRegistry();
  const std::vector<RegistryDump> expected_registries =
      ExpectedRegistries(scenario, sites, verdict.outcome, registry_before, record.has_value());
  bool registry_matches = false;
  // Matching any one dump is enough. The message compares with the first, so the list must hold at
  // least one.
  for (const RegistryDump& expected : expected_registries) {
    registry_matches = registry_matches || registry == expected;
  }
  if (!registry_matches) {
    check.Fail("registry", DescribeRegistryDifference(registry, expected_registries.front()));
  }

  CheckFiles(scenario, LeftoversAllowed(scenario.plan(), sites, verdict.outcome), verdict.outcome,
             bystanders_before, check);
  CheckWritesStayedInside(scenario, gate, check);
  CheckLiveDirectoriesLeftWhole(sites, options.faults, gate, check);

  // What the run took and kept.
  for (const std::string& what : gate.Unreleased()) check.Fail("leak", "kept a " + what);
  if (options.compare_process_state) {
    const size_t handles_after = CountProcessHandles();
    // Fewer handles than before is reported as well: the run then closed one it did not open.
    if (handles_after != handles_before) {
      check.Fail("leak", "the process holds " + std::to_string(handles_after) + " handles, " +
                             std::to_string(handles_before) + " before the run");
    }
    // Reports modules that are new since the start; one that was unloaded meanwhile is not
    // mentioned.
    for (const std::wstring& module : LoadedModules()) {
      if (modules_before.count(module) == 0) check.Fail("leak", "loaded " + Narrow(module));
    }
  }
  return verdict;
}

}  // namespace sweep
