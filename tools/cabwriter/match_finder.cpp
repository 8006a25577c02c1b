#include "match_finder.h"

#include <algorithm>
#include <cstring>

#include "common_length.h"

namespace cab::lzx {
namespace {

uint32_t Hash3(const uint8_t* p, int bits) {
  const uint32_t value = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  return (value * 0x1E35A7BDu) >> (32 - bits);
}

uint32_t Hash4(const uint8_t* p, int bits) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return (value * 0x1E35A7BDu) >> (32 - bits);
}

}  // namespace

MatchFinder::MatchFinder(const uint8_t* data, uint32_t size, int window_bits,
                         uint32_t max_distance, uint32_t nice_length, uint32_t max_depth)
    : data_(data),
      size_(size),
      mask_((uint32_t{1} << window_bits) - 1),
      max_distance_(max_distance),
      nice_length_(nice_length),
      max_depth_(max_depth),
      heads_(size_t{1} << kHashBits, kNone),
      triple_heads_(size_t{1} << kTripleHashBits, kNone),
      pair_heads_(size_t{1} << 16, kNone),
      children_(size_t{2} << window_bits, kNone) {}

uint32_t MatchFinder::FindMatches(uint32_t position, uint32_t max_length,
                                  std::vector<Match>& out) {
  return Search(position, max_length, &out);
}

void MatchFinder::Skip(uint32_t position, uint32_t max_length) {
  Search(position, max_length, nullptr);
}

uint32_t MatchFinder::Search(uint32_t position, uint32_t max_length, std::vector<Match>* out) {
  max_length = std::min(max_length, size_ - position);
  if (max_length < kPairLength) return 0;
  const uint8_t* current = data_ + position;
  uint32_t found = 0;
  if (max_length > kTreeLength) {
    // The next position's table entries, fetched while this one searches.
    __builtin_prefetch(&heads_[Hash4(current + 1, kHashBits)]);
    __builtin_prefetch(&triple_heads_[Hash3(current + 1, kTripleHashBits)]);
  }
  const uint32_t pair = uint32_t{current[0]} | uint32_t{current[1]} << 8;
  const uint32_t pair_node = pair_heads_[pair];
  pair_heads_[pair] = position;
  if (out != nullptr && pair_node != kNone && position - pair_node <= kMaxPairDistance) {
    out->push_back({kPairLength, position - pair_node});
    ++found;
  }
  if (max_length < kMinLength) return found;
  // Three-byte matches: the latest position of the same three bytes (by
  // hash), which is the closest.
  const uint32_t triple = Hash3(current, kTripleHashBits);
  const uint32_t triple_node = triple_heads_[triple];
  triple_heads_[triple] = position;
  uint32_t best_length = 0;
  if (out != nullptr && triple_node != kNone && position - triple_node <= max_distance_) {
    const uint32_t length = CommonLength(data_ + triple_node, current, 0, max_length);
    if (length >= kMinLength) {
      out->push_back({length, position - triple_node});
      ++found;
      best_length = length;
    }
  }
  if (max_length < kTreeLength) return found;
  const uint32_t hash = Hash4(current, kHashBits);
  uint32_t node = heads_[hash];
  heads_[hash] = position;

  // The new position becomes the root; the old tree is split around it into
  // its smaller and larger subtrees as the walk goes down.
  uint32_t* pending_smaller = &children_[2 * (position & mask_)];
  uint32_t* pending_larger = pending_smaller + 1;
  uint32_t smaller_length = 0;
  uint32_t larger_length = 0;
  const uint32_t nice = std::min(nice_length_, max_length);
  for (uint32_t depth = max_depth_;; --depth) {
    if (node == kNone || position - node > max_distance_ || depth == 0) {
      *pending_smaller = kNone;
      *pending_larger = kNone;
      return found;
    }
    const uint8_t* candidate = data_ + node;
    const uint32_t length =
        CommonLength(candidate, current, std::min(smaller_length, larger_length), max_length);
    uint32_t* children = &children_[2 * (node & mask_)];
    if (length > best_length) {
      best_length = length;
      if (out != nullptr && length >= kMinLength) {
        out->push_back({length, position - node});
        ++found;
      }
    }
    // Checked whether or not the match is the longest yet (the three-byte
    // table may have found one as long): past `nice` the bytes that order
    // the tree are not looked at, and at the data's end there are none.
    if (length >= nice) {
      // Equal as far as we look: the node's subtrees become ours.
      *pending_smaller = children[0];
      *pending_larger = children[1];
      return found;
    }
    if (candidate[length] < current[length]) {
      *pending_smaller = node;
      pending_smaller = &children[1];
      smaller_length = length;
      node = children[1];
    } else {
      *pending_larger = node;
      pending_larger = &children[0];
      larger_length = length;
      node = children[0];
    }
  }
}

}  // namespace cab::lzx
