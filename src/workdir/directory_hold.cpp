#include "workdir/directory_hold.h"

#include "strings/fill_bytes.h"
#include "workdir/plain_directory.h"

namespace {

// Listing access counts in the sharing check, so a second open that asks
// for delete access fails while the hold lasts (attribute access alone
// would not).
constexpr DWORD kHoldAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Never FILE_SHARE_DELETE: no one may delete or rename the directory.
constexpr DWORD kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Judges what the handle refers to. The path is asked as well: some file
// systems (Wine's view of a Unix symbolic link) open a link's target even
// when the link itself was asked for, yet still report the link by path.
bool HoldsPlainDirectory(HANDLE handle, const wchar_t* path) {
  FILE_ATTRIBUTE_TAG_INFO info;
  FillBytes(&info, 0, sizeof(info));
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info))) {
    return false;
  }
  if (!IsPlainDirectory(info.FileAttributes)) return false;
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && IsPlainDirectory(attributes);
}

}  // namespace

bool DirectoryHold::Open(const wchar_t* path, DWORD access) {
  Release();
  const HANDLE handle =
      CreateFileW(path, access, kHoldShare, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!HoldsPlainDirectory(handle, path)) {
    CloseHandle(handle);
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  handle_ = handle;
  can_delete_ = (access & DELETE) != 0;
  return true;
}

bool DirectoryHold::Acquire(const wchar_t* path) { return Open(path, kHoldAccess); }

// Delete access is what makes the open collide with a live run's hold, so a
// directory that refuses it is not held, and so not entered, at all.
bool DirectoryHold::AcquireForRemoval(const wchar_t* path) {
  return Open(path, kHoldAccess | DELETE);
}

void DirectoryHold::ReleaseAndRemove(const wchar_t* path) {
  if (!IsHeld()) return;
  bool removed = false;
  if (can_delete_) {
    // The directory goes when the handle closes, if it is empty by then.
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    removed = SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition,
                                         sizeof(disposition)) != FALSE;
  }
  Release();
  // Where the handle could not do it: RemoveDirectoryW removes only an
  // empty directory, or a link itself, never what a link points to.
  if (!removed) RemoveDirectoryW(path);
}

void DirectoryHold::Release() {
  if (handle_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  can_delete_ = false;
}
