// The parser's items, replayed the way a decoder replays them (the repeated
// offsets included), must give back the bytes they were parsed from: for
// whole ranges and for the parts a block is parsed again over, with and
// without gap arrivals, and with matches that never leave their frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "common_length.h"
#include "cost_model.h"
#include "lzx_constants.h"
#include "match_finder.h"
#include "parser.h"

namespace cab::lzx {
namespace {

using Bytes = std::vector<uint8_t>;

// Replays `items` after `prefix` bytes of `data` starting from `queue`; adds
// a failure for a match reaching before the data or across a frame's end.
Bytes Replay(const Bytes& data, uint32_t prefix, const std::vector<Item>& items,
             RepeatQueue queue) {
  Bytes out(data.begin(), data.begin() + prefix);
  for (const Item& item : items) {
    if (item.length == 0) {
      out.push_back(static_cast<uint8_t>(item.value));
      continue;
    }
    const uint32_t distance = item.value < kNumRepeatOffsets ? queue.r[item.value]
                                                             : item.value - kOffsetAdjust;
    queue.Apply(item.value);
    const size_t at = out.size();
    EXPECT_LE(distance, at) << "match before the data";
    EXPECT_EQ(at / kFrameSize, (at + item.length - 1) / kFrameSize) << "match across a frame";
    if (distance > at) return out;
    for (uint32_t n = 0; n < item.length; ++n) out.push_back(out[out.size() - distance]);
  }
  return out;
}

// Text with slips: copies of earlier stretches with one byte changed, the
// pattern a "match, literal, same distance" path is made for.
Bytes Slipped(std::mt19937& random, size_t size) {
  Bytes out;
  while (out.size() < size) {
    if (out.size() < 64 || random() % 4 == 0) {
      out.push_back(static_cast<uint8_t>('a' + random() % 26));
      continue;
    }
    const uint32_t distance = 1 + random() % static_cast<uint32_t>(std::min<size_t>(out.size(), 5000));
    const uint32_t length = 4 + random() % 60;
    for (uint32_t n = 0; n < length; ++n) out.push_back(out[out.size() - distance]);
    out.back() ^= 0x20;
  }
  out.resize(size);
  return out;
}

// Machine code, where gap arrivals pay: the test program's own image.
Bytes OwnCode(size_t size) {
  Bytes out;
  if (FILE* file = std::fopen("/proc/self/exe", "rb")) {
    out.resize(size);
    out.resize(std::fread(out.data(), 1, size, file));
    std::fclose(file);
  }
  return out;
}

struct ParseCase {
  const char* description;
  bool gap_matches;
  int window_bits;
  uint32_t part;  // 0: the whole range; else parse from this offset to the end
  bool code = false;  // the test's own machine code instead of slipped text
  bool exhaustive = true;  // else each length only from the first that reaches it
};

class ParserTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParserTest, ItemsReplayToTheData) {
  const ParseCase& c = GetParam();
  std::mt19937 random(7);
  const Bytes data = c.code ? OwnCode(3 * kFrameSize + 1234) : Slipped(random, 3 * kFrameSize + 1234);
  ASSERT_EQ(data.size(), 3 * kFrameSize + 1234);
  const uint32_t size = static_cast<uint32_t>(data.size());
  MatchFinder finder(data.data(), size, c.window_bits, MaxMatchDistance(c.window_bits), 32, 16);
  Parser parser(data.data(), size, {32, 12, c.gap_matches, c.exhaustive});
  parser.CollectMatches(finder, 0, size);
  // A first parse gives the costs, and the queue at the part's start.
  RepeatQueue queue;
  const std::vector<Item> first = parser.Parse(CostModel::Initial(NumMainSymbols(c.window_bits)), queue);
  SymbolCounts counts;
  for (const Item& item : first) counts.Add(item);
  const CostModel costs = CostModel::FromCounts(counts, NumMainSymbols(c.window_bits));

  RepeatQueue start;
  uint32_t prefix = 0;
  if (c.part != 0) {
    prefix = c.part;
    uint32_t at = 0;
    for (const Item& item : first) {
      if (at >= prefix) break;
      if (item.length != 0) start.Apply(item.value);
      at += ItemSize(item);
    }
    ASSERT_EQ(at, prefix) << "the part must start where an item starts";
  }
  RepeatQueue after = start;
  const std::vector<Item> items = parser.Parse(costs, after, prefix, size);
  EXPECT_EQ(Replay(data, prefix, items, start), data);
  RepeatQueue replayed = start;
  for (const Item& item : items) {
    if (item.length != 0) replayed.Apply(item.value);
  }
  EXPECT_EQ(after, replayed) << "the queue handed back is the one after the items";
  // The slips are there to be found: far fewer items than bytes.
  if (!c.code) EXPECT_LT(items.size(), (size - prefix) / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Parses, ParserTest,
    testing::ValuesIn(std::vector<ParseCase>{
        {"WholeWithGaps", true, 18, 0},
        {"WholeWithoutGaps", false, 18, 0},
        {"SmallestWindow", true, 15, 0},
        {"SecondFrameOn", true, 21, kFrameSize},
        {"LastFrameOn", true, 18, 3 * kFrameSize},
        {"MachineCodeWithGaps", true, 18, 0, true},
        {"MachineCodePart", true, 21, 2 * kFrameSize, true},
        {"FirstReachOnly", true, 18, kFrameSize, false, false},
        {"MachineCodeFirstReachOnly", true, 18, 0, true, false},
    }),
    [](const auto& info) { return std::string(info.param.description); });

// The word-wise compare agrees with a byte loop wherever the first
// difference falls, from any starting length, up to any limit.
TEST(CommonLengthTest, AgreesWithAByteLoop) {
  Bytes a(80, 'x');
  for (uint32_t differ = 0; differ <= 70; ++differ) {
    Bytes b = a;
    if (differ < b.size()) b[differ] = 'y';
    for (uint32_t start : {0u, 1u, 7u, 8u, 9u}) {
      for (uint32_t limit : {0u, 5u, 8u, 16u, 17u, 64u, 79u}) {
        if (start > limit) continue;
        uint32_t expected = start;
        while (expected < limit && a[expected] == b[expected]) ++expected;
        EXPECT_EQ(CommonLength(a.data(), b.data(), start, limit), expected)
            << "differ " << differ << " start " << start << " limit " << limit;
      }
    }
  }
}

}  // namespace
}  // namespace cab::lzx
