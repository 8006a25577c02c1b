/*
 * Prices and writes the blocks of an LZX stream. Planning turns symbol counts into code lengths,
 * compares the verbatim and aligned forms in bits and keeps the cheaper; writing then emits that
 * plan item by item. Tree lengths travel as differences from a shared history, so a plan has to be
 * written against the same history it was priced with, and writing it moves the history on. Raw
 * storage has its own cost and writer and leaves the history alone.
 */
#include "block_writer.h"

#include "huffman.h"
#include "tree_writer.h"

namespace cab::lzx {
namespace {

constexpr uint32_t kAlignedMask = (1u << kAlignedOffsetBits) - 1;

// Sums frequency times code length: frequencies 5, 2, 1 with lengths 1, 2, 2 give 5 + 4 + 2 = 11
// bits. freqs needs an entry for each length.
uint64_t CodedBits(const std::vector<uint32_t>& freqs, const std::vector<uint8_t>& lengths) {
  uint64_t bits = 0;
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    bits += uint64_t{freqs[symbol]} * lengths[symbol];
  }
  return bits;
}

// BitWriter masks off what does not fit, so a size wider than kBlockSizeBits would be cut
// silently.
void WriteBlockHeader(BlockType type, uint32_t size, BitWriter& bits) {
  bits.Write(static_cast<uint32_t>(type), kBlockTypeBits);
  bits.Write(size, kBlockSizeBits);
}

}  // namespace

CompressedBlockPlan PlanCompressedBlock(const SymbolCounts& counts, const TreeHistory& history) {
  const uint32_t num_main = static_cast<uint32_t>(history.main.size());
  CompressedBlockPlan plan;
  const std::vector<uint32_t> main_freqs(counts.main.begin(), counts.main.begin() + num_main);
  plan.main = BuildCodeLengths(main_freqs, kMaxCodeLength);
  plan.length = BuildCodeLengths(counts.length, kMaxCodeLength);
  plan.aligned = BuildCodeLengths(counts.aligned, kMaxAlignedCodeLength);

  // The ranges must match those in WriteCompressedBlock, or the price would no longer be that of
  // the trees written.
  const uint64_t trees =
      TreeDelta(history.main, plan.main, 0, kMainTreeFirstPart).CostBits() +
      TreeDelta(history.main, plan.main, kMainTreeFirstPart, num_main).CostBits() +
      TreeDelta(history.length, plan.length, 0, kNumSecondaryLengths).CostBits();
  const uint64_t symbols =
      CodedBits(main_freqs, plan.main) + CodedBits(counts.length, plan.length);
  const uint64_t verbatim = trees + symbols + counts.verbatim_footer_bits;
  const uint64_t aligned = trees + symbols + uint64_t{kAlignedTreeSize} * kAlignedLengthBits +
                           counts.aligned_footer_bits + CodedBits(counts.aligned, plan.aligned);
  const uint64_t header = kBlockTypeBits + kBlockSizeBits;
  // Trees and symbols weigh the same on both sides, so aligned wins only if it saves more footer
  // bits than its own tree costs. A tie stays verbatim.
  if (aligned < verbatim) {
    plan.type = BlockType::kAligned;
    plan.cost_bits = header + aligned;
  } else {
    plan.type = BlockType::kVerbatim;
    plan.cost_bits = header + verbatim;
  }
  return plan;
}

uint64_t UncompressedBlockCostBits(uint32_t size) {
  // Header, up to 16 bits of padding, R0..R2, the bytes and a pad byte.
  return kBlockTypeBits + kBlockSizeBits + 16 + kNumRepeatOffsets * kRepeatOffsetBytes * 8 +
         (uint64_t{size} + (size & 1)) * 8;
}

