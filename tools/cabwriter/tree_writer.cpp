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
                     uint32_t first, uint32_t last) {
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
  std::vector<uint32_t> freqs(kPretreeSize, 0);
  for (const Step& step : steps_) {
    ++freqs[step.symbol];
    if (step.changed_symbol != kNoSymbol) ++freqs[step.changed_symbol];
  }
  pretree_lengths_ = BuildCodeLengths(freqs, kMaxPretreeCodeLength);
  pretree_codes_ = CanonicalCodes(pretree_lengths_);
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
