// What each symbol is expected to cost, in bits: first a fixed guess, then
// the code lengths of the previous parse's trees.
#pragma once

#include <cstdint>
#include <vector>

#include "lzx_constants.h"
#include "lzx_items.h"

namespace cab::lzx {

struct CostModel {
  std::vector<uint32_t> main;
  std::vector<uint32_t> length;
  // The low three footer bits of a far distance: sent as they are in a
  // verbatim block, through the aligned tree in an aligned block.
  std::vector<uint32_t> aligned;
  // Per slot and length: what Match() returns.
  std::vector<uint32_t> match;

  static constexpr uint32_t kNumMatchLengths = kMaxMatch - kMinMatch + 1;

  // A guess for the first parse: literals 8 bits, matches a little more,
  // longer lengths 6 bits.
  static CostModel Initial(uint32_t num_main);
  // Costs from code lengths; symbols without a code get a length a little
  // above what the tree would give a rare symbol.
  static CostModel FromCounts(const SymbolCounts& counts, uint32_t num_main);

 private:
  void FillMatchTable();

 public:

  uint32_t Literal(uint8_t byte) const { return main[byte]; }
  // A match's symbols and its footer bits above the aligned ones (from a
  // table: the parser asks for every length of every match).
  uint32_t Match(uint32_t length_value, uint32_t slot) const {
    return match[slot * kNumMatchLengths + length_value - kMinMatch];
  }
  // The aligned bits of a match with formatted offset `formatted` in `slot`.
  uint32_t Aligned(uint32_t formatted, uint32_t slot) const {
    if (ExtraBits(slot) < kAlignedOffsetBits) return 0;
    return aligned[formatted & ((1u << kAlignedOffsetBits) - 1)];
  }
};

}  // namespace cab::lzx
