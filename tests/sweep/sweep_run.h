#pragma once

// One run of the installer in a scenario, in-process on a thread of its own
// with a time bound, with the calls it is given made to fail, and every
// check of what the run left: outcome, client-state values, files, writes
// outside its own directories, and what it took from the system without
// giving back.

#include <map>
#include <string>
#include <vector>

#include "call_gate.h"
#include "expectations.h"
#include "scenario.h"

namespace sweep {

// The kinds of violation, in the table's order.
inline const char* const kViolationKinds[] = {"crash",   "outcome", "registry", "files",
                                              "outside", "leak",    "sequence"};

struct RunVerdict {
  ExitOutcome outcome{0, 0};
  std::vector<CallRecord> calls;
  std::map<std::string, std::vector<std::string>> violations;  // kind to messages

  size_t ViolationCount() const;
};

struct RunOptions {
  // The calls to fail, in the order they come; none for a clean run.
  std::vector<Fault> faults;
  // For each fault, the function its call must be (a check that the run
  // took the path that was planned); empty: not checked.
  std::vector<std::string> expected_functions;
  // The process's handle count and module list are compared only once the
  // system's lazily made state exists, that is after a first run.
  bool compare_process_state = true;
};

// A run that does not end within its time bound ends the whole process
// with this exit code (its thread may hold what nothing else can free).
inline constexpr DWORD kHungRunExitCode = 3;

RunVerdict RunOnce(Scenario& scenario, const RunOptions& options);

// "ReadFile#41 (expansion, short)" for the messages.
std::string DescribeCall(size_t index, const CallRecord& call, Injection injection);
// The calls of a run's faults, described one after another ("then").
std::string DescribeFaults(const std::vector<Fault>& faults, const std::vector<CallRecord>& calls);

}  // namespace sweep
