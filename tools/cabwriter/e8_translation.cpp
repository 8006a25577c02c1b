/*
 * Rewrites the operand after each E8 byte in place, from relative to absolute or back. Both
 * directions run the same frame-by-frame scan and differ only in the conversion passed to it, so
 * the inverse stops at the same E8 bytes as the forward pass.
 */
#include "e8_translation.h"

#include <algorithm>

#include "lzx_constants.h"

namespace cab::lzx {
namespace {

int32_t ReadInt32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

void WriteInt32(uint8_t* p, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(bits >> (8 * b));
}

// Calls `convert` on each call operand the decoder looks at in the frame of
// `size` bytes at folder position `start`, with the position of its E8 byte.
template <typename Convert>
void ForEachCallInFrame(uint8_t* frame, uint64_t size, uint64_t start, Convert convert) {
  // The size test also keeps the subtraction below from wrapping around on a short last frame.
  if (start >= uint64_t{kTranslationFrameLimit} * kFrameSize || size <= kTranslationTailBytes) {
    return;
  }
  const uint64_t scan_end = size - kTranslationTailBytes;
  for (uint64_t at = 0; at < scan_end;) {
    if (frame[at] != kCallOpcode) {
      ++at;
      continue;
    }
    uint8_t* operand = frame + at + 1;
    // The position fits an int32_t because the limit above keeps it under 2^30.
    WriteInt32(operand, convert(static_cast<int32_t>(start + at), ReadInt32(operand)));
    // Stepping over the operand matters: a rewritten byte may itself be E8, and scanning it would
    // put the two directions out of step.
    at += 1 + kCallOperandBytes;
  }
}

template <typename Convert>
void ForEachCall(std::vector<uint8_t>& data, Convert convert) {
  for (uint64_t frame = 0; frame < data.size(); frame += kFrameSize) {
    ForEachCallInFrame(data.data() + frame, std::min<uint64_t>(kFrameSize, data.size() - frame),
                       frame, convert);
  }
}

int32_t Translated(int32_t size, int32_t position, int32_t relative) {
  // Maps the range [-position, size) one-to-one onto itself, which makes it reversible. With size
  // 12000000 and position 1000, 500 becomes 1500, while 11999500 would pass the size and wraps to
  // -500.
  if (relative >= -position && relative < size) {
    return relative < size - position ? relative + position : relative - size;
  }
  return relative;
}

}  // namespace

void TranslateCalls(std::vector<uint8_t>& data, int32_t size) {
  ForEachCall(data, [size](int32_t position, int32_t relative) {
    return Translated(size, position, relative);
  });
}

void TranslateFrameCalls(uint8_t* frame, size_t frame_size, uint64_t start, int32_t size) {
  ForEachCallInFrame(frame, frame_size, start, [size](int32_t position, int32_t relative) {
    return Translated(size, position, relative);
  });
}

void UntranslateCalls(std::vector<uint8_t>& data, int32_t size) {
  ForEachCall(data, [size](int32_t position, int32_t absolute) {
    // A negative value marks the wrapped case: at position 1000, -500 gives back 11999500.
    if (absolute >= -position && absolute < size) {
      return absolute >= 0 ? absolute - position : absolute + size;
    }
    return absolute;
  });
}

bool LooksLikeX86Code(const uint8_t* data, size_t size) {
  return size >= 2 && data[0] == 'M' && data[1] == 'Z';
}

}  // namespace cab::lzx
