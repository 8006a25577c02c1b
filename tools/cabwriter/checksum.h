// The data block checksum: 32-bit little-endian words XORed together, a
// short tail taken with its first byte highest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cab {

uint32_t DataChecksum(const uint8_t* data, size_t size, uint32_t seed);

}  // namespace cab
