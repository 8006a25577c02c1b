// Where the cabinet's bytes go: appended in order, and a field written
// before the data patched once the data is out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cab {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const uint8_t* data, size_t size) = 0;
  // Overwrites bytes already written at `offset`.
  virtual void Patch(uint64_t offset, const uint8_t* data, size_t size) = 0;
};

// A cabinet made in memory.
class MemorySink final : public ByteSink {
 public:
  void Write(const uint8_t* data, size_t size) override {
    bytes_.insert(bytes_.end(), data, data + size);
  }
  void Patch(uint64_t offset, const uint8_t* data, size_t size) override {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      throw std::out_of_range("patch past the bytes written");
    }
    std::memcpy(bytes_.data() + offset, data, size);
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace cab
