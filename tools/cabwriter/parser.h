// Near-optimal parsing: the matches of a stretch of input are found once,
// then a minimum-cost path through literals, matches and repeated-offset
// matches is searched under a cost model, forward, each position carrying
// the repeated-offset queue of its cheapest path.
#pragma once

#include <cstdint>
#include <vector>

#include "cost_model.h"
#include "lzx_items.h"
#include "match_finder.h"

namespace cab::lzx {

struct ParserSettings {
  uint32_t nice_length;     // a match this long is taken without looking further
  uint32_t max_matches;     // matches kept per position, the longest ones
  bool gap_matches;         // weigh "match, literal, same distance again" too
  // Weigh every length of each repeated offset and match found, and the gap
  // after each; else each length only from the first that reaches it (R0,
  // R1, R2, then the matches found: the cheaper to send, as a rule) and the
  // gap only after the longest match, which keeps most of the gain for less
  // work.
  bool exhaustive = true;
};

class Parser {
 public:
  Parser(const uint8_t* data, uint64_t size, ParserSettings settings)
      : data_(data), size_(size), settings_(settings) {}

  // Finds the matches of positions [begin, end); `finder` must have seen
  // every position before `begin` and sees all of these.
  void CollectMatches(MatchFinder& finder, uint32_t begin, uint32_t end);

  // The cheapest items for [begin, end) (the range just collected) under
  // `costs`, starting from `queue`; `queue` becomes the queue after them.
  std::vector<Item> Parse(const CostModel& costs, RepeatQueue& queue) const {
    return Parse(costs, queue, begin_, end_);
  }
  // The same for the part [from, to) of that range.
  std::vector<Item> Parse(const CostModel& costs, RepeatQueue& queue, uint32_t from,
                          uint32_t to) const;

 private:
  const uint8_t* data_;
  uint64_t size_;
  ParserSettings settings_;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  std::vector<Match> matches_;
  std::vector<uint32_t> first_match_;  // per position, into matches_; one extra at the end

  // The cheapest arrival at a position: an item (length 0: a literal), and
  // for a gap arrival the length of the repeat after the item and a literal.
  struct Node {
    uint32_t cost;
    uint32_t value;
    uint16_t length;
    uint16_t gap;
  };
  // In `gap`: the repeat follows the item directly, with no literal between.
  static constexpr uint16_t kDirectRepeat = 0x8000;
  static constexpr uint16_t kGapLengthMask = kDirectRepeat - 1;
  static constexpr uint32_t kQueueRing = 1024;
  static_assert(kQueueRing > 2 * kMaxMatch + 1);
  mutable std::vector<Node> nodes_;
};

}  // namespace cab::lzx
