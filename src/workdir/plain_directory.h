#pragma once

#include <windows.h>

// A directory that is not a reparse point (no junction, no symbolic link):
// the only kind of entry the work-directory code ever descends into.
inline bool IsPlainDirectory(DWORD attributes) {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
         FILE_ATTRIBUTE_DIRECTORY;
}
