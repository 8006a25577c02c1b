/*
 * Prices LZX symbols in bits, either from fixed first guesses or from the code lengths that
 * counted symbols would get. Both ways set the per-symbol costs first and call FillMatchTable()
 * last, because it sums them into one table by offset slot and match length.
 */
#include "cost_model.h"

#include "huffman.h"

namespace cab::lzx {
namespace {

constexpr uint32_t kInitialLiteralBits = 8;
constexpr uint32_t kInitialNearMatchBits = 9;
constexpr uint32_t kInitialFarMatchBits = 11;
constexpr uint32_t kInitialFarSlot = 16;
constexpr uint32_t kInitialLengthBits = 6;
// Cost of a symbol the last trees did not code: it may be needed now.
constexpr uint32_t kUnusedSymbolBits = 13;

std::vector<uint32_t> CostsFromLengths(const std::vector<uint8_t>& lengths) {
  std::vector<uint32_t> costs(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    // Length 0 means the symbol has no code; copied as a cost, it would look free.
    costs[i] = lengths[i] != 0 ? lengths[i] : kUnusedSymbolBits;
  }
  return costs;
}

}  // namespace

CostModel CostModel::Initial(uint32_t num_main) {
  CostModel model;
  model.main.assign(num_main, kInitialLiteralBits);
  for (uint32_t symbol = kNumChars; symbol < num_main; ++symbol) {
    const uint32_t slot = (symbol - kNumChars) >> kLengthHeaderBits;
    model.main[symbol] = slot < kInitialFarSlot ? kInitialNearMatchBits : kInitialFarMatchBits;
  }
  model.length.assign(kNumSecondaryLengths, kInitialLengthBits);
  model.aligned.assign(kAlignedTreeSize, kAlignedOffsetBits);
  model.FillMatchTable();
  return model;
}

CostModel CostModel::FromCounts(const SymbolCounts& counts, uint32_t num_main) {
  // counts.main must hold at least num_main entries; those beyond are left out.
  const std::vector<uint32_t> main_freqs(counts.main.begin(), counts.main.begin() + num_main);
  CostModel model;
  model.main = CostsFromLengths(BuildCodeLengths(main_freqs, kMaxCodeLength));
  model.length = CostsFromLengths(BuildCodeLengths(counts.length, kMaxCodeLength));
  // The aligned tree's lengths when an aligned block would have been the
  // cheaper, else the plain three bits.
  model.aligned.assign(kAlignedTreeSize, kAlignedOffsetBits);
  const std::vector<uint8_t> aligned = BuildCodeLengths(counts.aligned, kMaxAlignedCodeLength);
  // Starts at the price of sending the aligned tree itself, so a few matches with small savings do
  // not favour it.
  uint64_t coded = uint64_t{kAlignedTreeSize} * kAlignedLengthBits;
  uint64_t plain = 0;
  for (int symbol = 0; symbol < kAlignedTreeSize; ++symbol) {
    coded += uint64_t{counts.aligned[symbol]} * aligned[symbol];
    plain += uint64_t{counts.aligned[symbol]} * kAlignedOffsetBits;
  }
  if (coded < plain) {
    for (int symbol = 0; symbol < kAlignedTreeSize; ++symbol) {
      // A symbol without a code gets the longest length, not a cost of zero.
      model.aligned[symbol] = aligned[symbol] != 0 ? aligned[symbol] : kMaxAlignedCodeLength;
    }
  }
  model.FillMatchTable();
  return model;
}

void CostModel::FillMatchTable() {
  const uint32_t num_slots = static_cast<uint32_t>(main.size() - kNumChars) >> kLengthHeaderBits;
  match.resize(size_t{num_slots} * kNumMatchLengths);
  for (uint32_t slot = 0; slot < num_slots; ++slot) {
    const int extra = ExtraBits(slot);
    // Where a slot has enough extra bits, the low three are left out of the table, as the aligned
    // costs cover them: 5 extra bits count as 2 here, while 2 stay 2.
    const uint32_t footer =
        static_cast<uint32_t>(extra >= kAlignedOffsetBits ? extra - kAlignedOffsetBits : extra);
    uint32_t* row = &match[size_t{slot} * kNumMatchLengths];
    for (uint32_t length_value = kMinMatch; length_value <= kMaxMatch; ++length_value) {
      uint32_t bits = main[MatchSymbol(length_value, slot)] + footer;
      // Shorter matches are told by the main symbol alone; from here on a length-tree symbol is
      // added.
      if (length_value - kMinMatch >= kNumPrimaryLengths) {
        bits += length[length_value - kMinMatch - kNumPrimaryLengths];
      }
      row[length_value - kMinMatch] = bits;
    }
  }
}

}  // namespace cab::lzx
