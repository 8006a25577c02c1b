// LZX compression of a whole cabinet folder: the stream header, then blocks
// chosen by cost, cut into 32 KiB frames, one per cabinet data block. The
// folder is read and the frames handed on as the encoder goes, so its
// memory is the window's, the match finder's and a stretch's, whatever the
// folder's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_source.h"
#include "frame_sink.h"
#include "lzx_constants.h"

namespace cab::lzx {

struct EncoderSettings {
  int window_bits = kDefaultWindowBits;
  // Passes of the parser over each stretch: the first under the previous
  // stretch's costs, each further one under the costs of the one before
  // (at least one).
  int passes = 1;
  // Passes over each block once blocks are chosen, under its own costs.
  int refine_passes = 0;
  // Whether the parse weighs a match, a literal and the same distance again.
  bool gap_matches = true;
  // Whether the parse weighs every length of every repeat and match and the
  // gap after each, not only the most promising (see ParserSettings).
  bool exhaustive_parse = false;
  // A match this long is taken without weighing others: tables and
  // resources repeat in long runs, which a shorter cut parses greedily.
  uint32_t nice_length = 64;
  uint32_t max_depth = 16;
  // Whether to apply the x86 call translation (default: when the data
  // begins with an x86 program).
  enum class Translation { kAuto, kOn, kOff } translation = Translation::kAuto;
};

// The settings for a window: the default window and smaller ones compress
// at several megabytes a second; a larger window is asked for to make the
// cabinet smaller still, so its parse searches deeper and iterates more.
EncoderSettings SettingsForWindow(int window_bits);

using cab::CompressedFrames;

// Compresses the folder `source` holds (all files in order), handing each
// frame to `sink` as soon as it is written.
void Compress(ByteSource& source, const EncoderSettings& settings, FrameSink& sink);

// The same for a folder in memory.
CompressedFrames Compress(const std::vector<uint8_t>& data, const EncoderSettings& settings);

}  // namespace cab::lzx
