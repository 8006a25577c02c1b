#pragma once

#include <windows.h>

// Holds a directory open without FILE_SHARE_DELETE, so that nobody can
// delete, rename or swap it while the holder works in it.
class DirectoryHold {
 public:
  DirectoryHold() = default;
  ~DirectoryHold() { Release(); }
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;

  // Opens the directory at path itself, never what a reparse point names.
  bool Acquire(const wchar_t* path);
  void Release();
  bool IsHeld() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};
