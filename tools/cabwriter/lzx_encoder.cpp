#include "lzx_encoder.h"

#include <algorithm>
#include <span>

#include "block_writer.h"
#include "cost_model.h"
#include "e8_translation.h"
#include "folder_window.h"
#include "frame_output.h"
#include "lzx_constants.h"
#include "match_finder.h"
#include "parser.h"

namespace cab::lzx {
namespace {

// The parser works on stretches of this many frames; blocks are made of
// whole frames within a stretch. The format lets a block begin and end
// anywhere, and a block may span several frames (decoders carry a block
// across frame ends); starting every block on a frame boundary puts each
// block header where the bitstream has just been realigned, and keeps an
// odd-sized uncompressed block from ending anywhere but at the stream's end,
// where its pad byte then closes the last data block. Eight frames give the
// block choice room to let a block run long where the statistics hold still.
constexpr uint32_t kFramesPerStretch = 8;
constexpr uint32_t kMaxMatchesPerPosition = 12;

// Items of one frame range, with where each frame's items start.
struct Stretch {
  uint32_t begin;  // uncompressed position
  std::vector<Item> items;
  std::vector<size_t> frame_first_item;   // one per frame, and one past the end
  std::vector<RepeatQueue> frame_queue;   // queue after each frame's items
};

struct BlockChoice {
  uint64_t cost_bits;
  std::vector<uint32_t> ends;  // end frame index of each block (exclusive)
};

class StretchWriter {
 public:
  // With `refine_passes`, each block chosen is parsed that many times more
  // under the costs of its own trees (each pass's) before it is written.
  StretchWriter(std::span<const uint8_t> data, uint32_t num_main, const Parser& parser,
                int refine_passes, FrameOutput& out)
      : data_(data), history_(num_main), parser_(parser), refine_passes_(refine_passes), out_(out) {}

  // Writes the stretch's blocks; `queue` is the repeated-offset queue before
  // them and becomes the one after.
  void Write(const Stretch& stretch, RepeatQueue& queue) {
    const uint32_t frames = static_cast<uint32_t>(stretch.frame_first_item.size() - 1);
    const BlockChoice choice = Choose(stretch, 0, frames);
    uint32_t start = 0;
    for (uint32_t end : choice.ends) {
      if (refine_passes_ > 0) {
        WriteRefinedBlock(stretch, start, end, queue);
      } else {
        WriteBlock(stretch, start, end);
        queue = stretch.frame_queue[end - 1];
      }
      start = end;
    }
  }

 private:
  uint32_t FrameBegin(const Stretch& stretch, uint32_t frame) const {
    return stretch.begin + frame * kFrameSize;
  }
  uint32_t RangeSize(const Stretch& stretch, uint32_t first, uint32_t end) const {
    const uint64_t stop = std::min<uint64_t>(FrameBegin(stretch, 0) + uint64_t{end} * kFrameSize,
                                             data_.size());
    return static_cast<uint32_t>(stop - FrameBegin(stretch, first));
  }

  SymbolCounts Count(const Stretch& stretch, uint32_t first, uint32_t end) const {
    const size_t first_item = stretch.frame_first_item[first];
    return SymbolCounts::Of(stretch.items.data() + first_item,
                            stretch.frame_first_item[end] - first_item);
  }

