#include "workdir/stale_purge.h"

#include "strings/fill_bytes.h"
#include "workdir/directory_hold.h"
#include "workdir/directory_listing.h"
#include "workdir/plain_directory.h"
#include "workdir/scoped_find.h"

namespace {

// The short (8.3) name whenever there is one: it is the shorter path.
const wchar_t* EntryName(const WIN32_FIND_DATAW& record) {
  return record.cAlternateFileName[0] != 0 ? record.cAlternateFileName : record.cFileName;
}

// Exactly "." or ".."; names that only begin with dots are ordinary.
bool IsDotEntry(const wchar_t* name) {
  if (name[0] != L'.') return false;
  return name[1] == 0 || (name[1] == L'.' && name[2] == 0);
}

}  // namespace

void PurgeStaleWorkDirs(const wchar_t* temp_dir, const wchar_t* prefix) {
  PathBuffer pattern;
  if (!CopyInto(pattern, temp_dir) || !AppendTo(pattern, prefix) ||
      !AppendTo(pattern, L"*.*")) {
    return;
  }
  WIN32_FIND_DATAW record;
  FillBytes(&record, 0, sizeof(record));
  // Limiting the search to directories is only a request to the file
  // system; the attribute check below decides.
  ScopedFind find(FindFirstFileExW(pattern.Get(), FindExInfoStandard, &record,
                                   FindExSearchLimitToDirectories, nullptr, 0));
  if (!find) return;

  PathBuffer entry_path;
  do {
    if (!IsPlainDirectory(record.dwFileAttributes)) continue;
    const wchar_t* name = EntryName(record);
    if (IsDotEntry(name)) continue;
    if (!CopyInto(entry_path, temp_dir) || !AppendTo(entry_path, name)) continue;
    DeleteDirectoryTree(entry_path);
  } while (FindNextFileW(find.get(), &record));
}

void DeleteDirectoryTree(PathBuffer& path) {
  const size_t length = BoundedLength(path);
  // Hold the directory itself while its entries go, so it cannot be swapped
  // for a link meanwhile. One that cannot be held this way because a live
  // run holds it (sharing violation) or it is a link by now is left whole.
  // Any other refusal (say, a directory that denies listing in a parent
  // that grants deleting it) gets one RemoveDirectoryW: that removes only an
  // empty directory and never follows a link. Result ignored.
  DirectoryHold hold;
  if (!hold.AcquireForRemoval(path.Get())) {
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_DIRECTORY) {
      RemoveDirectoryW(path.Get());
    }
    return;
  }
  // Room for "\*.*" behind the path, as a directory search would need; a
  // directory too deep for that stays whole.
  if (!AppendTo(path, L"\\*.*")) return;

  wchar_t* const units = path.Get();
  {
    // The entries come through the held handle, not by path.
    DirectoryListing listing(hold.Get());
    while (listing.Next()) {
      const wchar_t* name = listing.Name();
      if (IsDotEntry(name)) continue;
      // Back to the directory's path and its backslash.
      units[length + 1] = 0;
      if (!AppendTo(path, name)) continue;
      // Reparse points go to DeleteFileW, which removes the link itself.
      // Results ignored: what the system refuses to delete stays.
      if (IsPlainDirectory(listing.Attributes())) {
        DeleteDirectoryTree(path);
      } else {
        DeleteFileW(units);
      }
    }
  }
  units[length] = 0;
  hold.ReleaseAndRemove(units);
}
