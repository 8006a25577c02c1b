#pragma once

#include <windows.h>

// Holds a directory open without FILE_SHARE_DELETE, so that nobody can
// delete, rename or swap it while the holder works in it. The handle is
// opened on the directory itself, never on what a reparse point names, and
// only a plain directory (not a reparse point) is held.
class DirectoryHold {
 public:
  DirectoryHold() = default;
  ~DirectoryHold() { Release(); }
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;

  // The hold of a run on its own work directory. False when the path cannot
  // be opened that way (a sharing violation: someone else holds it) or is
  // not a plain directory (ERROR_DIRECTORY); the last error then says why.
  bool Acquire(const wchar_t* path);
  // The hold of the clean-up walk: as Acquire, with delete access as well,
  // so that it fails while a live run holds the directory, and so that
  // ReleaseAndRemove can remove it through the handle. The holder lists the
  // directory through Get(): a search by path opens the directory without
  // FILE_SHARE_DELETE and would collide with this hold.
  bool AcquireForRemoval(const wchar_t* path);
  // Removes the held directory if it is empty (through the handle, or right
  // after closing it when that was refused) and releases the hold.
  // Results are ignored: a directory that still holds entries stays.
  void ReleaseAndRemove(const wchar_t* path);
  void Release();
  bool IsHeld() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }

 private:
  bool Open(const wchar_t* path, DWORD access);

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool can_delete_ = false;
};
