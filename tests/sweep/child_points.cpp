#include "child_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "fixed_text.h"
#include "second_order.h"
#include "support/test_support.h"
#include "system_hooks.h"

namespace sweep {
namespace {

// A non-empty value is what makes a process act as a child. The parent sets it just before the
// start and removes it afterwards.
constexpr wchar_t kRequestVariable[] = L"SWEEP_CHILD_POINTS";
constexpr wchar_t kReportVariable[] = L"SWEEP_REPORT";
constexpr wchar_t kReferenceVariable[] = L"SWEEP_REFERENCE";
// Each child starts at most this many points, so one that crashes late
// costs little.
constexpr size_t kPointsPerChild = 400;

// The report, for the crash handler (ReportCrashToParent).
HANDLE crash_report = INVALID_HANDLE_VALUE;

std::wstring Variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
  // Unset, empty and too long all give an empty string. For a value that does not fit, the system
  // returns the size needed, which the upper bound catches.
  return length > 0 && length < 32768 ? value.substr(0, length) : L"";
}

FILE* OpenReport() {
  const std::wstring path = Variable(kReportVariable);
  // Opened for appending, so each writer adds to what is there. Without a report path, as in an
  // ordinary test run, the result is null and callers write nothing.
  return path.empty() ? nullptr : _wfopen(path.c_str(), L"a");
}

// "w,3:1:WriteFile,17:2:ReadFile+20:1:CloseHandle": warm or cold, then
// points, each its faults as target:injection:function joined by '+'.
std::wstring EncodeRequest(bool warm, const std::vector<Point>& points, size_t first,
                           size_t count) {
  std::wstring text = warm ? L"w" : L"c";
  for (size_t i = first; i < first + count && i < points.size(); ++i) {
    const Point& point = points[i];
    // Every point needs at least one fault. A point without any adds no text, so the child would
    // run fewer points than the parent counts.
    for (size_t f = 0; f < point.faults.size(); ++f) {
      text += f == 0 ? L"," : L"+";
      text += std::to_wstring(point.faults[f].target) + L":" +
              std::to_wstring(static_cast<int>(point.faults[f].injection)) + L":" +
              test::Widen(f < point.functions.size() ? point.functions[f] : "");
    }
  }
  return text;
}

std::vector<Point> DecodeRequest(const std::wstring& request) {
  std::vector<Point> points;
  Point* point = nullptr;
  // Starts at 1 to skip the warm or cold letter. Each round begins on a separator and ends on the
  // next: "w,3:1:WriteFile" gives one item with target 3, injection 1 (Fail) and function
  // WriteFile.
  for (size_t at = 1; at < request.size();) {
    const wchar_t separator = request[at];
    size_t end = request.find_first_of(L",+", at + 1);
    if (end == std::wstring::npos) end = request.size();
    const std::wstring item = request.substr(at + 1, end - at - 1);
    if (separator == L',' || point == nullptr) {
      points.emplace_back();
      // Set again after each insertion, because growth of the vector moves its elements and would
      // leave the old pointer dangling.
      point = &points.back();
    }
    const size_t colon = item.find(L':');
    const size_t second_colon = item.find(L':', colon + 1);
    Fault fault;
    // wcstoul stops at the first colon, so the number needs no cutting out. The same holds for the
    // injection below.
    fault.target = std::wcstoul(item.c_str(), nullptr, 10);
    fault.injection =
        static_cast<Injection>(std::wcstoul(item.c_str() + colon + 1, nullptr, 10));
    point->faults.push_back(fault);
    point->functions.push_back(
        second_colon == std::wstring::npos ? "" : test::Narrow(item.substr(second_colon + 1)));
    at = end;
  }
  return points;
}

CallIds ReadReference(const std::wstring& path) {
  CallIds keys;
  // An unreadable file gives no identifiers, and ServeChildRequest then writes no REACHED lines.
  const std::string text = test::ReadFileBytes(path).value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    keys.push_back(CallId(test::Widen(text.substr(start, end - start))));
    start = end + 1;
  }
  return keys;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The report is written in text mode: its lines end in CR LF.
    const size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(text.substr(start, stop - start));
    // If the last line has no line feed, start passes the end and the loop stops; the partial line
    // is still returned.
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // At the last field, tab is npos and substr clamps to the end. There is always at least one
    // field, so reading fields[0] is valid even for an empty line. Empty fields are kept, which
    // the field counts in the parent depend on.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

bool MayCrashTheProcess(const CallRecord& call) {
  // Both parts must match: other heap allocations, and other calls for the cabinet library, do not
  // count.
  return call.function == "HeapAlloc" && call.detail == kForCabinetLibrary;
}

void ReportCrashToParent(const wchar_t* module) {
  if (crash_report == INVALID_HANDLE_VALUE) return;
  FixedText line;
  line << "CRASH\t" << module << "\n";
  DWORD written = 0;
  WriteFile(crash_report, line.text(), line.size(), &written, nullptr);
}

bool ServeChildRequest(const ScenarioPlan& plan) {
  const std::wstring request = Variable(kRequestVariable);
  if (request.empty()) return false;
  const std::vector<Point> points = DecodeRequest(request);
  // Opened now, while the heap is sound: the crash report needs no
  // allocation then (the lines are appended, as fopen's "a" appends).
  crash_report = CreateFileW(Variable(kReportVariable).c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  const std::wstring reference_path = Variable(kReferenceVariable);
  const CallIds reference = reference_path.empty() ? CallIds{} : ReadReference(reference_path);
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
      fprintf(report, "BEGIN\n");
      fclose(report);
    }
    RunOptions options;
    options.faults = point.faults;
    options.expected_functions = point.functions;
    options.compare_process_state = request[0] == L'w';
    const RunVerdict verdict = RunOnce(scenario, options);
    FILE* report = OpenReport();
    if (report == nullptr) continue;
    for (const auto& [kind, messages] : verdict.violations) {
      for (const std::string& message : messages) {
        fprintf(report, "VIOLATION\t%s\t%s\n", kind.c_str(), message.c_str());
      }
    }
    if (!reference.empty() && point.faults.size() == 1 &&
        point.faults[0].injection != Injection::Onward) {
      const CallIds ids = CallIdsOf(scenario, verdict.calls);
      for (size_t index : NewCalls(reference, ids, point.faults[0].target)) {
        const CallRecord& call = verdict.calls[index];
        fprintf(report, "REACHED\t%zu\t%s\t%s\t%d\t%d\t%s\n", index, call.function.c_str(),
                call.variant.c_str(), static_cast<int>(call.phase), call.in_library ? 1 : 0,
                test::Narrow(scenario.Normalize(call.detail)).c_str());
      }
    }
    fprintf(report, "END\t%u\t%s\n", verdict.outcome.exit_code,
            DescribeFaults(point.faults, verdict.calls).c_str());
    fclose(report);
  }
  return true;
}

