// Length-limited Huffman codes in the canonical form LZX decoders rebuild
// from code lengths alone.
#pragma once

#include <cstdint>
#include <vector>

namespace cab::lzx {

// Code lengths for `freqs`, none longer than `max_length`. Every symbol with
// a nonzero frequency gets a code. The code is always complete: when fewer
// than two symbols occur, symbols are added so that two codes of length 1
// exist, since decoders reject a code with a single one-bit entry.
std::vector<uint8_t> BuildCodeLengths(const std::vector<uint32_t>& freqs, int max_length);

// The canonical codes for `lengths`: shorter codes first, and among codes of
// one length, in symbol order.
std::vector<uint16_t> CanonicalCodes(const std::vector<uint8_t>& lengths);

}  // namespace cab::lzx
