// Where a compressor reads the folder from: its bytes in order, in pieces of
// any size, the total known before the first piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace cab {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` with the next `count` bytes; throws when they cannot be had.
  virtual void Read(uint8_t* out, size_t count) = 0;
};

// A folder already in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const std::vector<uint8_t>& data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  void Read(uint8_t* out, size_t count) override {
    if (count > data_.size() - position_) throw std::out_of_range("read past the folder's end");
    if (count == 0) return;
    std::memcpy(out, data_.data() + position_, count);
    position_ += count;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t position_ = 0;
};

}  // namespace cab
