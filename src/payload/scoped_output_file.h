#pragma once

#include <windows.h>

#include "strings/bounded_string.h"

// Owns one file that the payload writes into the work directory: its path and
// a handle opened for writing and deletion, closed on every way out.
//
// A file whose writing failed is marked through the same handle so that the
// system deletes it when its last handle closes. A duplicate of the handle can
// be lent to a consumer that closes it by itself (the cabinet library), while
// the owner keeps its own handle and with it the power to mark the file.
//
// No operation calls SetLastError: after a failed Open the thread's last error
// is the one the failing system call left.
class ScopedOutputFile {
 public:
  ScopedOutputFile();
  ~ScopedOutputFile();
  ScopedOutputFile(const ScopedOutputFile&) = delete;
  ScopedOutputFile& operator=(const ScopedOutputFile&) = delete;

  // Closes any open file (it stays on disk as written), then creates path
  // afresh, replacing an existing file. A path of 260 units or more fails
  // without any system call.
  bool Open(const wchar_t* path);
  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  // The system deletes the open file once every handle to it has closed.
  bool MarkDeleteOnClose();
  // A new handle to the open file, owned by the caller, or
  // INVALID_HANDLE_VALUE.
  HANDLE Duplicate() const;
  HANDLE GetHandle() const { return handle_; }
  // The open file's path; empty when closed.
  const wchar_t* Path() const { return path_.Get(); }
  // Closes the handle if one is held. Makes no system call when closed, so
  // it never disturbs the last error then.
  void Close();

 private:
  PathBuffer path_;
  HANDLE handle_;
};
