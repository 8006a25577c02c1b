/*
 * Lays out a one-folder cabinet in a forward pass: the constructor writes everything before the
 * data, each Frame() call adds a checksummed block, and Finish() fills in the total. The block
 * count is worked out from the folder size up front, because the folder record goes out before any
 * data; Frame() refuses a block beyond that count and Finish() refuses too few. size_ grows with
 * the output and becomes the patched value. BuildCabinet() runs the same sequence over frames
 * already in memory.
 */
#include "cabinet_writer.h"

#include <algorithm>
#include <stdexcept>

#include "cabinet_format.h"
#include "checksum.h"

namespace cab {
namespace {

// Little-endian fields, gathered for one write.
class ByteWriter {
 public:
  void U8(uint8_t value) { bytes_.push_back(value); }
  void U16(uint16_t value) {
    U8(static_cast<uint8_t>(value));
    U8(static_cast<uint8_t>(value >> 8));
  }
  void U32(uint32_t value) {
    U16(static_cast<uint16_t>(value));
    U16(static_cast<uint16_t>(value >> 16));
  }
  void Bytes(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Where CFHEADER's cbCabinet lies.
constexpr uint64_t kCabinetSizeOffset = 8;

bool IsAscii(const std::string& text) {
  // The char must be unsigned: where plain char is signed, no byte would ever reach 0x80.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

CabinetWriter::CabinetWriter(const std::vector<FileEntry>& files, uint16_t compression,
                             uint64_t folder_size, ByteSink& out)
    : out_(out), folder_size_(folder_size) {
  // Rounds up: 32,769 bytes make two blocks, and an empty folder makes none.
  const uint64_t blocks = (folder_size + kDataBlockSize - 1) / kDataBlockSize;
  if (blocks > kMaxDataBlocks) throw std::length_error("too many data blocks");
  blocks_ = static_cast<uint32_t>(blocks);
  uint64_t files_size = 0;
  // Has to match what the entry loop below writes, the name's closing zero byte included, since
  // data_start rests on it. One file named "a.txt" gives 36 + 8 + 16 + 5 + 1 = 66.
  for (const FileEntry& file : files) files_size += kFileFixedSize + file.name.size() + 1;
  const uint64_t data_start = kHeaderSize + kFolderSize + files_size;

  ByteWriter header;
  // CFHEADER: no reserve areas, no previous or next cabinet.
  header.Bytes(kSignature, sizeof kSignature);
  header.U32(0);  // reserved1
  // Sits at byte 8, after the signature and reserved1; kCabinetSizeOffset must follow if fields
  // before it change.
  header.U32(0);  // cbCabinet, once the data blocks are out
  header.U32(0);  // reserved2
  header.U32(kHeaderSize + kFolderSize);  // first CFFILE
  header.U32(0);  // reserved3
  header.U8(kVersionMinor);
  header.U8(kVersionMajor);
  header.U16(1);  // folders
  header.U16(static_cast<uint16_t>(files.size()));
  header.U16(0);  // flags
  header.U16(0);  // set id
  header.U16(0);  // index in set
  // CFFOLDER
  header.U32(static_cast<uint32_t>(data_start));
  header.U16(static_cast<uint16_t>(blocks_));
  header.U16(compression);
  // CFFILE entries, all in folder 0, one after the other.
  uint32_t offset = 0;
  for (const FileEntry& file : files) {
    header.U32(file.size);
    header.U32(offset);
    header.U16(0);  // folder index
    header.U16(file.dos_date);
    header.U16(file.dos_time);
    // Archive only: a file never arrives read-only, hidden or as system.
    header.U16(kAttributeArchive | (IsAscii(file.name) ? 0 : kAttributeNameIsUtf8));
    header.Bytes(reinterpret_cast<const uint8_t*>(file.name.data()), file.name.size());
    header.U8(0);
    // Each file starts in the folder where the one before it ends, so entries must be in the order
    // of the folder's data.
    offset += file.size;
  }
  out_.Write(header.bytes().data(), header.bytes().size());
  size_ = header.bytes().size();
}

void CabinetWriter::Frame(const uint8_t* bytes, size_t size) {
  // Also keeps block_start below folder_size_, so the subtraction below cannot wrap.
  if (blocks_written_ == blocks_) throw std::logic_error("more data blocks than the folder holds");
  if (size > UINT16_MAX) throw std::length_error("a data block of more than 65,535 bytes");
  // CFDATA: checksum over the data, then over the two size fields.
  const uint64_t block_start = uint64_t{blocks_written_} * kDataBlockSize;
  // A folder of 40,000 bytes has blocks of 32,768 and 7,232.
  const uint16_t uncompressed =
      static_cast<uint16_t>(std::min<uint64_t>(kDataBlockSize, folder_size_ - block_start));
  const uint16_t compressed = static_cast<uint16_t>(size);
  const uint8_t sizes[4] = {static_cast<uint8_t>(compressed), static_cast<uint8_t>(compressed >> 8),
                            static_cast<uint8_t>(uncompressed),
                            static_cast<uint8_t>(uncompressed >> 8)};
  // The inner result seeds the outer call; the sizes are summed in the same byte order in which
  // they are written.
  const uint32_t checksum = DataChecksum(sizes, sizeof sizes, DataChecksum(bytes, size, 0));
  ByteWriter header;
  header.U32(checksum);
  header.Bytes(sizes, sizeof sizes);
  size_ += header.bytes().size() + size;
  // Checked before this block is written, and keeps the 32-bit cast in Finish() exact.
  if (size_ > UINT32_MAX) throw std::length_error("the cabinet would pass 4 GiB");
  out_.Write(header.bytes().data(), header.bytes().size());
  out_.Write(bytes, size);
  ++blocks_written_;
}

void CabinetWriter::Finish() {
  if (blocks_written_ != blocks_) throw std::logic_error("a data block is missing");
  ByteWriter field;
  field.U32(static_cast<uint32_t>(size_));
  out_.Patch(kCabinetSizeOffset, field.bytes().data(), field.bytes().size());
}

std::vector<uint8_t> BuildCabinet(const std::vector<FileEntry>& files, uint16_t compression,
                                  const CompressedFrames& frames, uint64_t folder_size) {
  MemorySink out;
  CabinetWriter writer(files, compression, folder_size, out);
  size_t begin = 0;
  // Ends are cumulative: 100 and 250 mean frames of 100 and 150 bytes.
  for (size_t end : frames.frame_ends) {
    writer.Frame(frames.bytes.data() + begin, end - begin);
    begin = end;
  }
  writer.Finish();
  return out.Take();
}

}  // namespace cab
