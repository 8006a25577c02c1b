// Position slots: how a formatted offset splits into a slot, which the main
// tree codes, and footer bits sent as they are (or, in aligned blocks, with
// their low three bits through the aligned tree).
#pragma once

#include <cstdint>

namespace cab::lzx {

// Slots below 4 carry no footer; slots 4..35 carry slot/2 - 1 bits; slots
// from 36 on carry 17 bits each.
constexpr int ExtraBits(uint32_t slot) {
  if (slot < 4) return 0;
  if (slot < 36) return static_cast<int>(slot / 2 - 1);
  return 17;
}

// The first formatted offset of a slot.
constexpr uint32_t PositionBase(uint32_t slot) {
  uint32_t base = 0;
  for (uint32_t s = 0; s < slot; ++s) base += uint32_t{1} << ExtraBits(s);
  return base;
}

// The slot of formatted offset `formatted` (0..2 are the repeated offsets).
inline uint32_t PositionSlot(uint32_t formatted) {
  constexpr uint32_t kFirstWideSlot = 36;
  constexpr uint32_t kFirstWideBase = PositionBase(kFirstWideSlot);
  if (formatted < 4) return formatted;
  if (formatted >= kFirstWideBase) {
    return kFirstWideSlot + ((formatted - kFirstWideBase) >> 17);
  }
  const uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(formatted));
  return 2 * top + ((formatted >> (top - 1)) & 1);
}

}  // namespace cab::lzx
