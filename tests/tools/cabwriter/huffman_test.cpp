/*
 * Checks the Huffman code builder by properties rather than by exact lengths, since ties allow
 * several equally good codes. Each case's frequencies go through BuildCodeLengths, and the
 * resulting lengths through CanonicalCodes, whose output is then compared pair by pair. Two small
 * tests add the ordering by frequency and one worked set of codes.
 */
#include "huffman.h"

#include <gtest/gtest.h>

#include <string>

namespace cab::lzx {
namespace {

struct HuffmanCase {
  std::string description;
  std::vector<uint32_t> freqs;
  int max_length;
};

// Fibonacci frequencies make an unlimited Huffman code as deep as it gets.
std::vector<uint32_t> Fibonacci(int count) {
  // Starts with two entries, so a count below 2 still gives two.
  std::vector<uint32_t> freqs{1, 1};
  while (static_cast<int>(freqs.size()) < count) {
    freqs.push_back(freqs[freqs.size() - 1] + freqs[freqs.size() - 2]);
  }
  return freqs;
}

std::vector<uint32_t> Sparse() {
  std::vector<uint32_t> freqs(656, 0);
  freqs[1] = 1;
  freqs[300] = 2;
  freqs[600] = 1000;
  return freqs;
}

class HuffmanTest : public testing::TestWithParam<HuffmanCase> {};

// The code is complete (Kraft sum exactly 1), within the limit, codes every
// used symbol, and its canonical codes are prefix-free.
TEST_P(HuffmanTest, CompleteLimitedAndPrefixFree) {
  const HuffmanCase& c = GetParam();
  const std::vector<uint8_t> lengths = BuildCodeLengths(c.freqs, c.max_length);
  ASSERT_EQ(lengths.size(), c.freqs.size());
  double kraft = 0;
  for (size_t s = 0; s < lengths.size(); ++s) {
    // Checked one way only: an unused symbol may have a length too. With one used symbol, or none,
    // the sum below reaches 1 only if unused symbols fill the code.
    if (c.freqs[s] != 0) EXPECT_NE(lengths[s], 0) << s;
    EXPECT_LE(lengths[s], c.max_length) << s;
    if (lengths[s] != 0) kraft += 1.0 / (1u << lengths[s]);
  }
  EXPECT_DOUBLE_EQ(kraft, 1.0);
  const std::vector<uint16_t> codes = CanonicalCodes(lengths);
  for (size_t a = 0; a < lengths.size(); ++a) {
    for (size_t b = 0; b < lengths.size(); ++b) {
      if (a == b || lengths[a] == 0 || lengths[b] == 0 || lengths[a] > lengths[b]) continue;
      // Drops the longer code's extra low bits; what remains must differ from the shorter code. At
      // equal lengths nothing is dropped, so this also catches duplicates.
      EXPECT_NE(codes[b] >> (lengths[b] - lengths[a]), codes[a]) << a << " prefixes " << b;
    }
  }
}

// Fibonacci(30) would go 29 levels deep without a limit, well past 16, while Fibonacci(8) needs 7
// and just fits.
INSTANTIATE_TEST_SUITE_P(
    Codes, HuffmanTest,
    testing::ValuesIn(std::vector<HuffmanCase>{
        {"NothingUsed", std::vector<uint32_t>(8, 0), 7},
        {"OneSymbolUsed", {0, 0, 5, 0}, 16},
        {"TwoSymbols", {3, 0, 0, 9}, 16},
        {"Uniform", std::vector<uint32_t>(20, 4), 15},
        {"FibonacciPastTheLimit", Fibonacci(30), 16},
        {"FibonacciAlignedTree", Fibonacci(8), 7},
        {"ManySymbolsFewUsed", Sparse(), 16},
    }),
    [](const auto& info) { return info.param.description; });

TEST(HuffmanLengthsTest, FrequentSymbolsGetShorterCodes) {
  // Merging 1 + 1, then 25, 50 and 100 gives lengths 1, 4, 2, 4, 3.
  const std::vector<uint8_t> lengths = BuildCodeLengths({100, 1, 50, 1, 25}, 16);
  EXPECT_LT(lengths[0], lengths[1]);
  EXPECT_LE(lengths[0], lengths[2]);
  EXPECT_LE(lengths[2], lengths[4]);
}

TEST(CanonicalCodesTest, ShorterFirstThenSymbolOrder) {
  // Symbol 1 has the shortest length and takes 0, symbol 0 follows with 10, then symbols 2 and 3
  // share length 3 in index order.
  EXPECT_EQ(CanonicalCodes({2, 1, 3, 3}), (std::vector<uint16_t>{0b10, 0b0, 0b110, 0b111}));
}

}  // namespace
}  // namespace cab::lzx
