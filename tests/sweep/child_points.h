#pragma once

// Injection points run in fresh processes of this program: the calls that
// only a process's first run makes (loading the cabinet library), and the
// calls after which a system library may take the whole process down (a
// crash there ends that child, not the sweep). A child runs the points it is
// given one after another and reports each on a line of a report file; the
// parent starts a new child behind a point that crashed.

#include <string>
#include <vector>

#include "call_gate.h"
#include "scenario.h"
#include "sweep_run.h"

namespace sweep {

// A run's faults, and for each the function its call must be.
struct Point {
  std::vector<Fault> faults;
  std::vector<std::string> functions;
};

// A call that a child's first-order run made and the reference did not.
struct ReachedCall {
  size_t index;
  CallRecord call;  // its detail normalized (Scenario::Normalize)
};

struct PointResult {
  Point point;
  std::string what;  // the calls, as DescribeFaults gives them; empty when it crashed
  RunVerdict verdict;
  // The child died of an exception inside this module (empty: it did not).
  std::wstring crashed_in;
  std::vector<ReachedCall> reached;
  uint32_t exit_code = 0;
};

// Allocations for the cabinet library: Wine's library reads through some of
// the null blocks it is given and dies.
bool MayCrashTheProcess(const CallRecord& call);

// warm: each child makes one clean run first, so that the points count the
// calls of a later run; otherwise each point is the child's first run.
// reference: the keys (CallKey) of the clean run the points' calls count
// from; when given, each first-order point reports the calls it made that
// the reference did not.
std::vector<PointResult> RunInFreshProcesses(const std::string& test_filter, bool warm,
                                             const std::vector<Point>& points,
                                             const std::vector<std::wstring>& reference = {});

// In a child: runs the points it was started for and returns true; false
// when this process is no such child.
bool ServeChildRequest(const ScenarioPlan& plan);

// For the crash handler: tells the parent where the child died, with no
// allocation (FixedText).
void ReportCrashToParent(const wchar_t* module);

}  // namespace sweep
