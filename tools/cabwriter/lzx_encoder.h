// LZX compression of a whole cabinet folder: the stream header, then blocks
// chosen by cost, cut into 32 KiB frames, one per cabinet data block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cab::lzx {

struct EncoderSettings {
  int window_bits = 18;
  // Passes of the parser over each stretch: the first under the previous
  // stretch's costs, each further one under the costs of the one before.
  int passes = 2;
  uint32_t nice_length = 64;
  uint32_t max_depth = 32;
  // Whether to apply the x86 call translation (default: when the data
  // begins with an x86 program).
  enum class Translation { kAuto, kOn, kOff } translation = Translation::kAuto;
};

struct CompressedFrames {
  std::vector<uint8_t> bytes;
  std::vector<size_t> frame_ends;  // end offset in `bytes` of each frame
};

// `data` is the folder's uncompressed bytes, all files in order.
CompressedFrames Compress(std::vector<uint8_t> data, const EncoderSettings& settings);

}  // namespace cab::lzx
