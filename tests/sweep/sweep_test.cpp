// Every fallible system call of a run fails once, and every call that only
// such a failure reaches fails once on top of it. A clean run of each
// scenario records the calls it makes, in order; then one run per call (and
// per way of failing it) makes exactly that call fail: the first-order
// pass. The calls a first-order run made that the clean run did not are
// then failed, each on top of the failure that reached it: the second-order
// pass (second_order.h). Each run is checked for its outcome, client-state
// values, files, writes outside its directories and what it kept of the
// system's resources. The table at the end gives, per scenario, the runs of
// each pass and the violations of each kind.
//
// Some points run in fresh processes of this program (child_points.h): the
// cabinet library is loaded once per process and kept, so the calls of its
// loading happen only in a process's first run; and a null block handed to
// Wine's cabinet library may kill the process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_points.h"
#include "expectations.h"
#include "fixed_text.h"
#include "scenario.h"
#include "second_order.h"
#include "sweep_run.h"
#include "system_hooks.h"

namespace sweep {
namespace {

constexpr size_t kMessagesShown = 60;

const ScenarioPlan kScenarios[] = {
    {.name = "Full", .fixture = L"unpack_full.exe", .arguments = L"--tarvel-note=\"a b\""},
    {.name = "Differential", .fixture = L"sweep_differential.exe", .arguments = L"",
     .differential = true},
    {.name = "Cleanup", .fixture = L"unpack_full.exe", .arguments = L"--cleanup"},
    {.name = "SystemLevel", .fixture = L"unpack_full.exe", .arguments = L"", .system_level = true,
     .setup_records_own = true, .baseline = ExitOutcome{7, 0}},
    // The report's failure writes are in every run.
    {.name = "SetupFails", .fixture = L"sweep_differential.exe", .arguments = L"",
     .differential = true, .baseline = ExitOutcome{3, 0}, .setup_exit_code = L"3"},
    {.name = "KeepFiles", .fixture = L"sweep_differential.exe", .arguments = L"",
     .differential = true, .keep_files = true},
    // Listing the crowded directory takes several batches.
    {.name = "CleanupCrowded", .fixture = L"unpack_full.exe", .arguments = L"--cleanup",
     .crowded_stale_files = 40},
    // The archive takes more than one write.
    {.name = "LargeArchive", .fixture = L"sweep_large_archive.exe", .arguments = L"",
     .differential = true},
};

struct Row {
  std::string scenario;
  size_t calls = 0;
  size_t runs = 0;
  size_t skipped = 0;
  size_t reached = 0;         // distinct new calls the first-order runs reached
  size_t left_out = 0;        // of those, past the bound
  size_t second_runs = 0;
  double first_seconds = 0;   // the first-order pass, clean runs included
  double second_seconds = 0;
  std::map<std::string, size_t> skip_reasons;
  std::map<std::string, size_t> counts;
  std::vector<std::string> messages;

