/*
 * Runs a cabinet held in memory through libmspack by way of temporary files. The bytes are written
 * to disk, opened by the decoder, and each listed file is extracted to one shared output path and
 * read back before the next overwrites it.
 */
#include "mspack_decoder.h"

#include <mspack.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace cab::test {
namespace {

std::string TempPath(const char* what) {
  char path[] = "/tmp/cabwriter-test-XXXXXX";
  // Creates the file as well as the name, which keeps the base name reserved until it is removed
  // at the end.
  const int fd = mkstemp(path);
  close(fd);
  return std::string(path) + what;
}

}  // namespace

std::vector<DecodedFile> DecodeWithMspack(const std::vector<uint8_t>& cabinet, std::string& error) {
  std::vector<DecodedFile> files;
  const std::string base = TempPath("");
  const std::string cab_path = base + ".cab";
  const std::string out_path = base + ".out";
  {
    // The inner scope closes the stream, so the bytes are flushed before the decoder opens the
    // path.
    std::ofstream out(cab_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(cabinet.data()), static_cast<long>(cabinet.size()));
  }
  mscab_decompressor* decoder = mspack_create_cab_decompressor(nullptr);
  mscabd_cabinet* opened = decoder->open(decoder, const_cast<char*>(cab_path.c_str()));
  if (opened == nullptr) {
    error = "open failed: " + std::to_string(decoder->last_error(decoder));
  } else {
    for (mscabd_file* file = opened->files; file != nullptr; file = file->next) {
      if (decoder->extract(decoder, file, const_cast<char*>(out_path.c_str())) != MSPACK_ERR_OK) {
        error = std::string("extract failed for ") + file->filename + ": " +
                std::to_string(decoder->last_error(decoder));
        // Drops the files already decoded, so a failure partway never returns a partial list.
        files.clear();
        break;
      }
      std::ifstream in(out_path, std::ios::binary);
      DecodedFile decoded{file->filename,
                          {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
                          file->attribs, file->date_y, file->date_m, file->date_d,
                          file->time_h, file->time_m, file->time_s};
      files.push_back(std::move(decoded));
    }
    // Frees the file list the loop walked, so names had to be copied into strings before this.
    decoder->close(decoder, opened);
  }
  mspack_destroy_cab_decompressor(decoder);
  std::remove(cab_path.c_str());
  std::remove(out_path.c_str());
  std::remove(base.c_str());
  return files;
}

}  // namespace cab::test
