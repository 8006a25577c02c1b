// Every fallible system call of a run fails once. A clean run of each
// scenario records the calls it makes, in order; then one run per call (and
// per way of failing it) makes exactly that call fail, and each run is
// checked for its outcome, client-state values, files, writes outside its
// directories and what it kept of the system's resources. The table at the
// end gives, per scenario, the runs made and the violations of each kind.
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
#include "scenario.h"
#include "sweep_run.h"
#include "system_hooks.h"

namespace sweep {
namespace {

constexpr size_t kMessagesShown = 60;

const ScenarioPlan kScenarios[] = {
    {"Full", L"unpack_full.exe", L"--tarvel-note=\"a b\""},
    {"Differential", L"sweep_differential.exe", L"", false, true},
    {"Cleanup", L"unpack_full.exe", L"--cleanup"},
    {"SystemLevel", L"unpack_full.exe", L"", true, false, true, ExitOutcome{7, 0}},
};

struct Row {
  std::string scenario;
  size_t calls = 0;
  size_t runs = 0;
  size_t skipped = 0;
  std::map<std::string, size_t> skip_reasons;
  std::map<std::string, size_t> counts;
  std::vector<std::string> messages;

  void Add(const std::string& what, const RunVerdict& verdict) {
    ++runs;
    for (const auto& [kind, list] : verdict.violations) {
      counts[kind] += list.size();
      for (const std::string& message : list) {
        if (messages.size() < kMessagesShown)
          messages.push_back(what + ": " + kind + ": " + message);
      }
    }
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
  printf("\n%-14s %6s %6s %8s", "scenario", "calls", "runs", "skipped");
  for (const char* kind : kViolationKinds) printf(" %9s", kind);
  printf("\n");
  for (const Row& row : Rows()) {
    printf("%-14s %6zu %6zu %8zu", row.scenario.c_str(), row.calls, row.runs, row.skipped);
    for (const char* kind : kViolationKinds) {
      auto found = row.counts.find(kind);
      printf(" %9zu", found == row.counts.end() ? size_t{0} : found->second);
    }
    printf("\n");
  }
  for (const Row& row : Rows()) {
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

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* exception) {
  const CallGate& gate = CallGate::Get();
  const std::vector<CallRecord>& calls = gate.calls();
  HMODULE module = nullptr;
  wchar_t module_name[MAX_PATH] = L"?";
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(exception->ExceptionRecord->ExceptionAddress), &module)) {
    GetModuleFileNameW(module, module_name, MAX_PATH);
  }
  fprintf(
      stderr,
      "CRASH: exception 0x%08lx at %p (%ls) in the run that fails call %zd (%s); last call %s\n",
      exception->ExceptionRecord->ExceptionCode, exception->ExceptionRecord->ExceptionAddress,
      module_name, static_cast<ptrdiff_t>(gate.target()), InjectionName(gate.injection()),
      calls.empty() ? "(none)"
                    : DescribeCall(calls.size() - 1, calls.back(), Injection::None).c_str());
  fflush(stderr);
  ReportCrashToParent(module_name);
  ExitProcess(5);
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

// Points run in fresh processes; calls describes them by their index.
void AddChildResults(const std::vector<CallRecord>& calls, bool warm,
                     const std::vector<Point>& points, Row& row) {
  for (const PointResult& result : RunInFreshProcesses(CurrentTestFilter(), warm, points)) {
    const std::string what =
        !result.what.empty() ? result.what
        : result.point.target < calls.size()
            ? DescribeCall(result.point.target, calls[result.point.target], result.point.injection)
            : "call " + std::to_string(result.point.target);
    std::wstring module = result.crashed_in;
    for (wchar_t& unit : module) unit = static_cast<wchar_t>(towlower(unit));
    if (module.find(L"cabinet.dll") != std::wstring::npos) {
      ++row.skipped;
      ++row.skip_reasons[kLibraryCrashReason];
      continue;
    }
    RunVerdict verdict = result.verdict;
    if (!result.crashed_in.empty()) {
      verdict.violations["crash"].push_back("died in " + test::Narrow(result.crashed_in));
    }
    row.Add(what, verdict);
  }
}

class SweepTest : public testing::TestWithParam<ScenarioPlan> {};

TEST_P(SweepTest, EveryCallFailsOnce) {
  const ScenarioPlan& plan = GetParam();
  std::vector<std::string> missing;
  ASSERT_TRUE(InstallSystemHooks(missing))
      << "imports not found: " << testing::PrintToString(missing);
  SetUnhandledExceptionFilter(ReportCrash);

  if (ServeChildRequest(plan)) return;

  Row row;
  row.scenario = plan.name;
  std::vector<CallRecord> first_calls, clean_calls;
  std::vector<Point> first_run_points, isolated_points;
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
        ++row.skipped;
        ++row.skip_reasons[reason];
        continue;
      }
      for (Injection injection : InjectionsFor(clean_calls[k].function)) {
        if (MayCrashTheProcess(clean_calls[k])) {
          isolated_points.push_back({k, injection});
          continue;
        }
        RunOptions options;
        options.target = k;
        options.injection = injection;
        const RunVerdict verdict = RunOnce(scenario, options);
        row.Add(DescribeCall(k, clean_calls[k], injection), verdict);
      }
    }
    for (size_t k : FirstRunOnly(first_calls, clean_calls)) {
      for (Injection injection : InjectionsFor(first_calls[k].function)) {
        first_run_points.push_back({k, injection});
      }
    }
  }
  // The scenario's redirections and variables are gone: each child makes
  // its own.
  AddChildResults(first_calls, false, first_run_points, row);
  AddChildResults(clean_calls, true, isolated_points, row);

  Rows().push_back(row);
  EXPECT_EQ(row.Total(), 0u) << "violations; see the table";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SweepTest, testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sweep