  void Add(const std::string& what, const RunVerdict& verdict, bool second_order = false) {
    ++(second_order ? second_runs : runs);
    for (const auto& [kind, list] : verdict.violations) {
      counts[kind] += list.size();
      for (const std::string& message : list) {
        if (messages.size() < kMessagesShown)
          messages.push_back(what + ": " + kind + ": " + message);
      }
    }
  }
  void Skip(const std::string& reason) {
    ++skipped;
    ++skip_reasons[reason];
  }
  size_t Total() const {
    size_t total = 0;
    for (const auto& [kind, count] : counts) total += count;
    return total;
  }
};

std::vector<Row>& Rows() {
  static std::vector<Row> rows;
  return rows;
}

void PrintTable() {
  if (Rows().empty()) return;
  printf("\n%-14s %6s %6s %7s %8s %8s", "scenario", "calls", "runs", "reached", "2nd runs",
         "skipped");
  for (const char* kind : kViolationKinds) printf(" %9s", kind);
  printf("\n");
  for (const Row& row : Rows()) {
    printf("%-14s %6zu %6zu %7zu %8zu %8zu", row.scenario.c_str(), row.calls, row.runs,
           row.reached, row.second_runs, row.skipped);
    for (const char* kind : kViolationKinds) {
      auto found = row.counts.find(kind);
      printf(" %9zu", found == row.counts.end() ? size_t{0} : found->second);
    }
    printf("\n");
  }
  for (const Row& row : Rows()) {
    printf("  %s: first-order pass %.0f s, second-order pass %.0f s\n", row.scenario.c_str(),
           row.first_seconds, row.second_seconds);
    if (row.left_out > 0) {
      printf("  %s: %zu reached calls past the bound of %zu not failed\n", row.scenario.c_str(),
             row.left_out, kSecondOrderCallLimit);
    }
    for (const auto& [reason, count] : row.skip_reasons) {
      printf("  %s: %zu calls not failed: %s\n", row.scenario.c_str(), count, reason.c_str());
    }
  }
  for (const Row& row : Rows()) {
    for (const std::string& message : row.messages) {
      printf("  %s: %s\n", row.scenario.c_str(), message.c_str());
    }
  }
  fflush(stdout);
}

class TableEnvironment : public testing::Environment {
 public:
  void TearDown() override { PrintTable(); }
};

const testing::Environment* const kTable = testing::AddGlobalTestEnvironment(new TableEnvironment);

// Reports a crash and ends the process at once. Nothing here allocates or
// runs other code's clean-up: a library that went through a bad block may
// have damaged the process heap on its way (Wine's cabinet library does,
// at some of its failed allocations, depending on what the heap held
// before: the size of the environment block moves it), and a report that
// touched the heap would fault again inside it and leave its lock held.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
  CallGate& gate = CallGate::Get();
  // This thread's own calls below pass straight through the hooks.
  gate.Disarm();
  const std::vector<CallRecord>& calls = gate.calls();
  HMODULE module = nullptr;
  wchar_t module_name[MAX_PATH] = L"?";
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(exception->ExceptionRecord->ExceptionAddress), &module)) {
    GetModuleFileNameW(module, module_name, MAX_PATH);
  }
  FixedText line;
  line << "CRASH: exception 0x";
  line.Hex(exception->ExceptionRecord->ExceptionCode, 8) << " at 0x";
  line.Hex(reinterpret_cast<uintptr_t>(exception->ExceptionRecord->ExceptionAddress))
      << " (" << module_name << ") in the run that fails";
  for (const Fault& fault : gate.faults()) {
    line << " " << (fault.target < calls.size() ? calls[fault.target].function.c_str() : "call")
         << "#" << fault.target;
  }
  line << "; last call ";
  if (calls.empty()) {
    line << "(none)";
  } else {
    line << calls.back().function.c_str() << "#" << (calls.size() - 1);
  }
  line << "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.text(), line.size(), &written, nullptr);
  ReportCrashToParent(module_name);
  TerminateProcess(GetCurrentProcess(), 5);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The positions of the first run's calls that later runs no longer make.
// Only the functions are compared: paths differ by the work directory's
// random name.
std::vector<size_t> FirstRunOnly(const std::vector<CallRecord>& first,
                                 const std::vector<CallRecord>& later) {
  std::vector<size_t> only;
  size_t j = 0;
  for (size_t i = 0; i < first.size(); ++i) {
    if (j < later.size() && first[i].function == later[j].function) {
      ++j;
    } else {
      only.push_back(i);
    }
  }
  return only;
}

std::vector<std::wstring> CallKeys(const Scenario& scenario, const std::vector<CallRecord>& calls) {
  std::vector<std::wstring> keys;
  for (const CallRecord& call : calls) keys.push_back(CallKey(scenario, call));
  return keys;
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : L"";
}

std::string CurrentTestFilter() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

constexpr char kLibraryCrashReason[] =
    "Wine's cabinet library reads through a null block from its allocator and dies; that "
    "child ends, the sweep goes on with the next call";

constexpr char kLibraryLeakReason[] =
    "Wine's cabinet library keeps blocks of its own when one of its allocations fails at one "
    "point of the expansion (seen only in some checkouts); nothing else in that run is amiss";

// Whether a run's only fault is a block the cabinet library took through the
// stub's allocator and never handed back: the library's own bookkeeping, in
// runs that fail the library's allocations. The stub's part, destroying the
// library's context on every path, is checked by the in-process runs.
bool OnlyTheLibraryKeptABlock(const RunVerdict& verdict) {
  const std::string own = "kept a heap block for the cabinet library";
  bool kept = false;
  for (const auto& [kind, messages] : verdict.violations) {
    for (const std::string& message : messages) {
      if (kind != "leak" || message != own) return false;
      kept = true;
    }
  }
  return kept;
}

