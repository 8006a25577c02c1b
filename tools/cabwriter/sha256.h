// SHA-256, for the digest tarvel-cab prints of the cabinet it wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cab {

// A digest taken piece by piece: Update with the bytes in order, then
// Finish once.
class Sha256 {
 public:
  Sha256();
  void Update(const uint8_t* data, size_t size);
  std::array<uint8_t, 32> Finish();

 private:
  uint32_t state_[8];
  uint8_t pending_[64];
  size_t pending_size_ = 0;
  uint64_t total_ = 0;
};

// The digest in lower-case hexadecimal, as sha256sum prints it.
std::string HexDigest(const std::array<uint8_t, 32>& digest);
std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace cab
