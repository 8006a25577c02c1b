#include "huffman.h"

#include <algorithm>
#include <numeric>

namespace cab::lzx {
namespace {

// Depths of the leaves of a Huffman tree over `sorted_freqs` (ascending).
// The leaves are in order and the merged nodes come out in order of weight,
// so the two lightest are always at the heads of the two lists; on equal
// weights a leaf goes first, then the earlier merged node.
std::vector<int> HuffmanDepths(const std::vector<uint32_t>& sorted_freqs) {
  const size_t leaves = sorted_freqs.size();
  const size_t nodes = 2 * leaves - 1;
  std::vector<uint64_t> weight(nodes, 0);
  std::vector<size_t> parent(nodes, 0);
  for (size_t i = 0; i < leaves; ++i) weight[i] = sorted_freqs[i];
  size_t next_leaf = 0;
  size_t next_merged = leaves;
  auto take_lightest = [&](size_t merged_end) {
    if (next_leaf < leaves &&
        (next_merged == merged_end || weight[next_leaf] <= weight[next_merged])) {
      return next_leaf++;
    }
    return next_merged++;
  };
  for (size_t node = leaves; node < nodes; ++node) {
    const size_t a = take_lightest(node);
    const size_t b = take_lightest(node);
    parent[a] = node;
    parent[b] = node;
    weight[node] = weight[a] + weight[b];
  }
  std::vector<int> depth(nodes, 0);
  for (size_t node = nodes - 1; node-- > 0;) depth[node] = depth[parent[node]] + 1;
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
  std::sort(used.begin(), used.end(), [&](uint32_t a, uint32_t b) {
    return freqs[a] != freqs[b] ? freqs[a] < freqs[b] : a < b;
  });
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