// The items must be the ones counted for the plan: a symbol with code length 0 would write no bits
// and vanish from the stream.
void WriteCompressedBlock(const CompressedBlockPlan& plan, const Item* items, size_t count,
                          uint32_t block_size, TreeHistory& history, FrameOutput& out) {
  BitWriter& bits = out.bits();
  const uint32_t num_main = static_cast<uint32_t>(history.main.size());
  WriteBlockHeader(plan.type, block_size, bits);
  const bool aligned = plan.type == BlockType::kAligned;
  if (aligned) {
    for (uint8_t length : plan.aligned) bits.Write(length, kAlignedLengthBits);
  }
  TreeDelta(history.main, plan.main, 0, kMainTreeFirstPart, true).Write(bits);
  TreeDelta(history.main, plan.main, kMainTreeFirstPart, num_main, true).Write(bits);
  TreeDelta(history.length, plan.length, 0, kNumSecondaryLengths, true).Write(bits);
  // Replaced only after all three deltas are written, since those are taken against the earlier
  // lengths.
  history.main = plan.main;
  history.length = plan.length;

  const std::vector<uint16_t> main_codes = CanonicalCodes(plan.main);
  const std::vector<uint16_t> length_codes = CanonicalCodes(plan.length);
  const std::vector<uint16_t> aligned_codes = CanonicalCodes(plan.aligned);
  for (size_t i = 0; i < count; ++i) {
    const Item& item = items[i];
    if (item.length == 0) {
      bits.Write(main_codes[item.value], plan.main[item.value]);
      out.Advance(1);
      continue;
    }
    const uint32_t slot = PositionSlot(item.value);
    const uint32_t symbol = MatchSymbol(item.length, slot);
    bits.Write(main_codes[symbol], plan.main[symbol]);
    // With LZX's minimum match of 2 and 7 primary lengths, length 8 needs no footer and length 12
    // gets 12 - 2 - 7 = 3.
    if (item.length - kMinMatch >= kNumPrimaryLengths) {
      const uint32_t footer = item.length - kMinMatch - kNumPrimaryLengths;
      bits.Write(length_codes[footer], plan.length[footer]);
    }
    const int extra = ExtraBits(slot);
    const uint32_t footer = item.value - PositionBase(slot);
    // With three aligned bits, footer 45 with 6 extra bits writes 45 >> 3 = 5 plainly, then the
    // code for 45 & 7 = 5. Slots with fewer extra bits stay plain.
    if (aligned && extra >= kAlignedOffsetBits) {
      bits.Write(footer >> kAlignedOffsetBits, extra - kAlignedOffsetBits);
      bits.Write(aligned_codes[footer & kAlignedMask], plan.aligned[footer & kAlignedMask]);
    } else {
      bits.Write(footer, extra);
    }
    out.Advance(item.length);
  }
}

void WriteUncompressedBlock(const uint8_t* data, uint32_t size, const RepeatQueue& queue,
                            FrameOutput& out) {
  BitWriter& bits = out.bits();
  WriteBlockHeader(BlockType::kUncompressed, size, bits);
  // Decoders skip 1 to 16 bits here: a full zero word when the stream is
  // already on a 16-bit boundary.
  if (bits.PendingBits() == 0) {
    bits.Write(0, 16);
  } else {
    bits.AlignTo16();
  }
  uint8_t header[kNumRepeatOffsets * kRepeatOffsetBytes];
  // Least significant byte first: 0x00012345 is stored as 45 23 01 00.
  for (int k = 0; k < kNumRepeatOffsets; ++k) {
    for (int b = 0; b < kRepeatOffsetBytes; ++b) {
      header[k * kRepeatOffsetBytes + b] = static_cast<uint8_t>(queue.r[k] >> (8 * b));
    }
  }
  bits.WriteBytes(header, sizeof header);
  uint32_t done = 0;
  while (done < size) {
    const uint32_t part = std::min(size - done, out.RoomInFrame());
    bits.WriteBytes(data + done, part);
    done += part;
    out.Advance(part);
  }
  // An odd-sized block is followed by one pad byte, so the next block header
  // starts on a 16-bit boundary. This writer puts uncompressed blocks on
  // whole frames, so an odd size only ever ends the stream.
  if (size & 1) out.AppendToLastFrame(0);
}

}  // namespace cab::lzx