std::vector<PointResult> RunInFreshProcesses(const std::string& test_filter, bool warm,
                                             const std::vector<Point>& points,
                                             const std::vector<std::wstring>& reference) {
  std::vector<PointResult> results;
  if (points.empty()) return results;
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  const std::wstring report_path = test::ModuleDirectory() + L"sweep-report-" +
                                   std::to_wstring(GetCurrentProcessId()) + L".txt";
  const std::wstring reference_path = test::ModuleDirectory() + L"sweep-reference-" +
                                      std::to_wstring(GetCurrentProcessId()) + L".txt";
  if (!reference.empty()) {
    std::string text;
    for (const std::wstring& key : reference) text += test::Narrow(key) + "\n";
    test::WriteFileBytes(reference_path, text);
  }
  size_t next = 0;
  while (next < points.size()) {
    DeleteFileW(report_path.c_str());
    // A cold point must be its child's first run, so each has a child of its own.
    SetEnvironmentVariableW(kRequestVariable,
                            EncodeRequest(warm, points, next, warm ? kPointsPerChild : 1).c_str());
    SetEnvironmentVariableW(kReportVariable, report_path.c_str());
    SetEnvironmentVariableW(kReferenceVariable,
                            reference.empty() ? nullptr : reference_path.c_str());
    const test::ProcessResult child = test::RunProcess(
        program, L"\"" + std::wstring(program) + L"\" --gtest_filter=" + test::Widen(test_filter));
    SetEnvironmentVariableW(kRequestVariable, nullptr);
    SetEnvironmentVariableW(kReportVariable, nullptr);
    SetEnvironmentVariableW(kReferenceVariable, nullptr);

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
      } else if (fields[0] == "REACHED" && open && fields.size() == 7) {
        ReachedCall reached;
        reached.index = std::strtoul(fields[1].c_str(), nullptr, 10);
        reached.call.function = fields[2];
        reached.call.variant = fields[3];
        reached.call.phase = static_cast<Phase>(std::atoi(fields[4].c_str()));
        reached.call.in_library = fields[5] == "1";
        reached.call.detail = test::Widen(fields[6]);
        open->reached.push_back(reached);
      } else if (fields[0] == "END" && open) {
        open->exit_code = fields.size() > 1 ? std::strtoul(fields[1].c_str(), nullptr, 10) : 0;
        open->what = fields.size() > 2 ? fields[2] : "";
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
            child.exit_code == kHungRunExitCode
                ? "the run hung: it did not end within its time bound"
                : "the child ended with " + std::to_string(child.exit_code) + " during the run");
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
  if (!reference.empty()) DeleteFileW(reference_path.c_str());
  return results;
}

}  // namespace sweep
