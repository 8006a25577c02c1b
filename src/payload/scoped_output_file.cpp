#include "payload/scoped_output_file.h"

ScopedOutputFile::ScopedOutputFile() : handle_(INVALID_HANDLE_VALUE) {}

ScopedOutputFile::~ScopedOutputFile() { Close(); }

bool ScopedOutputFile::Open(const wchar_t* path) {
  // The file open until now stays on disk with what was written to it.
  Close();
  if (!CopyInto(path_, path)) return false;
  // DELETE is what MarkDeleteOnClose needs on this handle; sharing for
  // deletion only keeps every other reader and writer out while we write.
  handle_ = CreateFileW(path_.Get(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
