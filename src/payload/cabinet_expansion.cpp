#include "payload/cabinet_expansion.h"

#include <windows.h>
#include <fdi.h>

#include "payload/cabinet_callbacks.h"
#include "payload/cabinet_notify.h"
#include "payload/scoped_heap_block.h"
#include "strings/bounded_string.h"
#include "strings/fill_bytes.h"

namespace {

using FdiCreateFunction = decltype(&FDICreate);
using FdiDestroyFunction = decltype(&FDIDestroy);
using FdiCopyFunction = decltype(&FDICopy);
using FdiIsCabinetFunction = decltype(&FDIIsCabinet);

// Process-wide: the library, once loaded, stays for the life of the process;
// its entry points are looked up anew on each call.
HMODULE cabinet_module = nullptr;
FdiCreateFunction fdi_create = nullptr;
FdiDestroyFunction fdi_destroy = nullptr;
FdiCopyFunction fdi_copy = nullptr;
FdiIsCabinetFunction fdi_is_cabinet = nullptr;

// The library is code we run, so its path never comes from the environment,
// which whoever starts us controls: the system directory first, then the
// usual fixed place. Altered search order makes its own imports resolve
// from its directory.
HMODULE LoadCabinetLibrary() {
  PathBuffer path;
  const UINT length = GetSystemDirectoryW(path.Get(), PathBuffer::Capacity());
  if (length > 0 && length < PathBuffer::Capacity() && AppendTo(path, L"\\cabinet.dll")) {
    HMODULE module = LoadLibraryExW(path.Get(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module != nullptr) return module;
  }
  return LoadLibraryExW(L"C:\\Windows\\system32\\cabinet.dll", nullptr,
                        LOAD_WITH_ALTERED_SEARCH_PATH);
}

// GetProcAddress's generic type goes through void (*)(), the type that
// stands for "any function".
template <typename Function>
Function LookUp(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void (*)()>(GetProcAddress(cabinet_module, name)));
}

// Loads the library while none is loaded (a later call tries again) and
// looks up the three entry points.
bool BindCabinetLibrary() {
  if (cabinet_module == nullptr) cabinet_module = LoadCabinetLibrary();
  if (cabinet_module == nullptr) return false;
  fdi_create = LookUp<FdiCreateFunction>("FDICreate");
  fdi_destroy = LookUp<FdiDestroyFunction>("FDIDestroy");
  fdi_copy = LookUp<FdiCopyFunction>("FDICopy");
  fdi_is_cabinet = LookUp<FdiIsCabinetFunction>("FDIIsCabinet");
  return fdi_create != nullptr && fdi_destroy != nullptr && fdi_copy != nullptr &&
         fdi_is_cabinet != nullptr;
}

// A cabinet that lists files but no folder to hold them makes Wine's library
// read through a null folder and crash the process; one without files has
// nothing to expand. Both are refused before the copy, with the result the
// copy would have given: false, and no destination.
bool HoldsFolderAndFile(HFDI context, const wchar_t* source) {
  HANDLE file = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FDICABINETINFO info;
  FillBytes(&info, 0, sizeof(info));
  const bool is_cabinet = fdi_is_cabinet(context, reinterpret_cast<INT_PTR>(file), &info);
  CloseHandle(file);
  return is_cabinet && info.cFolders > 0 && info.cFiles > 0;
}

// units of text as terminated UTF-8 in a heap block; false when the
// conversion or the allocation fails. A count of -1 takes the terminator
// along; any other count gets one appended.
bool ToUtf8(const wchar_t* text, int units, ScopedHeapBlock& block) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes == 0) return false;
  const int extra = units < 0 ? 0 : 1;
  if (!block.Allocate(static_cast<size_t>(bytes) + extra)) return false;
  char* utf8 = static_cast<char*>(block.get());
  if (WideCharToMultiByte(CP_UTF8, 0, text, units, utf8, bytes, nullptr, nullptr) == 0) {
    return false;
  }
  if (extra != 0) utf8[bytes] = 0;
  return true;
}

}  // namespace

bool ExpandCabinet(const wchar_t* source, const wchar_t* destination) {
  if (!BindCabinetLibrary()) return false;

  // The library takes the cabinet as directory and name; the directory keeps
  // its trailing backslash. Unit 0 is never taken as the separator.
  const int length = lstrlenW(source);
  int separator = length - 1;
  while (separator >= 1 && source[separator] != L'\\') --separator;
  if (separator < 1) return false;

  ScopedHeapBlock name;
  const bool name_converted = ToUtf8(source + separator + 1, -1, name);
  ScopedHeapBlock directory;
  if (!ToUtf8(source, separator + 1, directory)) return false;
  if (!name_converted) return false;

  ERF error_record;
  FillBytes(&error_record, 0, sizeof(error_record));
  HFDI context = fdi_create(CabAlloc, CabFree, CabOpen, CabRead, CabWrite, CabClose, CabSeek,
                            cpuUNKNOWN, &error_record);
  if (context == nullptr) return false;
  if (!HoldsFolderAndFile(context, source)) {
    fdi_destroy(context);
    return false;
  }

  CabinetCopyContext copy;
  copy.destination_path = destination;
  copy.announced_size = 0;
  copy.file_completed = false;
  copy.stored_attributes = 0;
  // Success is judged by the notifications alone; the results are ignored.
  fdi_copy(context, static_cast<char*>(name.get()), static_cast<char*>(directory.get()), 0,
           CabNotify, nullptr, &copy);
  fdi_destroy(context);

  // A destination that was not completed goes once no handle to it remains;
  // a completed one gets its stored attributes only now.
  if (!copy.file_completed && copy.output.IsOpen()) copy.output.MarkDeleteOnClose();
  ApplyStoredAttributes(copy);
  copy.output.Close();
  return copy.file_completed;
}
