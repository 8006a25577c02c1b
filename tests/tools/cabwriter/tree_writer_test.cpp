/*
 * Round-trips code length changes through a bitstream. Each row gives a previous and a new set of
 * lengths; TreeDelta writes the difference through a BitWriter, and LengthReader, an independent
 * decoder, applies it to a copy of the previous lengths. The stream is decoded once for each
 * SameRun reading, and both must give the new lengths and use up exactly the bits written.
 */
#include "tree_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "lzx_constants.h"

namespace cab::lzx {
namespace {

// How a decoder applies a same-length run (symbol 19): libmspack changes
// every entry by the change of the run's first previous length; a decoder
// could as well change each entry against its own previous length.
enum class SameRun { kFirstPrevious, kOwnPrevious };

// Reads the bitstream back the way an LZX decoder reads a tree's lengths.
class LengthReader {
 public:
  LengthReader(const std::vector<uint8_t>& bytes, SameRun same_run)
      : bytes_(bytes), same_run_(same_run) {}

  // Takes bits from 16-bit little-endian words, highest bit first: bytes 34 12 form 0x1234, so the
  // first four bits give 1. Reading past the end throws from at().
  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++bit_) {
      const size_t word = bit_ / 16;
      const uint32_t w = bytes_.at(2 * word) | bytes_.at(2 * word + 1) << 8;
      value = (value << 1) | ((w >> (15 - bit_ % 16)) & 1);
    }
    return value;
  }

  // On entry lengths holds the previous tree; entries from first up to but not including last are
  // replaced in place, each from its old value.
  void Read(std::vector<uint8_t>& lengths, uint32_t first, uint32_t last) {
    std::vector<uint8_t> pre(kPretreeSize);
    for (uint8_t& length : pre) length = static_cast<uint8_t>(Bits(kPretreeLengthBits));
    auto symbol = [&] {
      // Canonical decoding, one bit at a time.
      uint32_t code = 0, first_code = 0, index = 0;
      for (int length = 1; length <= kMaxPretreeCodeLength; ++length) {
        code = (code << 1) | Bits(1);
        uint32_t count = 0;
        for (uint8_t l : pre) count += l == length;
        // Codes of one length are consecutive, in symbol order, from first_code. With lengths 1,
        // 2, 2 the codes are 0, 10 and 11: after reading 1, 1 - 0 is not below the count of 1, so
        // first_code becomes 2; reading 0 makes code 2, and 2 - 2 = 0 picks the first symbol of
        // length 2.
        if (code - first_code < count) {
          uint32_t seen = 0;
          for (uint32_t s = 0; s < pre.size(); ++s) {
            if (pre[s] == length && seen++ == code - first_code) return s;
          }
        }
        index += count;
        first_code = (first_code + count) << 1;
      }
      ADD_FAILURE() << "no pretree symbol";
      return 0u;
    };
    for (uint32_t x = first; x < last;) {
      const uint32_t z = symbol();
      if (z == kZeroRunShort || z == kZeroRunLong) {
        uint32_t run = z == kZeroRunShort ? Bits(kZeroRunShortBits) + kZeroRunShortMin
                                          : Bits(kZeroRunLongBits) + kZeroRunLongMin;
        ASSERT_LE(x + run, last) << "run past the part";
        while (run-- > 0) lengths[x++] = 0;
      } else if (z == kSameRun) {
        uint32_t run = Bits(kSameRunBits) + kSameRunMin;
        ASSERT_LE(x + run, last) << "run past the part";
        const uint32_t change = symbol();
        // Saved before the loop, whose first step overwrites this entry.
        const uint8_t first = lengths[x];
        for (; run > 0; --run, ++x) {
          const uint8_t base = same_run_ == SameRun::kFirstPrevious ? first : lengths[x];
          lengths[x] = static_cast<uint8_t>((base + kLengthModulus - change) % kLengthModulus);
        }
      } else {
        // The modulus is added first so that the difference can't go below zero. With a modulus of
        // 17, going from 3 to 6 is change 14: (3 + 17 - 14) % 17 = 6.
        lengths[x] = static_cast<uint8_t>((lengths[x] + kLengthModulus - z) % kLengthModulus);
        ++x;
      }
    }
  }

  size_t BitsRead() const { return bit_; }

 private:
  // A reference, so the bytes must outlive the reader.
  const std::vector<uint8_t>& bytes_;
  SameRun same_run_;
  size_t bit_ = 0;
};

struct TreeCase {
  const char* description;
  std::vector<uint8_t> previous;
  std::vector<uint8_t> lengths;
};

std::vector<uint8_t> Repeat(std::initializer_list<std::pair<uint8_t, int>> runs) {
  std::vector<uint8_t> out;
  for (const auto& [value, count] : runs) out.insert(out.end(), static_cast<size_t>(count), value);
  return out;
}

class TreeDeltaTest : public testing::TestWithParam<TreeCase> {};

// What a decoder rebuilds equals the new lengths, whichever way it applies
// a same-length run, and the cost is the number of bits written.
TEST_P(TreeDeltaTest, DecoderRebuildsTheLengths) {
  const TreeCase& c = GetParam();
  std::vector<uint8_t> bytes;
  BitWriter bits(bytes);
  const uint32_t size = static_cast<uint32_t>(c.lengths.size());
  const TreeDelta delta(c.previous, c.lengths, 0, size);
  delta.Write(bits);
  // Counted before AlignTo16, whose padding is no part of the cost. The alignment must still come
  // before the decoding, as the reader fetches whole words.
  const uint64_t written = bytes.size() * 8 + static_cast<uint64_t>(bits.PendingBits());
  bits.AlignTo16();
  EXPECT_EQ(delta.CostBits(), written);
  for (SameRun same_run : {SameRun::kFirstPrevious, SameRun::kOwnPrevious}) {
    std::vector<uint8_t> decoded = c.previous;
    LengthReader reader(bytes, same_run);
    reader.Read(decoded, 0, size);
    EXPECT_EQ(decoded, c.lengths) << static_cast<int>(same_run);
    EXPECT_EQ(reader.BitsRead(), written);
  }
}

// In the unequal row, going from 1 to 6 is change 12, but from 9 to 6 it is 3. A run across both
// would pass one reading and fail the other, so runs must stop where the previous length changes.
// In the last row the changes take every value from 0 to 16, each twice.
INSTANTIATE_TEST_SUITE_P(
    Trees, TreeDeltaTest,
    testing::ValuesIn(std::vector<TreeCase>{
        {"FromNothing", Repeat({{0, 30}}), Repeat({{8, 20}, {0, 3}, {5, 7}})},
        {"ZeroRunsOfEveryKind", Repeat({{7, 120}}),
         Repeat({{0, 3}, {1, 1}, {0, 4}, {1, 1}, {0, 19}, {1, 1}, {0, 20}, {1, 1}, {0, 52}, {2, 1}, {0, 17}})},
        {"SameRunAgainstUnequalPrevious", Repeat({{1, 2}, {9, 3}, {4, 6}}),
         Repeat({{6, 11}})},
        {"SameRunAgainstEqualPrevious", Repeat({{3, 12}}), Repeat({{6, 12}})},
        {"AllChangesBySeventeen", [] { std::vector<uint8_t> p; for (int i = 0; i < 34; ++i) p.push_back(static_cast<uint8_t>(i % 17)); return p; }(),
         [] { std::vector<uint8_t> n; for (int i = 0; i < 34; ++i) n.push_back(static_cast<uint8_t>((i * 5) % 17)); return n; }()},
    }),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace cab::lzx
