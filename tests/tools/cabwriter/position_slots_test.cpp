#include "position_slots.h"

#include <gtest/gtest.h>

#include "lzx_constants.h"

namespace cab::lzx {
namespace {

// Every formatted offset lies in its slot's range, and the largest distance
// of each window needs exactly the window's number of slots.
TEST(PositionSlotsTest, SlotRangesCoverEveryOffsetOnce) {
  for (uint32_t formatted = 0; formatted < (1u << kMaxWindowBits); ++formatted) {
    const uint32_t slot = PositionSlot(formatted);
    ASSERT_GE(formatted, PositionBase(slot)) << formatted;
    ASSERT_LT(formatted, PositionBase(slot) + (1u << ExtraBits(slot))) << formatted;
  }
  for (int bits = kMinWindowBits; bits <= kMaxWindowBits; ++bits) {
    const uint32_t largest = MaxMatchDistance(bits) + kOffsetAdjust;
    EXPECT_EQ(PositionSlot(largest) + 1, NumPositionSlots(bits)) << bits;
    EXPECT_EQ(PositionBase(NumPositionSlots(bits) - 1) +
                  (1u << ExtraBits(NumPositionSlots(bits) - 1)),
              1u << bits)
        << bits;
  }
}

TEST(PositionSlotsTest, KnownBases) {
  EXPECT_EQ(PositionBase(4), 4u);
  EXPECT_EQ(PositionBase(36), 262144u);
  EXPECT_EQ(PositionBase(49), 1966080u);
  EXPECT_EQ(ExtraBits(35), 16);
  EXPECT_EQ(ExtraBits(36), 17);
}

}  // namespace
}  // namespace cab::lzx
