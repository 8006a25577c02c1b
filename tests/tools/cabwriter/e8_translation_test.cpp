/*
 * Checks the E8 call translation against worked operands and by undoing it on random data. Each
 * table case plants one call in a three-frame buffer, translates it, reads the operand back, then
 * untranslates the same buffer and expects the starting value. The random test compares whole
 * buffers instead, at sizes from a few bytes to several frames.
 */
#include "e8_translation.h"

#include <gtest/gtest.h>

#include <random>

#include "lzx_constants.h"

namespace cab::lzx {
namespace {

// Needs at + 5 <= size, as the opcode and its little-endian operand take five bytes.
std::vector<uint8_t> CallAt(size_t size, size_t at, int32_t operand) {
  std::vector<uint8_t> data(size, 0x90);
  data[at] = kCallOpcode;
  for (int b = 0; b < 4; ++b) data[at + 1 + b] = static_cast<uint8_t>(operand >> (8 * b));
  return data;
}

int32_t OperandAt(const std::vector<uint8_t>& data, size_t at) {
  // The top byte is made unsigned first: as a promoted int, 0x80 or more shifted by 24 would not
  // fit.
  return static_cast<int32_t>(data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16 |
                              static_cast<uint32_t>(data[at + 4]) << 24);
}

struct CallCase {
  const char* description;
  size_t at;
  int32_t relative;
  int32_t stored;
};

class E8TranslationTest : public testing::TestWithParam<CallCase> {};

TEST_P(E8TranslationTest, OperandAsStored) {
  const CallCase& c = GetParam();
  std::vector<uint8_t> data = CallAt(3 * kFrameSize, c.at, c.relative);
  TranslateCalls(data, kTranslationSize);
  EXPECT_EQ(OperandAt(data, c.at), c.stored);
  UntranslateCalls(data, kTranslationSize);
  EXPECT_EQ(OperandAt(data, c.at), c.relative);
}

constexpr int32_t kSize = kTranslationSize;
// At position 100, operands from -100 to size - 1 change: 50 becomes 50 + 100 = 150, while size -
// 100 would reach the size, so the size is subtracted and -100 stored.
INSTANTIATE_TEST_SUITE_P(
    Calls, E8TranslationTest,
    testing::ValuesIn(std::vector<CallCase>{
        {"ForwardBecomesAbsolute", 100, 50, 150},
        {"BackwardToStartBecomesZero", 100, -100, 0},
        {"BeforeTheStartStays", 100, -101, -101},
        {"PastTheSizeWrapsNegative", 100, kSize - 100, -100},
        {"AtTheSizeStays", 100, kSize, kSize},
        {"LastTranslatedByteOfAFrame", kFrameSize - 11, 1, kFrameSize - 10},
        {"TailOfAFrameStays", kFrameSize - 10, 1, 1},
        {"SecondFrameCountsFromTheStart", kFrameSize + 5, 7, kFrameSize + 12},
    }),
    [](const auto& info) { return std::string(info.param.description); });

TEST(E8TranslationRoundTripTest, DenseCallsAndShortLastFrame) {
  std::mt19937 random(7);
  for (size_t size : {size_t{5}, size_t{10}, size_t{11}, size_t{kFrameSize + 17}, size_t{100000}}) {
    std::vector<uint8_t> data(size);
    for (uint8_t& byte : data) {
      byte = (random() % 4 == 0) ? kCallOpcode : static_cast<uint8_t>(random());
    }
    std::vector<uint8_t> copy = data;
    TranslateCalls(copy, kTranslationSize);
    // The shortest buffers may hold no call that gets translated.
    if (size > 100) EXPECT_NE(copy, data) << size;
    UntranslateCalls(copy, kTranslationSize);
    EXPECT_EQ(copy, data) << size;
  }
}

}  // namespace
}  // namespace cab::lzx
