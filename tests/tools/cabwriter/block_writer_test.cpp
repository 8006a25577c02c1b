#include "block_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cabinet_format.h"
#include "cabinet_writer.h"
#include "mspack_decoder.h"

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

// Literals of 20 kinds with Fibonacci counts (1, 1, 2, 3, 5, ...): an
// unlimited Huffman code for them is 19 deep, so the planner must hold the
// main tree to the format's 16 bits, and the block must still decode.
TEST(SkewedBlockTest, CodesStayWithinSixteenBitsAndDecode) {
  constexpr int kKinds = 20;
  std::vector<uint8_t> data;
  uint32_t previous = 0, count = 1;
  for (int kind = 0; kind < kKinds; ++kind) {
    data.insert(data.end(), count, static_cast<uint8_t>('A' + kind));
    const uint32_t next = previous + count;
    previous = count;
    count = next;
  }
  ASSERT_LE(data.size(), kFrameSize) << "one frame, one block";
  std::shuffle(data.begin(), data.end(), std::mt19937(17));
  std::vector<Item> items;
  for (uint8_t byte : data) items.push_back({0, byte});

  constexpr int kWindowBits = 15;
  constexpr int kFormatsLongestCode = 16;  // written out: not the writer's constant
  TreeHistory history(NumMainSymbols(kWindowBits));
  const CompressedBlockPlan plan =
      PlanCompressedBlock(SymbolCounts::Of(items.data(), items.size()), history);
  for (size_t symbol = 0; symbol < plan.main.size(); ++symbol) {
    EXPECT_LE(plan.main[symbol], kFormatsLongestCode) << "main symbol " << symbol;
  }
  for (size_t symbol = 0; symbol < plan.length.size(); ++symbol) {
    EXPECT_LE(plan.length[symbol], kFormatsLongestCode) << "length symbol " << symbol;
  }
  EXPECT_EQ(*std::max_element(plan.main.begin(), plan.main.end()), kFormatsLongestCode)
      << "the limit is reached, so it is what shapes the code";

  FrameOutput out(data.size());
  out.bits().Write(0, 1);  // stream header: no call translation
  WriteCompressedBlock(plan, items.data(), items.size(), static_cast<uint32_t>(data.size()),
                       history, out);
  CompressedFrames frames;
  frames.bytes = out.bytes();
  frames.frame_ends = out.frame_ends();
  const uint16_t compression =
      static_cast<uint16_t>(kCompressLzx | kWindowBits << kCompressionWindowShift);
  const std::vector<uint8_t> cabinet = BuildCabinet(
      {{"skewed.bin", static_cast<uint32_t>(data.size()), 0x21, 0}}, compression, frames,
      data.size());
  std::string error;
  const std::vector<test::DecodedFile> decoded = test::DecodeWithMspack(cabinet, error);
  ASSERT_EQ(decoded.size(), 1u) << "libmspack: " << error;
  EXPECT_TRUE(decoded[0].data == data);
}

}  // namespace
}  // namespace cab::lzx