  // The cheapest split of frames [first, end) into blocks of whole frames:
  // each prefix's cheapest split, from the cheapest split of every shorter
  // prefix and one more block. Every block's trees are costed against the
  // trees before the stretch, a fair guess for how their lengths change.
  BlockChoice Choose(const Stretch& stretch, uint32_t first, uint32_t end) const {
    const uint32_t frames = end - first;
    std::vector<SymbolCounts> frame_counts;
    for (uint32_t frame = first; frame < end; ++frame) {
      frame_counts.push_back(Count(stretch, frame, frame + 1));
    }
    // cost[start * (frames + 1) + stop]: one block of frames [start, stop).
    std::vector<uint64_t> cost(size_t{frames + 1} * (frames + 1), 0);
    for (uint32_t start = 0; start < frames; ++start) {
      SymbolCounts counts;
      for (uint32_t stop = start + 1; stop <= frames; ++stop) {
        counts.Add(frame_counts[stop - 1]);
        const uint64_t compressed = PlanCompressedBlock(counts, history_).cost_bits;
        cost[size_t{start} * (frames + 1) + stop] = std::min(
            compressed, UncompressedBlockCostBits(RangeSize(stretch, first + start, first + stop)));
      }
    }
    std::vector<uint64_t> best(size_t{frames} + 1, UINT64_MAX);
    std::vector<uint32_t> from(size_t{frames} + 1, 0);
    best[0] = 0;
    for (uint32_t stop = 1; stop <= frames; ++stop) {
      for (uint32_t start = 0; start < stop; ++start) {
        const uint64_t total = best[start] + cost[size_t{start} * (frames + 1) + stop];
        if (total < best[stop]) {
          best[stop] = total;
          from[stop] = start;
        }
      }
    }
    BlockChoice choice{best[frames], {}};
    for (uint32_t stop = frames; stop > 0; stop = from[stop]) choice.ends.push_back(first + stop);
    std::reverse(choice.ends.begin(), choice.ends.end());
    return choice;
  }

  void WriteBlock(const Stretch& stretch, uint32_t first, uint32_t end) {
    const uint32_t size = RangeSize(stretch, first, end);
    const CompressedBlockPlan plan = PlanCompressedBlock(Count(stretch, first, end), history_);
    if (UncompressedBlockCostBits(size) < plan.cost_bits) {
      WriteUncompressedBlock(&data_[FrameBegin(stretch, first)], size,
                             stretch.frame_queue[end - 1], out_);
      return;
    }
    const size_t first_item = stretch.frame_first_item[first];
    WriteCompressedBlock(plan, &stretch.items[first_item],
                         stretch.frame_first_item[end] - first_item, size, history_, out_);
  }

  void WriteRefinedBlock(const Stretch& stretch, uint32_t first, uint32_t end,
                         RepeatQueue& queue) {
    const uint32_t begin = FrameBegin(stretch, first);
    const uint32_t size = RangeSize(stretch, first, end);
    const uint32_t num_main = static_cast<uint32_t>(history_.main.size());
    SymbolCounts counts = Count(stretch, first, end);
    std::vector<Item> items;
    RepeatQueue after = queue;
    for (int pass = 0; pass < refine_passes_; ++pass) {
      after = queue;
      items = parser_.Parse(CostModel::FromCounts(counts, num_main), after, begin, begin + size);
      counts = SymbolCounts::Of(items.data(), items.size());
    }
    const CompressedBlockPlan plan = PlanCompressedBlock(counts, history_);
    if (UncompressedBlockCostBits(size) < plan.cost_bits) {
      // No matches here: the queue stays as it is, and the block says so.
      WriteUncompressedBlock(&data_[begin], size, queue, out_);
      return;
    }
    WriteCompressedBlock(plan, items.data(), items.size(), size, history_, out_);
    queue = after;
  }

