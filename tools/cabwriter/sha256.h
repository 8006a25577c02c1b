// SHA-256, for the digest tarvel-cab prints of the cabinet it wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cab {

std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t size);

// The digest in lower-case hexadecimal, as sha256sum prints it.
std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace cab
