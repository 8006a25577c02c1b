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

  // A guess for the first parse: literals 8 bits, matches a little more,
  // longer lengths 6 bits.
  static CostModel Initial(uint32_t num_main);
  // Costs from code lengths; symbols without a code get a length a little
  // above what the tree would give a rare symbol.
  static CostModel FromCounts(const SymbolCounts& counts, uint32_t num_main);

  uint32_t Literal(uint8_t byte) const { return main[byte]; }
  uint32_t Match(uint32_t length_value, uint32_t slot) const {
    uint32_t bits = main[MatchSymbol(length_value, slot)] + static_cast<uint32_t>(ExtraBits(slot));
    if (length_value - kMinMatch >= kNumPrimaryLengths) {
      bits += length[length_value - kMinMatch - kNumPrimaryLengths];
    }
    return bits;
  }
};

}  // namespace cab::lzx
