#include "child_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/test_support.h"
#include "system_hooks.h"

namespace sweep {
namespace {

constexpr wchar_t kRequestVariable[] = L"SWEEP_CHILD_POINTS";
constexpr wchar_t kReportVariable[] = L"SWEEP_REPORT";
// Each child starts at most this many points, so one that crashes late
// costs little.
constexpr size_t kPointsPerChild = 400;

std::wstring Variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
  return length > 0 && length < 32768 ? value.substr(0, length) : L"";
}

FILE* OpenReport() {
  const std::wstring path = Variable(kReportVariable);
  return path.empty() ? nullptr : _wfopen(path.c_str(), L"a");
}

// "w,3:1,17:2": warm or cold, then target:injection pairs.
std::wstring EncodeRequest(bool warm, const std::vector<Point>& points, size_t first,
                           size_t count) {
  std::wstring text = warm ? L"w" : L"c";
  for (size_t i = first; i < first + count && i < points.size(); ++i) {
    text += L"," + std::to_wstring(points[i].target) + L":" +
            std::to_wstring(static_cast<int>(points[i].injection));
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

bool MayCrashTheProcess(const CallRecord& call) {
  return call.function == "HeapAlloc" && call.detail == kForCabinetLibrary;
}

void ReportCrashToParent(const std::wstring& module) {
  FILE* report = OpenReport();
  if (report == nullptr) return;
  fprintf(report, "CRASH\t%s\n", test::Narrow(module).c_str());
  fclose(report);
}

bool ServeChildRequest(const ScenarioPlan& plan) {
  const std::wstring request = Variable(kRequestVariable);
  if (request.empty()) return false;
  std::vector<Point> points;
  for (size_t comma = request.find(L','); comma != std::wstring::npos;
       comma = request.find(L',', comma + 1)) {
    const wchar_t* text = request.c_str() + comma + 1;
    wchar_t* end = nullptr;
    const size_t target = std::wcstoul(text, &end, 10);
    points.push_back({target, static_cast<Injection>(std::wcstoul(end + 1, nullptr, 10))});
  }
  Scenario scenario(plan);
  EXPECT_TRUE(scenario.ready());
  if (!scenario.ready()) return true;
  if (request[0] == L'w') {
    RunOptions warm_up;
    warm_up.compare_process_state = false;
    RunOnce(scenario, warm_up);
  }
  for (const Point& point : points) {
    if (FILE* report = OpenReport()) {
      fprintf(report, "BEGIN\t%zu\n", point.target);
      fclose(report);
    }
    RunOptions options;
    options.target = point.target;
    options.injection = point.injection;
    options.compare_process_state = request[0] == L'w';
    const RunVerdict verdict = RunOnce(scenario, options);
    FILE* report = OpenReport();
    if (report == nullptr) continue;
    for (const auto& [kind, messages] : verdict.violations) {
      for (const std::string& message : messages) {
        fprintf(report, "VIOLATION\t%s\t%s\n", kind.c_str(), message.c_str());
      }
    }
    const std::string what =
        point.target < verdict.calls.size()
            ? DescribeCall(point.target, verdict.calls[point.target], point.injection)
            : "call " + std::to_string(point.target);
    fprintf(report, "END\t%s\n", what.c_str());
    fclose(report);
  }
  return true;
}

std::vector<PointResult> RunInFreshProcesses(const std::string& test_filter, bool warm,
                                             const std::vector<Point>& points) {
  std::vector<PointResult> results;
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  const std::wstring report_path = test::ModuleDirectory() + L"sweep-report-" +
                                   std::to_wstring(GetCurrentProcessId()) + L".txt";
  size_t next = 0;
  while (next < points.size()) {
    DeleteFileW(report_path.c_str());
    // A cold point must be its child's first run, so each has a child of its own.
    SetEnvironmentVariableW(kRequestVariable,
                            EncodeRequest(warm, points, next, warm ? kPointsPerChild : 1).c_str());
    SetEnvironmentVariableW(kReportVariable, report_path.c_str());
    const test::ProcessResult child = test::RunProcess(
        program, L"\"" + std::wstring(program) + L"\" --gtest_filter=" + test::Widen(test_filter));
    SetEnvironmentVariableW(kRequestVariable, nullptr);
    SetEnvironmentVariableW(kReportVariable, nullptr);

    const std::string text = test::ReadFileBytes(report_path).value_or("");
    DeleteFileW(report_path.c_str());
    std::optional<PointResult> open;
    size_t finished = 0;
    for (const std::string& line : Lines(text)) {
      const std::vector<std::string> fields = Fields(line);
      if (fields[0] == "BEGIN") {
        open = PointResult{points[next + finished], "", {}, {}};
      } else if (fields[0] == "VIOLATION" && open && fields.size() == 3) {
        open->verdict.violations[fields[1]].push_back(fields[2]);
      } else if (fields[0] == "END" && open) {
        open->what = fields.size() > 1 ? fields[1] : "";
        results.push_back(*open);
        open.reset();
        ++finished;
      } else if (fields[0] == "CRASH" && open) {
        open->crashed_in = test::Widen(fields.size() > 1 ? fields[1] : "?");
      }
    }
    if (open) {
      // The point that was running when the child ended.
      if (open->crashed_in.empty()) {
        open->verdict.violations["crash"].push_back(
            "the child ended with " + std::to_string(child.exit_code) + " during the run");
      }
      results.push_back(*open);
      ++finished;
    } else if (finished == 0) {
      PointResult failed{points[next], "", {}, {}};
      failed.verdict.violations["crash"].push_back(
          "the child process made no run (exit " + std::to_string(child.exit_code) + ")");
      results.push_back(failed);
      ++finished;
    }
    next += finished;
  }
  return results;
}

}  // namespace sweep
