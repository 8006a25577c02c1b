// Every fallible system call of a run fails once. A clean run of each
// scenario records the calls it makes, in order; then one run per call (and
// per way of failing it) makes exactly that call fail, and each run is
// checked for its outcome, client-state values, files, writes outside its
// directories and what it kept of the system's resources. The table at the
// end gives, per scenario, the runs made and the violations of each kind.
//
// The cabinet library is loaded once per process and kept, so the calls of
// its loading happen only in a process's first run: those points are run in
// a fresh process each (this program again, told by SWEEP_FIRST_RUN_CALL).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expectations.h"
#include "scenario.h"
#include "sweep_run.h"
#include "system_hooks.h"

namespace sweep {
namespace {

constexpr size_t kMessagesShown = 60;

const ScenarioSpec kScenarios[] = {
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
        if (messages.size() < kMessagesShown) messages.push_back(what + ": " + kind + ": " + message);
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
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(exception->ExceptionRecord->ExceptionAddress),
                         &module)) {
    GetModuleFileNameW(module, module_name, MAX_PATH);
  }
  fprintf(stderr, "CRASH: exception 0x%08lx at %p (%ls) in the run that fails call %zd (%s); last call %s\n",
          exception->ExceptionRecord->ExceptionCode, exception->ExceptionRecord->ExceptionAddress,
          module_name,
          static_cast<ptrdiff_t>(gate.target()), InjectionName(gate.injection()),
          calls.empty() ? "(none)"
                        : DescribeCall(calls.size() - 1, calls.back(), Injection::None).c_str());
  fflush(stderr);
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

// In a fresh process: call `target` of the first run fails; the violations
// go to the report file, a line each.
void RunFirstRunPoint(const ScenarioSpec& spec, const std::wstring& request) {
  const size_t target = std::wcstoul(request.c_str(), nullptr, 10);
  const auto injection =
      static_cast<Injection>(std::wcstoul(request.substr(request.find(L',') + 1).c_str(), nullptr, 10));
  RunVerdict verdict;
  {
    Scenario scenario(spec);
    ASSERT_TRUE(scenario.ready());
    RunOptions options;
    options.target = target;
    options.injection = injection;
    options.compare_process_state = false;
    verdict = RunOnce(scenario, options);
  }
  FILE* report = _wfopen(Variable(L"SWEEP_REPORT").c_str(), L"w");
  ASSERT_NE(report, nullptr);
  const std::string what = target < verdict.calls.size()
                               ? DescribeCall(target, verdict.calls[target], injection)
                               : "call " + std::to_string(target);
  fprintf(report, "%s\n", what.c_str());
  for (const auto& [kind, messages] : verdict.violations) {
    for (const std::string& message : messages) fprintf(report, "%s\t%s\n", kind.c_str(), message.c_str());
  }
  fclose(report);
}

// Starts this program for one first-run point and adds what it found.
void SpawnFirstRunPoint(size_t target, Injection injection, Row& row) {
  const std::wstring report = test::ModuleDirectory() + L"sweep-report-" +
                              std::to_wstring(GetCurrentProcessId()) + L".txt";
  DeleteFileW(report.c_str());
  const std::wstring request =
      std::to_wstring(target) + L"," + std::to_wstring(static_cast<int>(injection));
  SetEnvironmentVariableW(L"SWEEP_FIRST_RUN_CALL", request.c_str());
  SetEnvironmentVariableW(L"SWEEP_REPORT", report.c_str());
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  const test::ProcessResult result = test::RunProcess(
      program, L"\"" + std::wstring(program) + L"\" --gtest_filter=" + test::Widen(CurrentTestFilter()));
  SetEnvironmentVariableW(L"SWEEP_FIRST_RUN_CALL", nullptr);
  SetEnvironmentVariableW(L"SWEEP_REPORT", nullptr);

  RunVerdict verdict;
  std::string what = "first-run call " + std::to_string(target);
  const std::optional<std::string> text = test::ReadFileBytes(report);
  DeleteFileW(report.c_str());
  if (!result.started || result.exit_code != 0 || !text) {
    verdict.violations["sequence"].push_back("the first-run process ended with " +
                                             std::to_string(result.exit_code));
  } else {
    size_t line_start = 0;
    bool first_line = true;
    while (line_start < text->size()) {
      size_t line_end = text->find('\n', line_start);
      if (line_end == std::string::npos) line_end = text->size();
      const std::string line = text->substr(line_start, line_end - line_start);
      line_start = line_end + 1;
      if (first_line) {
        what = line;
        first_line = false;
        continue;
      }
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) verdict.violations[line.substr(0, tab)].push_back(line.substr(tab + 1));
    }
  }
  row.Add(what, verdict);
}

class SweepTest : public testing::TestWithParam<ScenarioSpec> {};

TEST_P(SweepTest, EveryCallFailsOnce) {
  const ScenarioSpec& spec = GetParam();
  std::vector<std::string> missing;
  ASSERT_TRUE(InstallSystemHooks(missing)) << "imports not found: " << testing::PrintToString(missing);
  SetUnhandledExceptionFilter(ReportCrash);

  const std::wstring first_run_request = Variable(L"SWEEP_FIRST_RUN_CALL");
  if (!first_run_request.empty()) {
    RunFirstRunPoint(spec, first_run_request);
    return;
  }

  Row row;
  row.scenario = spec.name;
  std::vector<std::pair<size_t, Injection>> first_run_points;
  {
    Scenario scenario(spec);
    ASSERT_TRUE(scenario.ready());
    RunOptions first_options;
    first_options.compare_process_state = false;
    const RunVerdict first = RunOnce(scenario, first_options);
    row.Add("first clean run", first);
    const RunVerdict clean = RunOnce(scenario, RunOptions{});
    row.Add("clean run", clean);
    row.calls = clean.calls.size();
    if (!Variable(L"SWEEP_PRINT_CALLS").empty()) {
      for (size_t k = 0; k < first.calls.size(); ++k) {
        printf("first %s\n", DescribeCall(k, first.calls[k], Injection::None).c_str());
      }
      for (size_t k = 0; k < clean.calls.size(); ++k) {
        printf("clean %s\n", DescribeCall(k, clean.calls[k], Injection::None).c_str());
      }
      return;
    }
    ASSERT_GT(clean.calls.size(), 0u);

    for (size_t k = 0; k < clean.calls.size(); ++k) {
      const std::string reason = SkipReason(clean.calls[k]);
      if (!reason.empty()) {
        ++row.skipped;
        ++row.skip_reasons[reason];
        continue;
      }
      for (Injection injection : InjectionsFor(clean.calls[k].function)) {
        RunOptions options;
        options.target = k;
        options.injection = injection;
        const RunVerdict verdict = RunOnce(scenario, options);
        row.Add(DescribeCall(k, clean.calls[k], injection), verdict);
      }
    }
    for (size_t k : FirstRunOnly(first.calls, clean.calls)) {
      for (Injection injection : InjectionsFor(first.calls[k].function)) {
        first_run_points.emplace_back(k, injection);
      }
    }
  }
  // The scenario's redirections and variables are gone: each point's
  // process makes its own.
  for (const auto& [k, injection] : first_run_points) SpawnFirstRunPoint(k, injection, row);

  Rows().push_back(row);
  EXPECT_EQ(row.Total(), 0u) << "violations; see the table";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SweepTest, testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sweep
