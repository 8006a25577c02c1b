// What the parser chooses and the block writer sends: literals and matches,
// with the decoder's queue of the three most recent match distances.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "lzx_constants.h"
#include "position_slots.h"

namespace cab::lzx {

// A literal has length 0 and the byte in `value`; a match has its length and
// its formatted offset (0..2 for R0..R2, else distance + 2).
struct Item {
  uint32_t length;
  uint32_t value;
};

struct RepeatQueue {
  std::array<uint32_t, kNumRepeatOffsets> r{1, 1, 1};

  // The queue after a match with formatted offset `formatted`, as the
  // decoder keeps it: a repeated offset swaps to the front, a new distance
  // pushes the others back.
  void Apply(uint32_t formatted) {
    if (formatted == 0) return;
    if (formatted < kNumRepeatOffsets) {
      std::swap(r[0], r[formatted]);
      return;
    }
    r[2] = r[1];
    r[1] = r[0];
    r[0] = formatted - kOffsetAdjust;
  }
  bool operator==(const RepeatQueue&) const = default;
};

inline uint32_t ItemSize(const Item& item) { return item.length == 0 ? 1 : item.length; }

// The main-tree symbol of a match.
inline uint32_t MatchSymbol(uint32_t length, uint32_t slot) {
  const uint32_t header = std::min<uint32_t>(length - kMinMatch, kNumPrimaryLengths);
  return kNumChars + (slot << kLengthHeaderBits) + header;
}

// Symbol counts of a run of items, with the footer bits that verbatim and
// aligned blocks would send.
struct SymbolCounts {
  std::vector<uint32_t> main = std::vector<uint32_t>(kMaxMainSymbols, 0);
  std::vector<uint32_t> length = std::vector<uint32_t>(kNumSecondaryLengths, 0);
  std::vector<uint32_t> aligned = std::vector<uint32_t>(kAlignedTreeSize, 0);
  uint64_t verbatim_footer_bits = 0;
  uint64_t aligned_footer_bits = 0;  // not counting the aligned-tree codes

  void Add(const Item& item) {
    if (item.length == 0) {
      ++main[item.value];
      return;
    }
    const uint32_t slot = PositionSlot(item.value);
    ++main[MatchSymbol(item.length, slot)];
    if (item.length - kMinMatch >= kNumPrimaryLengths) {
      ++length[item.length - kMinMatch - kNumPrimaryLengths];
    }
    const int extra = ExtraBits(slot);
    verbatim_footer_bits += static_cast<uint32_t>(extra);
    if (extra >= kAlignedOffsetBits) {
      aligned_footer_bits += static_cast<uint32_t>(extra - kAlignedOffsetBits);
      ++aligned[(item.value - PositionBase(slot)) & ((1u << kAlignedOffsetBits) - 1)];
    } else {
      aligned_footer_bits += static_cast<uint32_t>(extra);
    }
  }

  void Add(const SymbolCounts& other) {
    for (size_t i = 0; i < main.size(); ++i) main[i] += other.main[i];
    for (size_t i = 0; i < length.size(); ++i) length[i] += other.length[i];
    for (size_t i = 0; i < aligned.size(); ++i) aligned[i] += other.aligned[i];
    verbatim_footer_bits += other.verbatim_footer_bits;
    aligned_footer_bits += other.aligned_footer_bits;
  }

  // The counts of items [first, first + count).
  static SymbolCounts Of(const Item* first, size_t count) {
    SymbolCounts counts;
    for (size_t i = 0; i < count; ++i) counts.Add(first[i]);
    return counts;
  }
};

}  // namespace cab::lzx
