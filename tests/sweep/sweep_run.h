#pragma once

// One run of the installer in a scenario, in-process on a thread of its own
// with a time bound, with at most one call made to fail, and every check of
// what the run left: outcome, client-state values, files, writes outside its
// own directories, and what it took from the system without giving back.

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
  size_t target = static_cast<size_t>(-1);  // no call fails
  Injection injection = Injection::None;
  // The process's handle count and module list are compared only once the
  // system's lazily made state exists, that is after a first run.
  bool compare_process_state = true;
};

RunVerdict RunOnce(Scenario& scenario, const RunOptions& options);

// "ReadFile#41 (expansion, short)" for the messages.
std::string DescribeCall(size_t index, const CallRecord& call, Injection injection);

}  // namespace sweep