Point FirstOrderPoint(size_t target, Injection injection, const CallRecord& call) {
  return Point{{Fault{target, injection}}, {call.function}};
}

void NoteReached(const Fault& first, const CallRecord& first_call, uint32_t exit_code, bool cold,
                 const std::vector<ReachedCall>& reached, SecondOrderPlan& plan) {
  for (const ReachedCall& entry : reached) {
    Reached item;
    item.first = first;
    item.first_call = first_call;
    item.index = entry.index;
    item.call = entry.call;
    item.key = KeyOf(entry.call, entry.call.detail);
    item.first_exit_code = exit_code;
    item.cold = cold;
    plan.Add(item);
  }
}

// Points run in fresh processes; calls describes first-order points by
// their index. With a reference, what the first-order points reached goes
// into plan.
void AddChildResults(const std::vector<CallRecord>& calls, bool warm,
                     const std::vector<Point>& points, const std::vector<std::wstring>& reference,
                     Row& row, SecondOrderPlan* plan, bool second_order) {
  for (const PointResult& result :
       RunInFreshProcesses(CurrentTestFilter(), warm, points, reference)) {
    const Fault& first = result.point.faults.front();
    const std::string what = !result.what.empty() ? result.what
                             : second_order       ? "a second-order point"
                             : first.target < calls.size()
                                 ? DescribeCall(first.target, calls[first.target], first.injection)
                                 : "call " + std::to_string(first.target);
    std::wstring module = result.crashed_in;
    for (wchar_t& unit : module) unit = static_cast<wchar_t>(towlower(unit));
    if (module.find(L"cabinet.dll") != std::wstring::npos) {
      row.Skip(kLibraryCrashReason);
      continue;
    }
    RunVerdict verdict = result.verdict;
    if (result.crashed_in.empty() && OnlyTheLibraryKeptABlock(verdict)) {
      row.Skip(kLibraryLeakReason);
      continue;
    }
    if (!result.crashed_in.empty()) {
      verdict.violations["crash"].push_back("died in " + test::Narrow(result.crashed_in));
    }
    row.Add(what, verdict, second_order);
    if (plan != nullptr && result.crashed_in.empty() && first.target < calls.size()) {
      NoteReached(first, calls[first.target], result.exit_code, !warm, result.reached, *plan);
    }
  }
}

class SweepTest : public testing::TestWithParam<ScenarioPlan> {};

