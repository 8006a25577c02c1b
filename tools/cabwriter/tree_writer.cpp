#include "tree_writer.h"

#include <algorithm>

#include "huffman.h"
#include "lzx_constants.h"

namespace cab::lzx {
namespace {

constexpr uint8_t kNoSymbol = 0xFF;

uint8_t ChangeSymbol(uint8_t previous, uint8_t length) {
  return static_cast<uint8_t>((previous + kLengthModulus - length) % kLengthModulus);
}

}  // namespace

TreeDelta::TreeDelta(const std::vector<uint8_t>& previous, const std::vector<uint8_t>& lengths,
                     uint32_t first, uint32_t last, bool cheapest) {
  constexpr uint32_t kZeroRunLongMax = kZeroRunLongMin + (1u << kZeroRunLongBits) - 1;
  constexpr uint32_t kSameRunMax = kSameRunMin + (1u << kSameRunBits) - 1;
  uint32_t i = first;
  while (i < last) {
    uint32_t run = 1;
    while (i + run < last && lengths[i + run] == lengths[i]) ++run;
    if (lengths[i] == 0 && run >= static_cast<uint32_t>(kZeroRunShortMin)) {
      // Long zero runs first, leaving a remainder that a short run can take.
      while (run >= static_cast<uint32_t>(kZeroRunLongMin)) {
        uint32_t take = std::min(run, kZeroRunLongMax);
        const uint32_t rest = run - take;
        if (rest != 0 && rest < static_cast<uint32_t>(kZeroRunShortMin)) {
          const uint32_t shortfall = kZeroRunShortMin - rest;
          if (take - shortfall >= static_cast<uint32_t>(kZeroRunLongMin)) take -= shortfall;
        }
        steps_.push_back({kZeroRunLong, kZeroRunLongBits, take - kZeroRunLongMin, kNoSymbol});
        i += take;
        run -= take;
      }
      if (run >= static_cast<uint32_t>(kZeroRunShortMin)) {
        steps_.push_back({kZeroRunShort, kZeroRunShortBits, run - kZeroRunShortMin, kNoSymbol});
        i += run;
        run = 0;
      }
      for (; run > 0; --run, ++i) {
        steps_.push_back({ChangeSymbol(previous[i], 0), 0, 0, kNoSymbol});
      }
      continue;
    }
    // A same-length run changes every length of the run by one symbol.
    // Decoders are known to apply it against the previous length of the
    // run's first entry; it is used only where the previous lengths agree
    // too, so a decoder that takes each entry's own previous length reads
    // the same tree.
    uint32_t same = 1;
    while (same < run && previous[i + same] == previous[i]) ++same;
    if (lengths[i] != 0 && same >= static_cast<uint32_t>(kSameRunMin)) {
      const uint32_t take = std::min(same, kSameRunMax);
      steps_.push_back({kSameRun, kSameRunBits, take - kSameRunMin,
                        ChangeSymbol(previous[i], lengths[i])});
      i += take;
      continue;
    }
    steps_.push_back({ChangeSymbol(previous[i], lengths[i]), 0, 0, kNoSymbol});
    ++i;
  }
  BuildPretree();
  // The runs above are chosen without knowing what each pretree symbol will
  // cost; with the pretree they make, the cheapest choice of steps is
  // searched, which gives a pretree of its own. The cheaper result is kept.
  for (int round = 0; cheapest && round < kRefineRounds; ++round) {
    TreeDelta refined = *this;
    refined.steps_ = CheapestSteps(previous, lengths, first, last, pretree_lengths_);
    refined.BuildPretree();
    if (refined.CostBits() >= CostBits()) break;
    *this = std::move(refined);
  }
}

void TreeDelta::BuildPretree() {
  std::vector<uint32_t> freqs(kPretreeSize, 0);
  for (const Step& step : steps_) {
    ++freqs[step.symbol];
    if (step.changed_symbol != kNoSymbol) ++freqs[step.changed_symbol];
  }
  pretree_lengths_ = BuildCodeLengths(freqs, kMaxPretreeCodeLength);
  pretree_codes_ = CanonicalCodes(pretree_lengths_);
}

std::vector<TreeDelta::Step> TreeDelta::CheapestSteps(const std::vector<uint8_t>& previous,
                                                      const std::vector<uint8_t>& lengths,
                                                      uint32_t first, uint32_t last,
                                                      const std::vector<uint8_t>& pretree) {
  constexpr uint32_t kZeroRunShortMax = kZeroRunShortMin + (1u << kZeroRunShortBits) - 1;
  constexpr uint32_t kZeroRunLongMax = kZeroRunLongMin + (1u << kZeroRunLongBits) - 1;
  constexpr uint32_t kSameRunMax = kSameRunMin + (1u << kSameRunBits) - 1;
  // A symbol the pretree does not code would need a code of its own.
  auto bits = [&](uint8_t symbol) -> uint64_t {
    return pretree[symbol] != 0 ? pretree[symbol] : kMaxPretreeCodeLength + 1;
  };
  const uint32_t count = last - first;
  // Per position: zeros from here, and entries from here whose length and
  // previous length both equal this one's.
  std::vector<uint32_t> zeros(size_t{count} + 1, 0);
  std::vector<uint32_t> same(size_t{count} + 1, 0);
  for (uint32_t k = count; k-- > 0;) {
    const uint32_t i = first + k;
    zeros[k] = lengths[i] == 0 ? zeros[k + 1] + 1 : 0;
    same[k] = k + 1 < count && lengths[i + 1] == lengths[i] && previous[i + 1] == previous[i]
                  ? same[k + 1] + 1
                  : 1;
  }
  // Cheapest cost of the entries from k on, and the step that starts it.
  std::vector<uint64_t> cost(size_t{count} + 1, 0);
  std::vector<Step> choice(count);
  std::vector<uint32_t> advance(count, 1);
  for (uint32_t k = count; k-- > 0;) {
    const uint32_t i = first + k;
    const uint8_t change = ChangeSymbol(previous[i], lengths[i]);
    cost[k] = bits(change) + cost[k + 1];
    choice[k] = {change, 0, 0, kNoSymbol};
    auto consider = [&](uint32_t run, uint64_t step_bits, Step step) {
      if (step_bits + cost[k + run] < cost[k]) {
        cost[k] = step_bits + cost[k + run];
        choice[k] = step;
        advance[k] = run;
      }
    };
    for (uint32_t run = kZeroRunShortMin; run <= std::min(zeros[k], kZeroRunShortMax); ++run) {
      consider(run, bits(kZeroRunShort) + kZeroRunShortBits,
               {kZeroRunShort, kZeroRunShortBits, run - kZeroRunShortMin, kNoSymbol});
    }
    for (uint32_t run = kZeroRunLongMin; run <= std::min(zeros[k], kZeroRunLongMax); ++run) {
      consider(run, bits(kZeroRunLong) + kZeroRunLongBits,
               {kZeroRunLong, kZeroRunLongBits, run - kZeroRunLongMin, kNoSymbol});
    }
    if (lengths[i] != 0) {
      for (uint32_t run = kSameRunMin; run <= std::min(same[k], kSameRunMax); ++run) {
        consider(run, bits(kSameRun) + kSameRunBits + bits(change),
                 {kSameRun, kSameRunBits, run - kSameRunMin, change});
      }
    }
  }
  std::vector<Step> steps;
  for (uint32_t k = 0; k < count; k += advance[k]) steps.push_back(choice[k]);
  return steps;
}

uint64_t TreeDelta::CostBits() const {
  uint64_t bits = uint64_t{kPretreeSize} * kPretreeLengthBits;
  for (const Step& step : steps_) {
    bits += pretree_lengths_[step.symbol] + step.extra_bits;
    if (step.changed_symbol != kNoSymbol) bits += pretree_lengths_[step.changed_symbol];
  }
  return bits;
}

void TreeDelta::Write(BitWriter& out) const {
  for (uint8_t length : pretree_lengths_) out.Write(length, kPretreeLengthBits);
  for (const Step& step : steps_) {
    out.Write(pretree_codes_[step.symbol], pretree_lengths_[step.symbol]);
    out.Write(step.extra, step.extra_bits);
    if (step.changed_symbol != kNoSymbol) {
      out.Write(pretree_codes_[step.changed_symbol], pretree_lengths_[step.changed_symbol]);
    }
  }
}

}  // namespace cab::lzx
