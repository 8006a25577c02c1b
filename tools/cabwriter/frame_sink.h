// Where a compressor hands the folder's data blocks: each block's compressed
// bytes, in order, as soon as they are final; one block per 32 KiB of the
// folder's data, the last one less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cab {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void Frame(const uint8_t* bytes, size_t size) = 0;
};

// The blocks kept in memory, one after the other.
struct CompressedFrames final : FrameSink {
  std::vector<uint8_t> bytes;
  std::vector<size_t> frame_ends;  // end offset in `bytes` of each frame

  void Frame(const uint8_t* data, size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    frame_ends.push_back(bytes.size());
  }
};

}  // namespace cab
