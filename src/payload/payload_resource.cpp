#include "payload/payload_resource.h"

#include "payload/scoped_output_file.h"
#include "strings/no_case.h"

namespace {

// Writes one chunk. A write may take fewer bytes than asked, as on a disk
// that is filling up; the rest of the chunk goes to the next call. A call
// that succeeds without taking a single byte would repeat for ever, so it
// counts as failed, as a disk-full error when the system named none.
bool WriteChunk(HANDLE file, const unsigned char* bytes, DWORD count) {
  while (count > 0) {
    DWORD written = 0;
    SetLastError(ERROR_SUCCESS);
    if (!WriteFile(file, bytes, count, &written, nullptr)) return false;
    if (written == 0 || written > count) {
      if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_DISK_FULL);
      return false;
    }
    bytes += written;
    count -= written;
  }
  return true;
}

// Straight from the loaded image, in order, at most kWriteChunkSize bytes
// per call: no buffer of our own, however large the archive.
bool WriteAllBytes(HANDLE file, const unsigned char* bytes, uint64_t size) {
  for (uint64_t offset = 0; offset < size;) {
    const uint64_t left = size - offset;
    const DWORD chunk = left < kWriteChunkSize ? static_cast<DWORD>(left) : kWriteChunkSize;
    if (!WriteChunk(file, bytes + offset, chunk)) return false;
    offset += chunk;
  }
  return true;
}

// Ends the enumeration. Windows then reports ERROR_RESOURCE_ENUM_USER_STOP
// itself; Wine's enumeration does not, and leaves whatever error came last.
// Setting it here gives the caller the same last error on both, and the
// reason for a failed write stays in the context's last_error.
BOOL StopEnumeration() {
  SetLastError(ERROR_RESOURCE_ENUM_USER_STOP);
  return FALSE;
}

// Deletes a file whose writing failed and returns false. The caller reads
// the failure's error, not one from the clean-up.
bool DiscardFile(ScopedOutputFile& file) {
  const DWORD error = GetLastError();
  file.MarkDeleteOnClose();
  file.Close();
  SetLastError(error);
  return false;
}

}  // namespace

PayloadResource::PayloadResource(HMODULE module, LPCWSTR type, LPCWSTR name)
    : resource_(nullptr), module_(module) {
  resource_ = FindResourceW(module, name, type);
}

size_t PayloadResource::Size() const { return SizeofResource(module_, resource_); }

bool PayloadResource::WriteToDisk(const wchar_t* destination) const {
  HGLOBAL loaded = LoadResource(module_, resource_);
  if (loaded == nullptr) return false;
  const void* bytes = LockResource(loaded);
  if (bytes == nullptr) return false;

  ScopedOutputFile file;
  if (!file.Open(destination)) return false;
  // 0 is both the size of an empty resource and SizeofResource's failure;
  // only the failure sets the last error. A failed read must not pass for an
  // empty resource: the caller would take an empty file for the payload.
  SetLastError(ERROR_SUCCESS);
  const uint64_t size = SizeofResource(module_, resource_);
  if (size == 0 && GetLastError() != ERROR_SUCCESS) return DiscardFile(file);
  if (size == 0) {
    file.Close();
    return true;
  }
  if (!WriteAllBytes(file.GetHandle(), static_cast<const unsigned char*>(bytes), size)) {
    return DiscardFile(file);
  }
  file.Close();
  return true;
}

BOOL CALLBACK ExtractPayloadResource(HMODULE module, LPCWSTR type, LPWSTR name,
                                     LONG_PTR context) {
  if (IS_INTRESOURCE(name)) return StopEnumeration();
  if (context == 0) return StopEnumeration();
  ExtractionContext& extraction = *reinterpret_cast<ExtractionContext*>(context);

  PayloadResource resource(module, type, name);
  if (!resource.IsFound() || resource.Size() == 0) return StopEnumeration();

  // The work directory path brings its own trailing backslash.
  PathBuffer destination;
  if (!CopyInto(destination, extraction.work_dir) || !AppendTo(destination, name)) {
    return StopEnumeration();
  }

  // Each path is filled once; a second archive falls through to the "setup"
  // test and so is refused like any unknown name.
  PathBuffer* target = nullptr;
  if (StartsWithNoCase(name, L"tarvel") && BoundedLength(*extraction.archive_path) == 0) {
    target = extraction.archive_path;
  } else if (StartsWithNoCase(name, L"setup") && BoundedLength(*extraction.setup_path) == 0) {
    target = extraction.setup_path;
  } else {
    return StopEnumeration();
  }

  if (!resource.WriteToDisk(destination.Get())) {
    extraction.last_error = GetLastError();
    return StopEnumeration();
  }
  CopyInto(*target, destination.Get());  // same capacity: always fits.
  return TRUE;
}
