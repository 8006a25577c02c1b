#include "bit_writer.h"

#include <gtest/gtest.h>

namespace cab::lzx {
namespace {

// Bits fill each 16-bit word from its top; words are stored low byte first.
TEST(BitWriterTest, FillsWordsFromTheTopAndStoresThemLittleEndian) {
  std::vector<uint8_t> out;
  BitWriter bits(out);
  bits.Write(0b101, 3);
  bits.Write(0x1FFFF, 17);  // crosses a word boundary
  bits.Write(0, 12);
  // 101 1111111111111 | 1111 000000000000
  EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0xBF, 0x00, 0xF0}));
}

TEST(BitWriterTest, AlignmentPadsOnlyAPartialWord) {
  std::vector<uint8_t> out;
  BitWriter bits(out);
  bits.AlignTo16();
  EXPECT_TRUE(out.empty());
  bits.Write(1, 1);
  bits.AlignTo16();
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0x80}));
  EXPECT_EQ(bits.PendingBits(), 0);
}

}  // namespace
}  // namespace cab::lzx
