// Finds earlier occurrences of the bytes at each position: a binary tree of
// the positions in the window, sorted by the bytes that follow them, one tree
// per hash of the first three bytes. A search walks down the tree, so it sees
// every closer match that is longer than the ones found before it.
#pragma once

#include <cstdint>
#include <vector>

namespace cab::lzx {

struct Match {
  uint32_t length;
  uint32_t distance;
};

class MatchFinder {
 public:
  // Positions are indices into `data`; no match reaches back further than
  // `max_distance`. The trees live in a ring of the window's size.
  MatchFinder(const uint8_t* data, uint32_t size, int window_bits, uint32_t max_distance,
              uint32_t nice_length, uint32_t max_depth);

  // Matches at `position` (which must be the next position not yet seen),
  // in increasing length, each the closest of its length; at most
  // `max_length` long. Returns how many were appended to `out`.
  uint32_t FindMatches(uint32_t position, uint32_t max_length, std::vector<Match>& out);
  // Adds `position` to the trees without reporting matches.
  void Skip(uint32_t position, uint32_t max_length);

  // The trees hold positions by their first three bytes; two-byte matches
  // come from a table of the latest position of each byte pair, and only
  // when near enough to be cheaper than two literals.
  static constexpr uint32_t kMinLength = 3;
  static constexpr uint32_t kTreeLength = 4;
  static constexpr uint32_t kPairLength = 2;
  static constexpr uint32_t kMaxPairDistance = 1u << 12;

 private:
  uint32_t Search(uint32_t position, uint32_t max_length, std::vector<Match>* out);

  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr int kHashBits = 16;
  static constexpr int kTripleHashBits = 15;

  const uint8_t* data_;
  uint32_t size_;
  uint32_t mask_;
  uint32_t max_distance_;
  uint32_t nice_length_;
  uint32_t max_depth_;
  std::vector<uint32_t> heads_;
  std::vector<uint32_t> triple_heads_;
  std::vector<uint32_t> pair_heads_;
  std::vector<uint32_t> children_;  // two per ring slot: smaller, larger
};

}  // namespace cab::lzx
