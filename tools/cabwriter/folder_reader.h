// The files of a folder: listed before anything is written (their sizes go
// into the cabinet's header), then read one after the other, in pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_source.h"

namespace cab {

struct InputFile {
  std::string path;
  uint64_t size;
  int64_t modified;  // seconds since 1970
};

// Throws InputError when `path` is not a regular file that can be read.
InputFile ListInputFile(const std::string& path);

// The listed files' bytes, one file after the other. A file whose size is
// no longer the listed one (it grew or shrank since, or while it was read)
// is refused with InputError, as is one that cannot be read.
class FolderReader final : public ByteSource {
 public:
  explicit FolderReader(const std::vector<InputFile>& files);
  ~FolderReader() override;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  uint64_t size() const override { return size_; }
  void Read(uint8_t* out, size_t count) override;

  // After the last byte: checks the files not read yet (empty ones) and that
  // no file grew at its end.
  void Finish();

 private:
  void Open();
  void Close();
  // Moves past each file read to its end, once it shows no more bytes.
  void PassReadFiles();

  const std::vector<InputFile>& files_;
  uint64_t size_ = 0;
  size_t index_ = 0;        // the file being read
  uint64_t done_ = 0;       // bytes of it read
  int fd_ = -1;
};

}  // namespace cab
