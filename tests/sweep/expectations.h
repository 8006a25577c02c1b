#pragma once

// What a run may end with when given calls failed: the outcomes the stub's
// contract gives for those failures, the client-state values that go with
// the outcome, and the files that may stay behind. Derived from each call's
// place in the run (its stage, function and how it was made), never from
// what the injected run did.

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

// A failed call: its record in the run, how it failed and with which error.
struct Site {
  std::optional<CallRecord> call;
  Injection injection = Injection::None;
  DWORD error = 0;

  bool Is(Phase phase, const char* function) const {
    return call && call->phase == phase && call->function == function;
  }
  bool IsIn(Phase phase) const { return call && call->phase == phase; }
};

// The failed calls of a run in the order they were made; none for a clean
// run. A later one was reached only because the ones before it failed.
using Sites = std::vector<Site>;

// Why a call is not made to fail under Wine; empty when it is.
std::string SkipReason(const CallRecord& call);

std::vector<AllowedOutcome> AllowedOutcomes(const ScenarioPlan& plan, const Sites& sites);
bool OutcomeAllowed(const std::vector<AllowedOutcome>& allowed, ExitOutcome outcome);

bool IsCleanupRun(const ScenarioPlan& plan);

// After a wait that failed the child may still be running while the stub
// deletes the files it was given, as the run's clean-up does whatever the
// outcome; the child then finds its archive gone.
bool SetupMayLoseItsFiles(const Sites& sites);

// Whether a run with this outcome had made its work directory: only then may
// the registry change at all.
bool WorkDirectoryExisted(const ScenarioPlan& plan, ExitOutcome outcome);

// The registry as it must be after the run, from the dump before it. A run
// whose setup may have recorded its own result late (its wait was made to
// fail) may match either of two dumps.
std::vector<RegistryDump> ExpectedRegistries(const Scenario& scenario, const Sites& sites,
                                             ExitOutcome outcome, const RegistryDump& before,
                                             bool setup_ran);

// Names that may stay in a work directory after the run, and whether the
// directory itself may stay empty.
struct AllowedLeftovers {
  std::set<std::wstring> names;
  bool empty_directory = false;
  bool stale_directories = false;  // the purge itself was made to fail
  // Directories (upper case) whose removal was made to fail: they may stay,
  // empty, beside the run's own.
  std::set<std::wstring> stray_directories;
  // The files were to be kept: a successful run leaves its work directory
  // with the archive and the setup program in it.
  bool kept = false;
};
AllowedLeftovers LeftoversAllowed(const ScenarioPlan& plan, const Sites& sites,
                                  ExitOutcome outcome);

// The paths a purge hold refused by another holder named: a live run's
// directory, which the purge must leave whole.
std::vector<std::wstring> LiveDirectories(const Sites& sites);

}  // namespace sweep
