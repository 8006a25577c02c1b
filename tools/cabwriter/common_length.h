// How many bytes two positions of the data have in common, compared eight at
// a time: the inner loop of match finding and of repeat-offset matches.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace cab::lzx {

static_assert(std::endian::native == std::endian::little, "the word compare reads little-endian");

inline uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t start, uint32_t limit) {
  uint32_t length = start;
  while (length + sizeof(uint64_t) <= limit) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + length, sizeof x);
    std::memcpy(&y, b + length, sizeof y);
    if (x != y) {
      // Little-endian: the lowest differing bit is in the first differing byte.
      return length + static_cast<uint32_t>(__builtin_ctzll(x ^ y)) / 8;
    }
    length += sizeof(uint64_t);
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

}  // namespace cab::lzx
