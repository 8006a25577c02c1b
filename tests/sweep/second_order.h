#pragma once

// The second-order pass: the calls that a first-order run made and the
// clean run did not (a fallback, a clean-up after the failure, the report
// of a failure) are places only a failure reaches. Each is failed on top of
// the first failure that reached it.
//
// Calls are matched between runs by function, how they were made and their
// detail with the scratch tree and the work directory's random digits
// masked; the calls of a first-order run that find no counterpart in the
// clean run's order (a longest common subsequence after the failed call) are
// its new ones.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "call_gate.h"
#include "scenario.h"

namespace sweep {

// Distinct new calls failed per scenario; those past the bound are counted
// and left out.
inline constexpr size_t kSecondOrderCallLimit = 400;

// A call as it compares across runs; KeyOf takes a detail already
// normalized (Scenario::Normalize).
std::wstring CallKey(const Scenario& scenario, const CallRecord& call);
std::wstring KeyOf(const CallRecord& call, const std::wstring& normalized_detail);

// Keys as numbers, the same number for the same key within a process, so
// that runs of thousands of calls compare quickly.
using CallIds = std::vector<uint32_t>;
uint32_t CallId(const std::wstring& key);
CallIds CallIdsOf(const Scenario& scenario, const std::vector<CallRecord>& calls);

// The positions in run of the calls after target that reference has no
// counterpart for. run made the same calls as reference up to and including
// target.
std::vector<size_t> NewCalls(const CallIds& reference, const CallIds& run, size_t target);

// A new call and the first-order run that reached it.
struct Reached {
  Fault first;
  CallRecord first_call;  // the call that first-order run failed
  size_t index = 0;       // the new call's place in that run
  CallRecord call;
  std::wstring key;       // the new call's key (CallKey)
  uint32_t first_exit_code = 0;
  bool cold = false;  // that run was its process's first
};

// The new calls of all first-order runs, each once: the same call at the
// same stage, in a run that ends with the same exit code, is the same place
// whichever failure led there, and is failed on top of the first failure
// that reached it.
class SecondOrderPlan {
 public:
  void Add(const Reached& reached);
  size_t distinct() const { return order_.size(); }
  // The calls to fail, at most kSecondOrderCallLimit, in the order they
  // were first reached.
  std::vector<Reached> Chosen() const;
  size_t left_out() const {
    return order_.size() > kSecondOrderCallLimit ? order_.size() - kSecondOrderCallLimit : 0;
  }

 private:
  std::map<std::wstring, size_t> seen_;
  std::vector<Reached> order_;
};

}  // namespace sweep
