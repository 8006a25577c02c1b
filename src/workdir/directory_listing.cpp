/*
 * Walks a directory in batches: Next steps through the records in the buffer by their relative
 * offsets and calls Refill once a record's NextEntryOffset is 0. The name is copied out of each
 * record, because records carry no terminator.
 */
#include "workdir/directory_listing.h"

namespace {

// Copies a counted name into a terminated one; false when it does not fit.
bool CopyCounted(BoundedString<256>& destination, const wchar_t* source, DWORD bytes) {
  const DWORD units = bytes / sizeof(wchar_t);
  // Equality is refused too, since the terminator needs a unit of its own.
  if (units >= destination.Capacity()) return false;
  wchar_t* const out = destination.Get();
  for (DWORD i = 0; i < units; ++i) out[i] = source[i];
  out[units] = 0;
  return true;
}

}  // namespace

bool DirectoryListing::Refill() {
  // The restart class rewinds the handle's scan, so a new listing on a handle already listed
  // begins at its first entry.
  const FILE_INFO_BY_HANDLE_CLASS kind =
      first_ ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
  first_ = false;
  offset_ = 0;
  return GetFileInformationByHandleEx(directory_, kind, records_, sizeof(records_)) != FALSE;
}

bool DirectoryListing::Next() {
  for (;;) {
    if (first_) {
      if (!Refill()) return false;
    } else if (next_offset_ == 0) {
      // The batch is used up; ERROR_NO_MORE_FILES ends the listing.
      if (!Refill()) return false;
    } else {
      offset_ += next_offset_;
    }
    const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(records_ + offset_);
    next_offset_ = record->NextEntryOffset;
    attributes_ = record->FileAttributes;
    const bool copied =
        record->ShortNameLength != 0
            ? CopyCounted(name_, record->ShortName, record->ShortNameLength)
            : CopyCounted(name_, record->FileName, record->FileNameLength);
    // A name that does not fit is passed over, and the listing goes on.
    if (copied) return true;
  }
}
