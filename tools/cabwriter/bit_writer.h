// The LZX bitstream: bits fill 16-bit words from the most significant end,
// and each word is stored little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cab::lzx {

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

  // Appends the low `count` bits of `value` (count <= 32).
  void Write(uint32_t value, int count) {
    if (count == 0) return;
    buffer_ = (buffer_ << count) | (value & ((uint64_t{1} << count) - 1));
    pending_ += count;
    while (pending_ >= 16) {
      pending_ -= 16;
      const uint32_t word = static_cast<uint32_t>(buffer_ >> pending_) & 0xFFFF;
      out_.push_back(static_cast<uint8_t>(word));
      out_.push_back(static_cast<uint8_t>(word >> 8));
    }
    buffer_ &= (uint64_t{1} << pending_) - 1;
  }

  // Bits written since the last full 16-bit word.
  int PendingBits() const { return pending_; }

  // Pads with zero bits to the next 16-bit boundary (nothing when there).
  void AlignTo16() {
    if (pending_ != 0) Write(0, 16 - pending_);
  }

  // Raw bytes, allowed only on a 16-bit boundary.
  void WriteBytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }

  size_t ByteCount() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
  uint64_t buffer_ = 0;
  int pending_ = 0;
};

}  // namespace cab::lzx
