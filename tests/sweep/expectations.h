#pragma once

// What a run may end with when one given call failed: the outcomes the
// stub's contract gives for that failure, the client-state values that go
// with the outcome, and the files that may stay behind. Derived from the
// call's place in the clean run (its stage and function), never from what the
// injected run did.

#include <windows.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "call_gate.h"
#include "driver/exit_outcome.h"
#include "scenario.h"

namespace sweep {

// An allowed outcome; the extra code is exact unless it is the attribute
// word of an existing file (a launch that found no file at an existing path).
struct AllowedOutcome {
  ExitOutcome outcome;
  bool extra_is_file_attributes = false;
};

// The failed call: its record in the clean run, how it failed and with which
// error. An empty site stands for the clean run itself.
struct Site {
  std::optional<CallRecord> call;
  Injection injection = Injection::None;
  DWORD error = 0;

  bool Is(Phase phase, const char* function) const {
    return call && call->phase == phase && call->function == function;
  }
  bool IsIn(Phase phase) const { return call && call->phase == phase; }
};

// Why a call is not made to fail under Wine; empty when it is.
std::string SkipReason(const CallRecord& call);

std::vector<AllowedOutcome> AllowedOutcomes(const ScenarioPlan& plan, const Site& site);
bool OutcomeAllowed(const std::vector<AllowedOutcome>& allowed, ExitOutcome outcome);

bool IsCleanupRun(const ScenarioPlan& plan);

// After a wait that failed the child may still be running while the stub
// deletes the files it was given, as the run's clean-up does whatever the
// outcome; the child then finds its archive gone.
bool SetupMayLoseItsFiles(const Site& site);

// Whether a run with this outcome had made its work directory: only then may
// the registry change at all.
bool WorkDirectoryExisted(const ScenarioPlan& plan, ExitOutcome outcome);

// The registry as it must be after the run, from the dump before it. A run
// whose setup may have recorded its own result late (its wait was made to
// fail) may match either of two dumps.
std::vector<RegistryDump> ExpectedRegistries(const Scenario& scenario, const Site& site,
                                             ExitOutcome outcome, const RegistryDump& before,
                                             bool setup_ran);

// Names that may stay in a work directory after the run, and whether the
// directory itself may stay empty.
struct AllowedLeftovers {
  std::set<std::wstring> names;
  bool empty_directory = false;
  bool stale_directories = false;  // the purge itself was made to fail
};
AllowedLeftovers LeftoversAllowed(const ScenarioPlan& plan, const Site& site,
                                  ExitOutcome outcome);

}  // namespace sweep
