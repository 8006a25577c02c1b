#pragma once

#include <windows.h>

#include "strings/bounded_string.h"

// Lists a directory through an open handle to it, so the entries are those
// of the directory held, whatever its path names by now. Works on the
// caller's stack; nothing is allocated.
class DirectoryListing {
 public:
  explicit DirectoryListing(HANDLE directory) : directory_(directory) {}
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // Moves to the next entry; false at the end or when listing fails.
  bool Next();
  // The entry's short (8.3) name when it has one, its long name otherwise.
  const wchar_t* Name() const { return name_.Get(); }
  DWORD Attributes() const { return attributes_; }

 private:
  bool Refill();

  HANDLE directory_;
  bool first_ = true;
  DWORD offset_ = 0;
  DWORD next_offset_ = 0;
  DWORD attributes_ = 0;
  BoundedString<256> name_;
  // Room for several records of the longest name (255 units).
  alignas(8) unsigned char records_[2048];
};
