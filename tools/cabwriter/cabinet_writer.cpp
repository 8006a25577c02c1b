#include "cabinet_writer.h"

#include <algorithm>
#include <stdexcept>

#include "cabinet_format.h"
#include "checksum.h"

namespace cab {
namespace {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint8_t value) { out_.push_back(value); }
  void U16(uint16_t value) {
    U8(static_cast<uint8_t>(value));
    U8(static_cast<uint8_t>(value >> 8));
  }
  void U32(uint32_t value) {
    U16(static_cast<uint16_t>(value));
    U16(static_cast<uint16_t>(value >> 16));
  }
  void Bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }

 private:
  std::vector<uint8_t>& out_;
};

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> BuildCabinet(const std::vector<FileEntry>& files, uint16_t compression,
                                  const lzx::CompressedFrames& frames, uint64_t folder_size) {
  const size_t blocks = frames.frame_ends.size();
  if (blocks > kMaxDataBlocks) throw std::length_error("too many data blocks");
  uint64_t files_size = 0;
  for (const FileEntry& file : files) files_size += kFileFixedSize + file.name.size() + 1;
  const uint64_t data_start = kHeaderSize + kFolderSize + files_size;
  const uint64_t total = data_start + uint64_t{kDataHeaderSize} * blocks + frames.bytes.size();
  if (total > UINT32_MAX) throw std::length_error("the cabinet would pass 4 GiB");

  std::vector<uint8_t> cabinet;
  cabinet.reserve(static_cast<size_t>(total));
  ByteWriter out(cabinet);
  // CFHEADER: no reserve areas, no previous or next cabinet.
  out.Bytes(kSignature, sizeof kSignature);
  out.U32(0);  // reserved1
  out.U32(static_cast<uint32_t>(total));
  out.U32(0);  // reserved2
  out.U32(kHeaderSize + kFolderSize);  // first CFFILE
  out.U32(0);  // reserved3
  out.U8(kVersionMinor);
  out.U8(kVersionMajor);
  out.U16(1);  // folders
  out.U16(static_cast<uint16_t>(files.size()));
  out.U16(0);  // flags
  out.U16(0);  // set id
  out.U16(0);  // index in set
  // CFFOLDER
  out.U32(static_cast<uint32_t>(data_start));
  out.U16(static_cast<uint16_t>(blocks));
  out.U16(compression);
  // CFFILE entries, all in folder 0, one after the other.
  uint32_t offset = 0;
  for (const FileEntry& file : files) {
    out.U32(file.size);
    out.U32(offset);
    out.U16(0);  // folder index
    out.U16(file.dos_date);
    out.U16(file.dos_time);
    // Archive only: a file never arrives read-only, hidden or as system.
    out.U16(kAttributeArchive | (IsAscii(file.name) ? 0 : kAttributeNameIsUtf8));
    out.Bytes(reinterpret_cast<const uint8_t*>(file.name.data()), file.name.size());
    out.U8(0);
    offset += file.size;
  }
  // CFDATA blocks: checksum over the data, then over the two size fields.
  size_t begin = 0;
  for (size_t block = 0; block < blocks; ++block) {
    const size_t end = frames.frame_ends[block];
    const uint64_t block_start = uint64_t{block} * kDataBlockSize;
    const uint16_t uncompressed =
        static_cast<uint16_t>(std::min<uint64_t>(kDataBlockSize, folder_size - block_start));
    const uint16_t compressed = static_cast<uint16_t>(end - begin);
    uint8_t sizes[4] = {static_cast<uint8_t>(compressed), static_cast<uint8_t>(compressed >> 8),
                        static_cast<uint8_t>(uncompressed),
                        static_cast<uint8_t>(uncompressed >> 8)};
    const uint32_t checksum =
        DataChecksum(sizes, sizeof sizes, DataChecksum(&frames.bytes[begin], end - begin, 0));
    out.U32(checksum);
    out.Bytes(sizes, sizeof sizes);
    out.Bytes(frames.bytes.data() + begin, end - begin);
    begin = end;
  }
  return cabinet;
}

}  // namespace cab
