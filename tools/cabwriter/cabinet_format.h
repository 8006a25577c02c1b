// The numbers of the cabinet file format.
#pragma once

#include <cstdint>

namespace cab {

inline constexpr uint8_t kSignature[4] = {'M', 'S', 'C', 'F'};
inline constexpr uint8_t kVersionMinor = 3;
inline constexpr uint8_t kVersionMajor = 1;

inline constexpr uint32_t kHeaderSize = 36;     // CFHEADER without reserve fields
inline constexpr uint32_t kFolderSize = 8;      // CFFOLDER
inline constexpr uint32_t kFileFixedSize = 16;  // CFFILE before its name
inline constexpr uint32_t kDataHeaderSize = 8;  // CFDATA before its bytes

// Each data block holds 32 KiB of uncompressed data, the last one less.
inline constexpr uint32_t kDataBlockSize = 32768;
inline constexpr uint32_t kMaxDataBlocks = 65535;  // cCFData is 16 bits
inline constexpr uint32_t kMaxNameBytes = 255;
inline constexpr uint32_t kMaxFiles = 65535;  // cFiles is 16 bits

enum CompressionType : uint16_t {
  kCompressNone = 0,
  kCompressMszip = 1,
  kCompressLzx = 3,
};
inline constexpr int kCompressionWindowShift = 8;  // LZX window bits live in bits 8..12

// File attributes.
inline constexpr uint16_t kAttributeArchive = 0x20;
inline constexpr uint16_t kAttributeNameIsUtf8 = 0x80;

// MSZIP: each block is "CK" and a deflate stream that may refer back into
// the previous block's 32 KiB.
inline constexpr uint8_t kMszipSignature[2] = {'C', 'K'};

// DOS dates count years from 1980 and seconds in twos.
inline constexpr int kDosEpochYear = 1980;
inline constexpr int kDosLastYear = 2107;

}  // namespace cab
