// The numbers of the LZX compressed data format as a cabinet carries it.
#pragma once

#include <cstdint>

namespace cab::lzx {

inline constexpr int kMinWindowBits = 15;
inline constexpr int kMaxWindowBits = 21;
inline constexpr int kDefaultWindowBits = 18;

// The output is cut into frames of 32 KiB; after each the bitstream is
// realigned to 16 bits, and no match may run past a frame's end.
inline constexpr uint32_t kFrameSize = 32768;

inline constexpr int kMinMatch = 2;
inline constexpr int kMaxMatch = 257;
inline constexpr int kNumChars = 256;
// A main symbol above the literals holds a position slot and a length header;
// header 7 means "add a symbol of the length tree".
inline constexpr int kLengthHeaderBits = 3;
inline constexpr int kNumPrimaryLengths = 7;
inline constexpr int kNumSecondaryLengths = 249;
inline constexpr int kNumRepeatOffsets = 3;
// Formatted offsets 0..2 name the repeated offsets R0..R2; an explicit
// distance d is sent as d + 2.
inline constexpr uint32_t kOffsetAdjust = 2;

inline constexpr int kPretreeSize = 20;
inline constexpr int kPretreeLengthBits = 4;
inline constexpr int kAlignedTreeSize = 8;
inline constexpr int kAlignedLengthBits = 3;
inline constexpr int kAlignedOffsetBits = 3;

inline constexpr int kMaxCodeLength = 16;  // main and length trees
inline constexpr int kMaxPretreeCodeLength = (1 << kPretreeLengthBits) - 1;
inline constexpr int kMaxAlignedCodeLength = (1 << kAlignedLengthBits) - 1;

// Pretree symbols: 0..16 change a length by (previous - symbol) mod 17,
// 17 and 18 are runs of zeros, 19 a short run of one changed length.
inline constexpr int kLengthModulus = 17;
inline constexpr int kZeroRunShort = 17;
inline constexpr int kZeroRunShortMin = 4;
inline constexpr int kZeroRunShortBits = 4;
inline constexpr int kZeroRunLong = 18;
inline constexpr int kZeroRunLongMin = 20;
inline constexpr int kZeroRunLongBits = 5;
inline constexpr int kSameRun = 19;
inline constexpr int kSameRunMin = 4;
inline constexpr int kSameRunBits = 1;
// The main tree's lengths go in two parts: the literals, then the matches.
inline constexpr int kMainTreeFirstPart = kNumChars;

enum class BlockType : uint32_t { kVerbatim = 1, kAligned = 2, kUncompressed = 3 };
inline constexpr int kBlockTypeBits = 3;
inline constexpr int kBlockSizeBits = 24;

// Stream header: one bit for the x86 call translation, then its 32-bit
// translation size in two halves, high first.
inline constexpr int kTranslationSizeHalfBits = 16;
// The translation size Microsoft's compressor writes; the value only bounds
// which call targets the decoder converts back.
inline constexpr int32_t kTranslationSize = 12000000;
// Translation stops after the first 2^30 bytes (32768 frames), and the last
// 10 bytes of each frame are never translated.
inline constexpr uint32_t kTranslationFrameLimit = 32768;
inline constexpr uint32_t kTranslationTailBytes = 10;
inline constexpr uint8_t kCallOpcode = 0xE8;
inline constexpr int kCallOperandBytes = 4;

// The uncompressed block's header carries R0, R1 and R2 as 32-bit values.
inline constexpr int kRepeatOffsetBytes = 4;

inline constexpr uint32_t kNumPositionSlotsByWindow[] = {30, 32, 34, 36, 38, 42, 50};
inline constexpr int kMaxPositionSlots = 50;
inline constexpr int kMaxMainSymbols = kNumChars + kMaxPositionSlots * (1 << kLengthHeaderBits);
// Slots from 36 on all carry 17 extra bits.
inline constexpr int kMaxExtraBits = 17;

inline constexpr uint32_t NumPositionSlots(int window_bits) {
  return kNumPositionSlotsByWindow[window_bits - kMinWindowBits];
}
inline constexpr uint32_t NumMainSymbols(int window_bits) {
  return kNumChars + NumPositionSlots(window_bits) * (1 << kLengthHeaderBits);
}
// The longest distance the encoder uses. The format allows the window size
// less 3 (the largest formatted offset is window size - 1), but 7-Zip's
// decoder gets exactly that distance wrong (two bytes, and no error), so
// matches stop one byte short.
inline constexpr uint32_t kReservedDistances = 3;
inline constexpr uint32_t kDistanceMargin = 1;
inline constexpr uint32_t MaxMatchDistance(int window_bits) {
  return (uint32_t{1} << window_bits) - kReservedDistances - kDistanceMargin;
}

}  // namespace cab::lzx
