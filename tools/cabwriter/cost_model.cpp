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
  return model;
}

CostModel CostModel::FromCounts(const SymbolCounts& counts, uint32_t num_main) {
  const std::vector<uint32_t> main_freqs(counts.main.begin(), counts.main.begin() + num_main);
  CostModel model;
  model.main = CostsFromLengths(BuildCodeLengths(main_freqs, kMaxCodeLength));
  model.length = CostsFromLengths(BuildCodeLengths(counts.length, kMaxCodeLength));
  return model;
}

}  // namespace cab::lzx
