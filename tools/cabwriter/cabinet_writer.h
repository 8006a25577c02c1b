// A cabinet of one folder: header, folder, file entries, data blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "frame_sink.h"

namespace cab {

struct FileEntry {
  std::string name;  // stored as it is: ASCII, or UTF-8 with its attribute
  uint32_t size;
  uint16_t dos_date;
  uint16_t dos_time;
};

// Writes the cabinet to `out` as its data blocks arrive: the header and file
// entries first (the cabinet's size, unknown until the end, patched in
// then), each frame given to Frame() as one data block.
class CabinetWriter final : public FrameSink {
 public:
  // `folder_size` is the folder's uncompressed size (one data block per
  // 32 KiB of it); `compression` is the folder's CFFOLDER typeCompress.
  CabinetWriter(const std::vector<FileEntry>& files, uint16_t compression, uint64_t folder_size,
                ByteSink& out);

  void Frame(const uint8_t* bytes, size_t size) override;

  // After the last data block: checks that every one came, and writes the
  // cabinet's size into its header.
  void Finish();

 private:
  ByteSink& out_;
  uint64_t folder_size_;
  uint32_t blocks_;
  uint32_t blocks_written_ = 0;
  uint64_t size_ = 0;  // bytes written
};

// The whole cabinet in memory, from frames in memory.
std::vector<uint8_t> BuildCabinet(const std::vector<FileEntry>& files, uint16_t compression,
                                  const CompressedFrames& frames, uint64_t folder_size);

}  // namespace cab
