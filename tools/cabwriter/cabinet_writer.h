// A cabinet of one folder: header, folder, file entries, data blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lzx_encoder.h"

namespace cab {

struct FileEntry {
  std::string name;  // stored as it is: ASCII, or UTF-8 with its attribute
  uint32_t size;
  uint16_t dos_date;
  uint16_t dos_time;
};

// `frames` holds one data block per 32 KiB of the folder's uncompressed
// data; `compression` is the folder's CFFOLDER typeCompress value.
std::vector<uint8_t> BuildCabinet(const std::vector<FileEntry>& files, uint16_t compression,
                                  const lzx::CompressedFrames& frames, uint64_t folder_size);

}  // namespace cab
