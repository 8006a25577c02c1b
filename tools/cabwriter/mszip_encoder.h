// MSZIP: each 32 KiB block is a complete deflate stream of its own that may
// refer back into the previous block's data.
#pragma once

#include <cstdint>
#include <vector>

#include "byte_source.h"
#include "frame_sink.h"

namespace cab {

// Reads the folder from `source` a block at a time; hands each block to
// `sink`.
void CompressMszip(ByteSource& source, FrameSink& sink);

}  // namespace cab
