/*
 * Finds the calls of a failing run that have no counterpart in the clean run, and collects the
 * distinct ones as places to fail next. A recorded call becomes a text key and the key a number;
 * NewCalls then aligns two runs as number sequences after trimming their common ends. The
 * positions it returns index the whole run, not the trimmed range. SecondOrderPlan drops repeats
 * by key, phase and exit code, and keeps first-reached order.
 */
#include "second_order.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace sweep {
namespace {

// Past this many cells the common subsequence is not worth its table; the
// greedy match below is close enough for what is left.
constexpr size_t kTableLimit = 1u << 20;
// How far ahead in the reference the greedy match looks for a call.
constexpr size_t kGreedyWindow = 64;

// A hit moves j past the matched call, so matches stay in order; a miss leaves j in place and
// counts the run's call as new. With reference A B C and run A X C, A sets j to 1, X is new, and C
// is still found at 2.
std::vector<size_t> GreedyNew(const CallIds& reference, size_t ref_begin, size_t ref_end,
                              const CallIds& run, size_t begin, size_t end) {
  std::vector<size_t> fresh;
  size_t j = ref_begin;
  for (size_t i = begin; i < end; ++i) {
    size_t found = j;
    while (found < ref_end && found < j + kGreedyWindow && reference[found] != run[i]) ++found;
    if (found < ref_end && found < j + kGreedyWindow) {
      j = found + 1;
    } else {
      fresh.push_back(i);
    }
  }
  return fresh;
}

}  // namespace

std::wstring KeyOf(const CallRecord& call, const std::wstring& normalized_detail) {
  return test::Widen(call.function) + L"|" + test::Widen(call.variant) + L"|" +
         (call.in_library ? L"L|" : L"|") + normalized_detail;
}

std::wstring CallKey(const Scenario& scenario, const CallRecord& call) {
  return KeyOf(call, scenario.Normalize(call.detail));
}

uint32_t CallId(const std::wstring& key) {
  static std::unordered_map<std::wstring, uint32_t> ids;
  return ids.emplace(key, static_cast<uint32_t>(ids.size())).first->second;
}

CallIds CallIdsOf(const Scenario& scenario, const std::vector<CallRecord>& calls) {
  CallIds ids;
  ids.reserve(calls.size());
  for (const CallRecord& call : calls) ids.push_back(CallId(CallKey(scenario, call)));
  return ids;
}

std::vector<size_t> NewCalls(const CallIds& reference, const CallIds& run, size_t target) {
  size_t begin = target + 1;
  if (begin >= run.size()) return {};
  // What both runs go on with after the failed call, and what they end
  // with, is common.
  size_t ref_begin = std::min(begin, reference.size());
  while (begin < run.size() && ref_begin < reference.size() && run[begin] == reference[ref_begin]) {
    ++begin;
    ++ref_begin;
  }
  size_t ref_end = reference.size();
  size_t run_end = run.size();
  while (ref_end > ref_begin && run_end > begin && reference[ref_end - 1] == run[run_end - 1]) {
    --ref_end;
    --run_end;
  }
  const size_t n = run_end - begin;
  const size_t m = ref_end - ref_begin;
  if (n == 0) return {};
  std::vector<size_t> fresh;
  if (m == 0) {
    for (size_t i = begin; i < run_end; ++i) fresh.push_back(i);
    return fresh;
  }
  // A table within the limit keeps the shorter side at 1023 or less, so a length fits in uint16_t.
  if ((n + 1) * (m + 1) > kTableLimit) {
    return GreedyNew(reference, ref_begin, ref_end, run, begin, run_end);
  }
  // length[i][j]: the longest common subsequence of run[begin + i..] and
  // reference[ref_begin + j..].
  std::vector<uint16_t> length((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint16_t& { return length[i * (m + 1) + j]; };
  // Filled from the ends backwards, since a cell reads its neighbours at i + 1 and j + 1; the
  // extra row and column stay 0.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = run[begin + i] == reference[ref_begin + j]
                     ? static_cast<uint16_t>(at(i + 1, j + 1) + 1)
                     : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  while (i < n) {
    if (j < m && run[begin + i] == reference[ref_begin + j]) {
      ++i;
      ++j;
    } else if (j < m && at(i, j + 1) >= at(i + 1, j)) {
      // Passing over this reference call loses no match. For run X B against reference B C, at(0,
      // 1) is 0 and at(1, 0) is 1, so X is taken as new instead, and B then matches.
      ++j;
    } else {
      fresh.push_back(begin + i);
      ++i;
    }
  }
  return fresh;
}

void SecondOrderPlan::Add(const Reached& reached) {
  const std::wstring place = reached.key + L"|" + test::Widen(PhaseName(reached.call.phase)) +
                             L"|" + std::to_wstring(reached.first_exit_code);
  if (!seen_.emplace(place, order_.size()).second) return;
  order_.push_back(reached);
}

std::vector<Reached> SecondOrderPlan::Chosen() const {
  const size_t count = std::min(order_.size(), kSecondOrderCallLimit);
  return std::vector<Reached>(order_.begin(), order_.begin() + count);
}

}  // namespace sweep
