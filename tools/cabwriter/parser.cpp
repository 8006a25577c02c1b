#include "parser.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common_length.h"

namespace cab::lzx {
namespace {

constexpr uint32_t kUnreached = std::numeric_limits<uint32_t>::max();

// No match runs past the end of its 32 KiB frame: decoders produce the
// output frame by frame, and libmspack refuses a match that overruns one.
uint32_t FrameEnd(uint32_t position, uint32_t end) {
  const uint64_t frame_end = (uint64_t{position} / kFrameSize + 1) * kFrameSize;
  return static_cast<uint32_t>(std::min<uint64_t>(frame_end, end));
}

}  // namespace

void Parser::CollectMatches(MatchFinder& finder, uint32_t begin, uint32_t end) {
  begin_ = begin;
  end_ = end;
  matches_.clear();
  first_match_.assign(size_t{end - begin} + 1, 0);
  std::vector<Match> found;
  uint32_t position = begin;
  while (position < end) {
    found.clear();
    const uint32_t max_length = static_cast<uint32_t>(
        std::min<uint64_t>(kMaxMatch, size_ - position));
    finder.FindMatches(position, max_length, found);
    const size_t keep = std::min<size_t>(found.size(), settings_.max_matches);
    first_match_[position - begin] = static_cast<uint32_t>(matches_.size());
    matches_.insert(matches_.end(), found.end() - static_cast<long>(keep), found.end());
    uint32_t next = position + 1;
    if (!found.empty() && found.back().length >= settings_.nice_length) {
      // A long match is taken as it is: the positions it covers (within its
      // frame) only enter the trees.
      next = std::min(position + found.back().length, FrameEnd(position, end));
      for (uint32_t skipped = position + 1; skipped < next; ++skipped) {
        first_match_[skipped - begin] = static_cast<uint32_t>(matches_.size());
        finder.Skip(skipped, static_cast<uint32_t>(
                                 std::min<uint64_t>(kMaxMatch, size_ - skipped)));
      }
    }
    position = next;
  }
  first_match_[end - begin] = static_cast<uint32_t>(matches_.size());
}

std::vector<Item> Parser::Parse(const CostModel& costs, RepeatQueue& queue, uint32_t from,
                                uint32_t to) const {
  const uint32_t count = to - from;
  // One node per position: the cheapest arrival found so far. Reused from
  // call to call, so a parse touches no fresh memory.
  nodes_.assign(size_t{count} + 1, Node{kUnreached, 0, 0, 0});
  nodes_[0].cost = 0;
  Node* const nodes = nodes_.data();
  // The queue at each position, kept only as far back as an arrival reaches
  // (a match, a literal and a repeat: under kQueueRing positions).
  std::array<RepeatQueue, kQueueRing> queues;
  queues[0] = queue;
  auto queue_at = [&](uint32_t at) -> RepeatQueue& { return queues[at % kQueueRing]; };
  auto step = [&](uint32_t at) {
    const Node& node = nodes[at];
    const uint32_t repeat = node.gap & kGapLengthMask;
    const uint32_t literal = node.gap != 0 && (node.gap & kDirectRepeat) == 0 ? 1u : 0u;
    return (node.length == 0 ? 1u : node.length) + literal + repeat;
  };

  auto relax = [&](uint32_t to, uint32_t new_cost, Item item) {
    Node& node = nodes[to];
    if (new_cost < node.cost) {
      node = Node{new_cost, item.value, static_cast<uint16_t>(item.length), 0};
    }
  };
  // After a match that ends at `end` (relative), a literal and then the same
  // distance again: paths a one-step-ahead search misses when the literal
  // alone looks dear.
  auto relax_gap = [&](uint32_t i, uint32_t end, uint32_t distance, uint32_t match_cost,
                       Item item) {
    (void)i;
    const uint32_t after = from + end + 1;
    const uint32_t frame_end = FrameEnd(from + end, to);
    if (!settings_.gap_matches || after + kMinMatch > frame_end) return;
    const uint32_t repeat = CommonLength(data_ + after, data_ + after - distance, 0,
                                         std::min<uint32_t>(kMaxMatch, frame_end - after));
    if (repeat < static_cast<uint32_t>(kMinMatch)) return;
    const uint32_t target = end + 1 + repeat;
    const uint32_t total = match_cost + costs.Literal(data_[from + end]) + costs.Match(repeat, 0);
    Node& node = nodes[target];
    if (total < node.cost) {
      node = Node{total, item.value, static_cast<uint16_t>(item.length),
                  static_cast<uint16_t>(repeat)};
    }
  };

  uint32_t i = 0;
  while (i < count) {
    if (i != 0) {
      // The queue of the cheapest path here, from the one it came from.
      const Node& node = nodes[i];
      queue_at(i) = queue_at(i - step(i));
      if (node.length != 0) queue_at(i).Apply(node.value);  // a gap's repeat changes nothing
    }
    const uint32_t position = from + i;
    const uint32_t here = nodes[i].cost;
    const RepeatQueue& q = queue_at(i);
    const uint8_t* current = data_ + position;
    const uint32_t literal_cost = here + costs.Literal(*current);
    relax(i + 1, literal_cost, Item{0, *current});
    if (settings_.gap_matches && q.r[0] <= position + 1 && i + 1 < count) {
      // A literal, then R0 again: a path lost when a match reaches the next
      // position more cheaply and changes the queue there.
      const uint32_t next = position + 1;
      const uint32_t next_limit = std::min<uint32_t>(kMaxMatch, FrameEnd(next, to) - next);
      const uint32_t repeat = CommonLength(current + 1, current + 1 - q.r[0], 0, next_limit);
      if (repeat >= static_cast<uint32_t>(kMinMatch)) {
        const uint32_t total = literal_cost + costs.Match(repeat, 0);
        Node& node = nodes[i + 1 + repeat];
        if (total < node.cost) {
          node = Node{total, *current, 0, static_cast<uint16_t>(repeat | kDirectRepeat)};
        }
      }
    }

    const uint32_t limit = std::min<uint32_t>(kMaxMatch, FrameEnd(position, to) - position);
    if (limit < static_cast<uint32_t>(kMinMatch)) {
      ++i;
      continue;
    }
    uint32_t repeat_length[kNumRepeatOffsets] = {0, 0, 0};
    uint32_t longest = 0;
    uint32_t longest_value = 0;
    for (uint32_t k = 0; k < static_cast<uint32_t>(kNumRepeatOffsets); ++k) {
      const uint32_t distance = q.r[k];
      if (distance > position || (k > 0 && distance == q.r[0]) ||
          (k > 1 && distance == q.r[1])) {
        continue;
      }
      repeat_length[k] = CommonLength(current, current - distance, 0, limit);
      if (repeat_length[k] > longest) {
        longest = repeat_length[k];
        longest_value = k;
      }
    }
    const Match* first = matches_.data() + first_match_[position - begin_];
    const Match* last = matches_.data() + first_match_[position - begin_ + 1];
    if (first != last) {
      const Match& best = last[-1];
      const uint32_t length = std::min(best.length, limit);
      if (length > longest) {
        longest = length;
        longest_value = best.distance + kOffsetAdjust;
      }
    }
    if (longest >= settings_.nice_length) {
      // Long enough to take without weighing the alternatives.
      const uint32_t slot = PositionSlot(longest_value);
      relax(i + longest, here + costs.Match(longest, slot) + costs.Aligned(longest_value, slot),
            Item{longest, longest_value});
      i += longest;
      continue;
    }
    uint32_t covered = kMinMatch - 1;
    for (uint32_t k = 0; k < static_cast<uint32_t>(kNumRepeatOffsets); ++k) {
      const uint32_t shortest = settings_.exhaustive ? kMinMatch : covered + 1;
      for (uint32_t length = shortest; length <= repeat_length[k]; ++length) {
        relax(i + length, here + costs.Match(length, k), Item{length, k});
      }
      covered = std::max(covered, repeat_length[k]);
      if (settings_.exhaustive && repeat_length[k] >= static_cast<uint32_t>(kMinMatch)) {
        relax_gap(i, i + repeat_length[k], q.r[k], here + costs.Match(repeat_length[k], k),
                  Item{repeat_length[k], k});
      }
    }
    if (settings_.exhaustive) covered = kMinMatch - 1;
    for (const Match* match = first; match != last; ++match) {
      const uint32_t length = std::min(match->length, limit);
      if (match->distance == q.r[0] || match->distance == q.r[1] ||
          match->distance == q.r[2]) {
        covered = std::max(covered, length);
        continue;
      }
      const uint32_t formatted = match->distance + kOffsetAdjust;
      const uint32_t slot = PositionSlot(formatted);
      const uint32_t base = here + costs.Aligned(formatted, slot);
      for (uint32_t l = covered + 1; l <= length; ++l) {
        relax(i + l, base + costs.Match(l, slot), Item{l, formatted});
      }
      if (length > covered && (settings_.exhaustive || match + 1 == last)) {
        relax_gap(i, i + length, match->distance, base + costs.Match(length, slot),
                  Item{length, formatted});
      }
      covered = std::max(covered, length);
    }
    ++i;
  }

  // Walk back along the cheapest path.
  std::vector<Item> items;
  for (uint32_t at = count; at > 0; at -= step(at)) {
    const Node& node = nodes[at];
    if (node.gap & kDirectRepeat) {
      items.push_back(Item{static_cast<uint32_t>(node.gap & kGapLengthMask), 0});
    } else if (node.gap != 0) {
      const uint32_t literal_at = at - node.gap - 1;
      items.push_back(Item{node.gap, 0});
      items.push_back(Item{0, data_[from + literal_at]});
    }
    items.push_back(Item{node.length, node.value});
  }
  std::reverse(items.begin(), items.end());
  for (const Item& item : items) {
    if (item.length != 0) queue.Apply(item.value);
  }
  return items;
}

}  // namespace cab::lzx
