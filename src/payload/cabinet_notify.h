#pragma once

#include <windows.h>
#include <fdi.h>
#include <stdint.h>

#include "payload/scoped_output_file.h"

// What FDICopy hands back to CabNotify: where the cabinet's file goes and
// whether it arrived whole.
struct CabinetCopyContext {
  // The caller's destination path; every file of the cabinet goes there.
  const wchar_t* destination_path;
  // The destination; its duplicate handle is lent to the library.
  ScopedOutputFile output;
  // The bytes the library announced for the file it is writing.
  uint32_t announced_size;
  // True once the file the library last started writing was closed holding
  // exactly the announced bytes; a further file sets it back to false.
  bool file_completed;
  // The attributes stored for the completed file, those that carry over.
  DWORD stored_attributes;
};

// The library's notification callback. Copies every file of the cabinet to
// the context's destination path, never under its stored name, and gives
// the destination the stored creation time once complete.
INT_PTR DIAMONDAPI CabNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION notification);

// Gives the completed destination its stored attributes, through the handle
// the context owns. Called only once the expansion is accepted, so that no
// read-only file stands in the way of a later file or of its own removal.
void ApplyStoredAttributes(const CabinetCopyContext& context);
