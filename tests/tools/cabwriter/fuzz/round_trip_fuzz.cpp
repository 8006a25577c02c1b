// libFuzzer target: the writer's LZX (every window) and MSZIP output decoded
// by libmspack in this process must give back exactly what was compressed.
//
// The input's first byte chooses the method (low three bits: 0..6 are LZX
// windows 2^15..2^21, 7 is MSZIP) and, for LZX, the x86 call translation
// (next two bits: on, off, or as the data's start decides). Its second byte
// repeats the rest 1..256 times, up to four frames in all, so that a small
// input still fills several frames and has long matches across them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "byte_source.h"
#include "cabinet_format.h"
#include "cabinet_writer.h"
#include "lzx_constants.h"
#include "lzx_encoder.h"
#include "mspack_decoder.h"
#include "mszip_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "round trip failed: %s %s\n", what, detail.c_str());
  std::abort();
}

Bytes Compress(const Bytes& folder, uint8_t choice, uint16_t& compression) {
  cab::CompressedFrames frames;
  cab::MemorySource source(folder);
  const int method = choice & 7;
  if (method == 7) {
    compression = cab::kCompressMszip;
    cab::CompressMszip(source, frames);
  } else {
    cab::lzx::EncoderSettings settings = cab::lzx::SettingsForWindow(cab::lzx::kMinWindowBits + method);
    using Translation = cab::lzx::EncoderSettings::Translation;
    constexpr Translation kTranslations[] = {Translation::kOn, Translation::kOff,
                                             Translation::kAuto, Translation::kAuto};
    settings.translation = kTranslations[(choice >> 3) & 3];
    compression = static_cast<uint16_t>(cab::kCompressLzx |
                                        settings.window_bits << cab::kCompressionWindowShift);
    cab::lzx::Compress(source, settings, frames);
  }
  if (frames.frame_ends.size() != (folder.size() + cab::kDataBlockSize - 1) / cab::kDataBlockSize) {
    Fail("frame count", std::to_string(frames.frame_ends.size()));
  }
  const std::vector<cab::FileEntry> files{
      {"data.bin", static_cast<uint32_t>(folder.size()), 0x21, 0}};
  return cab::BuildCabinet(files, compression, frames, folder.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return -1;  // not kept in the corpus
  const uint8_t choice = input[0];
  constexpr size_t kLargestFolder = 4 * cab::kDataBlockSize;
  Bytes folder;
  for (int copies = 1 + input[1]; copies > 0 && folder.size() < kLargestFolder; --copies) {
    folder.insert(folder.end(), input + 2, input + size);
  }
  if (folder.size() > kLargestFolder) folder.resize(kLargestFolder);
  uint16_t compression = 0;
  const Bytes cabinet = Compress(folder, choice, compression);
  std::string error;
  const std::vector<cab::test::DecodedFile> decoded = cab::test::DecodeWithMspack(cabinet, error);
  const std::string method = "method " + std::to_string(compression) + ", " +
                             std::to_string(folder.size()) + " bytes";
  if (decoded.size() != 1) Fail("libmspack:", error + " (" + method + ")");
  if (decoded[0].data != folder) Fail("decoded bytes differ", "(" + method + ")");
  return 0;
}
