#include "block_writer.h"

#include <gtest/gtest.h>

namespace cab::lzx {
namespace {

struct UncompressedCase {
  const char* description;
  int bits_before;      // bits already in the stream before the block header
  size_t header_bytes;  // stream bytes up to where R0 starts
};

class UncompressedBlockTest : public testing::TestWithParam<UncompressedCase> {};

// After the 27-bit block header the stream pads to a 16-bit boundary with 1
// to 16 bits: a whole zero word when the header ends on the boundary. Then
// R0..R2 little-endian, the bytes, and a pad byte after an odd size.
TEST_P(UncompressedBlockTest, Layout) {
  const UncompressedCase& c = GetParam();
  const std::vector<uint8_t> data{'a', 'b', 'c'};
  FrameOutput out(data.size());
  out.bits().Write(0, c.bits_before);
  RepeatQueue queue;
  queue.r = {0x11223344, 5, 0x01000000};
  WriteUncompressedBlock(data.data(), static_cast<uint32_t>(data.size()), queue, out);

  const std::vector<uint8_t>& bytes = out.bytes();
  ASSERT_EQ(bytes.size(), c.header_bytes + 12 + 3 + 1);
  for (size_t i = (c.bits_before + kBlockTypeBits + kBlockSizeBits + 7) / 8; i < c.header_bytes; ++i) {
    EXPECT_EQ(bytes[i], 0) << "padding byte " << i;
  }
  const std::vector<uint8_t> tail(bytes.begin() + static_cast<long>(c.header_bytes), bytes.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0, 0, 0, 0, 1,
                                        'a', 'b', 'c', 0}));
  EXPECT_EQ(out.frame_ends(), std::vector<size_t>{bytes.size()});
}

INSTANTIATE_TEST_SUITE_P(
    Padding, UncompressedBlockTest,
    testing::ValuesIn(std::vector<UncompressedCase>{
        {"HeaderEndsInsideAWord", 1, 4},       // 28 bits: 4 bits of padding
        {"HeaderEndsOnTheBoundary", 5, 6},     // 32 bits: a whole zero word
    }),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace cab::lzx
