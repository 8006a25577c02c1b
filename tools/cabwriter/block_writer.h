// LZX blocks: the verbatim and aligned-offset blocks with their trees, and
// the uncompressed block; what each costs, and writing it.
#pragma once

#include <cstdint>
#include <vector>

#include "frame_output.h"
#include "lzx_constants.h"
#include "lzx_items.h"

namespace cab::lzx {

// The main and length trees of the last compressed block; the next block's
// trees are sent as changes against them (all zero before the first).
struct TreeHistory {
  explicit TreeHistory(uint32_t num_main)
      : main(num_main, 0), length(kNumSecondaryLengths, 0) {}
  std::vector<uint8_t> main;
  std::vector<uint8_t> length;
};

struct CompressedBlockPlan {
  BlockType type;
  std::vector<uint8_t> main;
  std::vector<uint8_t> length;
  std::vector<uint8_t> aligned;
  uint64_t cost_bits;  // header and data
};

// The cheaper of a verbatim and an aligned-offset block for these counts.
CompressedBlockPlan PlanCompressedBlock(const SymbolCounts& counts, const TreeHistory& history);

// Bits an uncompressed block of `size` bytes takes at most.
uint64_t UncompressedBlockCostBits(uint32_t size);

void WriteCompressedBlock(const CompressedBlockPlan& plan, const Item* items, size_t count,
                          uint32_t block_size, TreeHistory& history, FrameOutput& out);

// `data` is the block's bytes; `queue` the repeated offsets the following
// blocks expect, stored in the block header.
void WriteUncompressedBlock(const uint8_t* data, uint32_t size, const RepeatQueue& queue,
                            FrameOutput& out);

}  // namespace cab::lzx
