#include "huffman.h"

#include <algorithm>
#include <numeric>
#include <queue>

namespace cab::lzx {
namespace {

// Depths of the leaves of a Huffman tree over `sorted_freqs`.
std::vector<int> HuffmanDepths(const std::vector<uint32_t>& sorted_freqs) {
  const size_t leaves = sorted_freqs.size();
  struct Node {
    uint64_t weight;
    size_t id;
  };
  auto heavier = [](const Node& a, const Node& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.id > b.id;
  };
  std::priority_queue<Node, std::vector<Node>, decltype(heavier)> queue(heavier);
  std::vector<size_t> parent(2 * leaves, 0);
  for (size_t i = 0; i < leaves; ++i) queue.push({sorted_freqs[i], i});
  size_t next = leaves;
  while (queue.size() > 1) {
    const Node a = queue.top();
    queue.pop();
    const Node b = queue.top();
    queue.pop();
    parent[a.id] = next;
    parent[b.id] = next;
    queue.push({a.weight + b.weight, next++});
  }
  const size_t root = next - 1;
  std::vector<int> depth(next, 0);
  for (size_t node = root; node-- > 0;) depth[node] = depth[parent[node]] + 1;
  return {depth.begin(), depth.begin() + static_cast<long>(leaves)};
}

}  // namespace

std::vector<uint8_t> BuildCodeLengths(const std::vector<uint32_t>& freqs, int max_length) {
  std::vector<uint8_t> lengths(freqs.size(), 0);
  std::vector<uint32_t> used;
  for (uint32_t symbol = 0; symbol < freqs.size(); ++symbol) {
    if (freqs[symbol] != 0) used.push_back(symbol);
  }
  if (used.size() < 2) {
    // One-bit codes for the used symbol and the lowest other ones.
    for (uint32_t symbol = 0; symbol < freqs.size() && used.size() < 2; ++symbol) {
      if (freqs[symbol] == 0) used.push_back(symbol);
    }
    for (uint32_t symbol : used) lengths[symbol] = 1;
    return lengths;
  }
  // Ascending frequency; ties in symbol order, so the result is reproducible.
  std::stable_sort(used.begin(), used.end(),
                   [&](uint32_t a, uint32_t b) { return freqs[a] < freqs[b]; });
  std::vector<uint32_t> sorted(used.size());
  for (size_t i = 0; i < used.size(); ++i) sorted[i] = freqs[used[i]];
  const std::vector<int> depth = HuffmanDepths(sorted);

  // Count codes per length, folding the too-long ones into max_length and
  // then splitting shorter codes until the lengths fit exactly (Kraft sum 1).
  std::vector<uint32_t> count(static_cast<size_t>(std::max(max_length, 1)) + 1, 0);
  for (int d : depth) ++count[static_cast<size_t>(std::min(d, max_length))];
  uint64_t kraft = 0;
  for (int length = 1; length <= max_length; ++length) {
    kraft += uint64_t{count[static_cast<size_t>(length)]} << (max_length - length);
  }
  const uint64_t full = uint64_t{1} << max_length;
  while (kraft > full) {
    --count[static_cast<size_t>(max_length)];
    for (int length = max_length - 1; length > 0; --length) {
      if (count[static_cast<size_t>(length)] != 0) {
        --count[static_cast<size_t>(length)];
        count[static_cast<size_t>(length) + 1] += 2;
        break;
      }
    }
    --kraft;
  }
  // The most frequent symbols take the shortest codes.
  size_t index = used.size();
  for (int length = 1; length <= max_length; ++length) {
    for (uint32_t n = 0; n < count[static_cast<size_t>(length)]; ++n) {
      lengths[used[--index]] = static_cast<uint8_t>(length);
    }
  }
  return lengths;
}

std::vector<uint16_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  int longest = 0;
  for (uint8_t length : lengths) longest = std::max<int>(longest, length);
  std::vector<uint32_t> count(static_cast<size_t>(longest) + 2, 0);
  for (uint8_t length : lengths) ++count[length];
  count[0] = 0;
  std::vector<uint32_t> next(static_cast<size_t>(longest) + 2, 0);
  uint32_t code = 0;
  for (int length = 1; length <= longest; ++length) {
    code = (code + count[static_cast<size_t>(length) - 1]) << 1;
    next[static_cast<size_t>(length)] = code;
  }
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    if (lengths[symbol] != 0) codes[symbol] = static_cast<uint16_t>(next[lengths[symbol]]++);
  }
  return codes;
}

}  // namespace cab::lzx