  std::span<const uint8_t> data_;
  TreeHistory history_;
  const Parser& parser_;
  int refine_passes_;
  FrameOutput& out_;
};

void IndexFrames(Stretch& stretch, const RepeatQueue& start_queue) {
  RepeatQueue queue = start_queue;
  uint64_t position = stretch.begin;
  stretch.frame_first_item.assign(1, 0);
  for (size_t i = 0; i < stretch.items.size(); ++i) {
    if (stretch.items[i].length != 0) queue.Apply(stretch.items[i].value);
    position += ItemSize(stretch.items[i]);
    if (position % kFrameSize == 0 || i + 1 == stretch.items.size()) {
      stretch.frame_first_item.push_back(i + 1);
      stretch.frame_queue.push_back(queue);
    }
  }
}

}  // namespace

EncoderSettings SettingsForWindow(int window_bits) {
  EncoderSettings settings;
  settings.window_bits = window_bits;

  if (window_bits > kDefaultWindowBits) {
    // One pass over each stretch, then three over each block under its own
    // costs: the stretch's further passes gained little for their time.
    settings.refine_passes = 3;
    settings.nice_length = 257;
    settings.max_depth = 128;
    settings.exhaustive_parse = true;
  }
  return settings;
}

// A match found in a stretch may run up to kMaxMatch bytes past its end, so
// the folder is read this far ahead of the stretch being parsed (a parse
// that looks further ahead needs more).
constexpr uint32_t kReadAhead = kFrameSize;
static_assert(kReadAhead >= kMaxMatch);

void Compress(ByteSource& source, const EncoderSettings& settings, FrameSink& sink) {
  const uint64_t total = source.size();
  if (total == 0) return;  // no frames, no stream header
  FolderWindow window(total);
  window.Append(source, static_cast<size_t>(std::min<uint64_t>(kFrameSize, total)));
  // Past the first 2^30 bytes decoders count the frames that end the
  // translation differently (some from the stream's start, some from the
  // first frame they translate), so a folder that long is never translated.
  const bool fits = total <= uint64_t{kTranslationFrameLimit} * kFrameSize;
  const bool translate =
      fits && (settings.translation == EncoderSettings::Translation::kOn ||
               (settings.translation == EncoderSettings::Translation::kAuto &&
                LooksLikeX86Code(window.data(), window.filled())));
  if (translate) TranslateFrameCalls(window.data(), window.filled(), 0, kTranslationSize);
  // The folder up to `end`, read frame by frame, each frame translated as
  // it arrives (the translation works frame by frame too).
  auto read_through = [&](uint64_t end) {
    while (window.filled() < end) {
      const uint64_t start = window.filled();
      const size_t count = static_cast<size_t>(std::min<uint64_t>(kFrameSize, total - start));
      uint8_t* frame = window.Append(source, count);
      if (translate) TranslateFrameCalls(frame, count, start, kTranslationSize);
    }
  };

  FrameOutput out(total);
  BitWriter& bits = out.bits();
  bits.Write(translate ? 1 : 0, 1);
  if (translate) {
    const uint32_t size = static_cast<uint32_t>(kTranslationSize);
    bits.Write(size >> kTranslationSizeHalfBits, kTranslationSizeHalfBits);
    bits.Write(size & 0xFFFF, kTranslationSizeHalfBits);
  }

  const uint32_t size = static_cast<uint32_t>(total);
  const uint32_t num_main = NumMainSymbols(settings.window_bits);
  const uint64_t window_size = uint64_t{1} << settings.window_bits;
  MatchFinder finder(window.data(), size, settings.window_bits,
                     MaxMatchDistance(settings.window_bits), settings.nice_length,
                     settings.max_depth);
  Parser parser(window.data(), size,
                {settings.nice_length, kMaxMatchesPerPosition, settings.gap_matches,
                 settings.exhaustive_parse});
  StretchWriter writer({window.data(), size}, num_main, parser, settings.refine_passes, out);
  RepeatQueue queue;
  CostModel costs = CostModel::Initial(num_main);
  bool first_stretch = true;
  for (uint64_t begin = 0; begin < size; begin += uint64_t{kFramesPerStretch} * kFrameSize) {
    const uint32_t end = static_cast<uint32_t>(
        std::min<uint64_t>(begin + uint64_t{kFramesPerStretch} * kFrameSize, size));
    read_through(std::min<uint64_t>(total, uint64_t{end} + kReadAhead));
    // Nothing reaches back further than the window.
    window.Release(begin > window_size ? begin - window_size : 0);
    parser.CollectMatches(finder, static_cast<uint32_t>(begin), end);
    // The first stretch starts from a guess, so it gets one pass more.
    const int passes = std::max(settings.passes, 1) + (first_stretch ? 1 : 0);
    first_stretch = false;
    Stretch stretch{static_cast<uint32_t>(begin), {}, {}, {}};
    for (int pass = 0; pass < passes; ++pass) {
      RepeatQueue after = queue;
      stretch.items = parser.Parse(costs, after);
      costs = CostModel::FromCounts(SymbolCounts::Of(stretch.items.data(), stretch.items.size()),
                                    num_main);
    }
    IndexFrames(stretch, queue);
    writer.Write(stretch, queue);
    out.Flush(sink);
  }
}

CompressedFrames Compress(const std::vector<uint8_t>& data, const EncoderSettings& settings) {
  MemorySource source(data);
  CompressedFrames frames;
  Compress(source, settings, frames);
  return frames;
}

}  // namespace cab::lzx
