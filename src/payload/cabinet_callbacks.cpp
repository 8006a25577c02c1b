/*
 * Backs the cabinet library's memory and file access with the process heap and Win32 calls.
 * ExpandCabinet hands these functions to FDICreate; a file handle then travels as an INT_PTR from
 * CabOpen, or from CabNotify for the destination, into the read, write and seek calls.
 */
#include "payload/cabinet_callbacks.h"

#include "payload/scoped_heap_block.h"

namespace {

// The C run-time's open flags, as the library passes them.
constexpr int kOpenWriteOnly = 0x0001;
constexpr int kOpenReadWrite = 0x0002;
constexpr int kOpenCreate = 0x0100;

}  // namespace

void* DIAMONDAPI CabAlloc(ULONG count) { return HeapAlloc(GetProcessHeap(), 0, count); }

void DIAMONDAPI CabFree(void* block) { HeapFree(GetProcessHeap(), 0, block); }

INT_PTR DIAMONDAPI CabOpen(char* name, int flags, int) {
  DWORD access = GENERIC_READ;
  // Read-only is the value 0, with no bit to test, so it is the default; 0x0102 gives both rights
  // and CREATE_ALWAYS.
  if (flags & kOpenReadWrite) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (flags & kOpenWriteOnly) {
    access = GENERIC_WRITE;
  }
  const DWORD disposition = (flags & kOpenCreate) ? CREATE_ALWAYS : OPEN_EXISTING;

  // The length -1 counts the terminator: "a.cab" gives 6 and an empty name 1, so 0 means a failed
  // conversion.
  const int units = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (units == 0) return reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE);
  ScopedHeapBlock wide;
  if (!wide.Allocate(static_cast<size_t>(units) * sizeof(wchar_t))) {
    return reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE);
  }
  wchar_t* wide_name = static_cast<wchar_t*>(wide.get());
  if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide_name, units) == 0) {
    return reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE);
  }
  HANDLE file = CreateFileW(wide_name, access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<INT_PTR>(file);
}

UINT DIAMONDAPI CabRead(INT_PTR file, void* buffer, UINT count) {
  DWORD read = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file), buffer, count, &read, nullptr)) {
    return static_cast<UINT>(-1);
  }
  // At the end of the file this is 0, which is no error.
  return read;
}

UINT DIAMONDAPI CabWrite(INT_PTR file, void* buffer, UINT count) {
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(file), buffer, count, &written, nullptr)) {
    return static_cast<UINT>(-1);
  }
  return written;
}

int DIAMONDAPI CabClose(INT_PTR file) {
  return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : -1;
}

// INVALID_SET_FILE_POINTER, 0xFFFFFFFF, becomes -1 in the 32-bit long, the failure value the
// library expects.
long DIAMONDAPI CabSeek(INT_PTR file, long distance, int seek_type) {
  // The seek types 0, 1 and 2 are FILE_BEGIN, FILE_CURRENT and FILE_END.
  return static_cast<long>(
      SetFilePointer(reinterpret_cast<HANDLE>(file), distance, nullptr, seek_type));
}
