// MSZIP: each 32 KiB block is a complete deflate stream of its own that may
// refer back into the previous block's data.
#pragma once

#include <cstdint>
#include <vector>

#include "lzx_encoder.h"
#include "progress_line.h"

namespace cab {

// `progress`, when given, hears how many bytes are compressed, once per block.
lzx::CompressedFrames CompressMszip(const std::vector<uint8_t>& data,
                                    const ProgressCallback& progress = nullptr);

}  // namespace cab