TEST_P(SweepTest, EveryCallFailsOnceAndTwice) {
  const ScenarioPlan& plan = GetParam();
  std::vector<std::string> missing;
  ASSERT_TRUE(InstallSystemHooks(missing))
      << "imports not found: " << testing::PrintToString(missing);
  SetUnhandledExceptionFilter(ReportCrash);

  if (ServeChildRequest(plan)) return;

  Row row;
  row.scenario = plan.name;
  std::vector<CallRecord> first_calls, clean_calls;
  std::vector<std::wstring> first_keys, clean_keys;
  CallIds clean_ids;
  std::vector<Point> first_run_points, isolated_points;
  SecondOrderPlan second_plan;

  // The first-order pass.
  const ULONGLONG started = GetTickCount64();
  {
    Scenario scenario(plan);
    ASSERT_TRUE(scenario.ready());
    RunOptions first_options;
    first_options.compare_process_state = false;
    const RunVerdict first = RunOnce(scenario, first_options);
    row.Add("first clean run", first);
    const RunVerdict clean = RunOnce(scenario, RunOptions{});
    row.Add("clean run", clean);
    first_calls = first.calls;
    clean_calls = clean.calls;
    first_keys = CallKeys(scenario, first_calls);
    clean_keys = CallKeys(scenario, clean_calls);
    for (const std::wstring& key : clean_keys) clean_ids.push_back(CallId(key));
    row.calls = clean_calls.size();
    ASSERT_GT(clean_calls.size(), 0u);
    if (!Variable(L"SWEEP_PRINT_CALLS").empty()) {
      for (size_t k = 0; k < first_calls.size(); ++k) {
        printf("first %s\n", DescribeCall(k, first_calls[k], Injection::None).c_str());
      }
      for (size_t k = 0; k < clean_calls.size(); ++k) {
        printf("clean %s\n", DescribeCall(k, clean_calls[k], Injection::None).c_str());
      }
      return;
    }

    for (size_t k = 0; k < clean_calls.size(); ++k) {
      const std::string reason = SkipReason(clean_calls[k]);
      if (!reason.empty()) {
        row.Skip(reason);
        continue;
      }
      for (Injection injection : InjectionsFor(clean_calls[k], true)) {
        if (MayCrashTheProcess(clean_calls[k])) {
          isolated_points.push_back(FirstOrderPoint(k, injection, clean_calls[k]));
          continue;
        }
        RunOptions options;
        options.faults = {Fault{k, injection}};
        options.expected_functions = {clean_calls[k].function};
        const RunVerdict verdict = RunOnce(scenario, options);
        row.Add(DescribeCall(k, clean_calls[k], injection), verdict);
        if (injection == Injection::Onward) continue;
        std::vector<ReachedCall> reached;
        for (size_t index : NewCalls(clean_ids, CallIdsOf(scenario, verdict.calls), k)) {
          ReachedCall entry{index, verdict.calls[index]};
          entry.call.detail = scenario.Normalize(entry.call.detail);
          reached.push_back(entry);
        }
        NoteReached(Fault{k, injection}, clean_calls[k], verdict.outcome.exit_code, false, reached,
                    second_plan);
      }
    }
    for (size_t k : FirstRunOnly(first_calls, clean_calls)) {
      for (Injection injection : InjectionsFor(first_calls[k], true)) {
        first_run_points.push_back(FirstOrderPoint(k, injection, first_calls[k]));
      }
    }
  }
  // The scenario's redirections and variables are gone: each child makes
  // its own.
  AddChildResults(first_calls, false, first_run_points, first_keys, row, &second_plan, false);
  AddChildResults(clean_calls, true, isolated_points, clean_keys, row, &second_plan, false);

  // The second-order pass: each new call fails on top of the failure that
  // reached it, in the process kind that failure needs.
  const ULONGLONG second_started = GetTickCount64();
  row.first_seconds = static_cast<double>(second_started - started) / 1000;
  row.reached = second_plan.distinct();
  row.left_out = second_plan.left_out();
  std::vector<Point> cold_points, warm_points;
  {
    Scenario scenario(plan);
    ASSERT_TRUE(scenario.ready());
    RunOptions warm_up;
    warm_up.compare_process_state = false;
    row.Add("clean run before the second-order pass", RunOnce(scenario, warm_up));
    const bool print_reached = !Variable(L"SWEEP_PRINT_REACHED").empty();
    for (const Reached& reached : second_plan.Chosen()) {
      if (print_reached) {
        printf("reached %s after %s\n",
               DescribeCall(reached.index, reached.call, Injection::None).c_str(),
               DescribeCall(reached.first.target, reached.first_call, reached.first.injection)
                   .c_str());
      }
      const std::string reason = SkipReason(reached.call);
      if (!reason.empty()) {
        row.Skip(reason);
        continue;
      }
      for (Injection injection : InjectionsFor(reached.call, false)) {
        Point point{{reached.first, Fault{reached.index, injection}},
                    {reached.first_call.function, reached.call.function}};
        if (reached.cold) {
          cold_points.push_back(point);
          continue;
        }
        if (MayCrashTheProcess(reached.first_call) || MayCrashTheProcess(reached.call)) {
          warm_points.push_back(point);
          continue;
        }
        RunOptions options;
        options.faults = point.faults;
        options.expected_functions = point.functions;
        const RunVerdict verdict = RunOnce(scenario, options);
        row.Add(DescribeFaults(options.faults, verdict.calls), verdict, true);
      }
    }
  }
  AddChildResults(first_calls, false, cold_points, {}, row, nullptr, true);
  AddChildResults(clean_calls, true, warm_points, {}, row, nullptr, true);
  row.second_seconds = static_cast<double>(GetTickCount64() - second_started) / 1000;

  Rows().push_back(row);
  EXPECT_EQ(row.Total(), 0u) << "violations; see the table";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SweepTest, testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sweep
