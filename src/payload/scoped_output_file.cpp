#include "payload/scoped_output_file.h"

namespace {

// DELETE is what MarkDeleteOnClose needs on the handle; sharing for deletion
// only keeps every other reader and writer out while we write.
HANDLE CreateForWriting(const wchar_t* path, DWORD disposition) {
  return CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A new, empty file at path, replacing one that is there. A path that is
// free (the usual case: the work directory is new) is created outright, and
// only an existing file is replaced: replacing truncates, and under Wine on
// Linux file systems a truncated file makes its close wait until every byte
// written after it is on disk, most of a second for a large archive.
HANDLE CreateAlways(const wchar_t* path) {
  HANDLE handle = CreateForWriting(path, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    handle = CreateForWriting(path, CREATE_ALWAYS);
  }
  return handle;
}

}  // namespace

ScopedOutputFile::ScopedOutputFile() : handle_(INVALID_HANDLE_VALUE) {}

ScopedOutputFile::~ScopedOutputFile() { Close(); }

bool ScopedOutputFile::Open(const wchar_t* path) {
  // The file open until now stays on disk with what was written to it.
  Close();
  if (!CopyInto(path_, path)) return false;
  handle_ = CreateAlways(path_.Get());
  if (handle_ == INVALID_HANDLE_VALUE) {
    path_.Clear();
    return false;
  }
  return true;
}

bool ScopedOutputFile::MarkDeleteOnClose() {
  if (!IsOpen()) return false;
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition,
                                    sizeof(disposition)) != FALSE;
}

HANDLE ScopedOutputFile::Duplicate() const {
  if (!IsOpen()) return INVALID_HANDLE_VALUE;
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  // Same rights as ours (write and delete), not inherited by children.
  if (!DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return duplicate;
}

void ScopedOutputFile::Close() {
  if (IsOpen()) {
    HANDLE old = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    CloseHandle(old);  // ignore errors.
  }
  path_.Clear();
}
