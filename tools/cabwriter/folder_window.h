// The folder as the LZX encoder sees it: one address range as long as the
// folder, so the match finder and the parser index it by folder position,
// of which only the part the window still reaches takes memory. It fills
// from the front as the source is read; the pages behind the window are
// given back. The bytes just past the folder's end read as zero (a match
// search looks at the byte after the longest match it compares); an
// inaccessible page after them stops any read further out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_source.h"

namespace cab::lzx {

class FolderWindow {
 public:
  // Reserves addresses for `size` bytes; takes no memory yet.
  explicit FolderWindow(uint64_t size);
  ~FolderWindow();
  FolderWindow(const FolderWindow&) = delete;
  FolderWindow& operator=(const FolderWindow&) = delete;

  // Position 0 of the folder.
  uint8_t* data() const { return base_; }
  // How many bytes have been read in.
  uint64_t filled() const { return filled_; }

  // Reads the next `count` bytes from `source`; returns where they start.
  uint8_t* Append(ByteSource& source, size_t count);

  // Gives back the memory of the positions before `position` (whole pages),
  // which nothing reads again.
  void Release(uint64_t position);

 private:
  uint8_t* base_ = nullptr;
  uint64_t reserved_ = 0;   // bytes of address range, whole pages, the guard page last
  uint64_t size_ = 0;
  uint64_t filled_ = 0;
  uint64_t writable_ = 0;   // the first pages, up to here, may be written
  uint64_t released_ = 0;   // and those before this are given back
  uint64_t page_ = 0;
};

}  // namespace cab::lzx
