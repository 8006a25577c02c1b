// The compressed stream as it is cut into frames: after each 32 KiB of
// uncompressed data (and after the last, shorter frame) the bitstream is
// padded to a 16-bit boundary and the frame's compressed bytes end there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bit_writer.h"
#include "frame_sink.h"
#include "lzx_constants.h"

namespace cab::lzx {

class FrameOutput {
 public:
  explicit FrameOutput(uint64_t total_size) : bits_(bytes_), total_(total_size) {}

  BitWriter& bits() { return bits_; }
  uint64_t position() const { return position_; }

  // Uncompressed bytes up to the end of the current frame.
  uint32_t RoomInFrame() const {
    const uint64_t frame_end = (position_ / kFrameSize + 1) * kFrameSize;
    return static_cast<uint32_t>(std::min(frame_end, total_) - position_);
  }

  // Records that `size` more uncompressed bytes are coded; never past the
  // end of the current frame.
  void Advance(uint32_t size) {
    position_ += size;
    if (position_ % kFrameSize == 0 || position_ == total_) {
      bits_.AlignTo16();
      frame_ends_.push_back(bytes_.size());
    }
  }

  // Appends a byte after the frame that just ended (the pad byte of an
  // odd-sized uncompressed block that ends the stream).
  void AppendToLastFrame(uint8_t byte) {
    bytes_.push_back(byte);
    frame_ends_.back() = bytes_.size();
  }

  // Hands the frames that have ended to `sink` and forgets their bytes.
  // Between blocks only: the pad byte of an uncompressed block that ends the
  // stream joins its frame after the frame has ended.
  void Flush(FrameSink& sink) {
    size_t begin = 0;
    for (size_t end : frame_ends_) {
      sink.Frame(bytes_.data() + begin, end - begin);
      begin = end;
    }
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(begin));
    frame_ends_.clear();
  }

  // The bytes since the last Flush.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // The end offset in bytes() of each frame's compressed data since then.
  const std::vector<size_t>& frame_ends() const { return frame_ends_; }

 private:
  std::vector<uint8_t> bytes_;
  BitWriter bits_;
  uint64_t total_;
  uint64_t position_ = 0;
  std::vector<size_t> frame_ends_;
};

}  // namespace cab::lzx
