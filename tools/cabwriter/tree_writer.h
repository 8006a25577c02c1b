// Sends a tree's code lengths as the format does: as changes against the
// lengths of the previous block's tree, coded through a pretree of 20
// symbols whose own lengths go first, four bits each.
#pragma once

#include <cstdint>
#include <vector>

#include "bit_writer.h"

namespace cab::lzx {

class TreeDelta {
 public:
  // The pretree symbols that turn previous[first..last) into lengths[first..last).
  // With `cheapest`, the steps are searched again under the pretree the
  // first choice makes: a few bits less, at a cost that suits the trees
  // written but not the many only priced while blocks are chosen.
  TreeDelta(const std::vector<uint8_t>& previous, const std::vector<uint8_t>& lengths,
            uint32_t first, uint32_t last, bool cheapest = false);

  // Bits this part of the header takes (pretree lengths included).
  uint64_t CostBits() const;
  void Write(BitWriter& out) const;

 private:
  struct Step {
    uint8_t symbol;
    uint8_t extra_bits;
    uint32_t extra;
    uint8_t changed_symbol;  // for a run of one changed length: its change
  };
  static constexpr int kRefineRounds = 2;

  void BuildPretree();
  // The steps of least cost under the pretree lengths `pretree`.
  static std::vector<Step> CheapestSteps(const std::vector<uint8_t>& previous,
                                         const std::vector<uint8_t>& lengths, uint32_t first,
                                         uint32_t last, const std::vector<uint8_t>& pretree);

  std::vector<Step> steps_;
  std::vector<uint8_t> pretree_lengths_;
  std::vector<uint16_t> pretree_codes_;
};

}  // namespace cab::lzx
