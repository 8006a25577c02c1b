#include "system_hooks.h"

#include <fdi.h>
#include <sddl.h>
#include <shellapi.h>

#include <memory>

#include "payload/cabinet_callbacks.h"
#include "payload/import_patch.h"

namespace sweep {
namespace {

CallGate& Gate() { return CallGate::Get(); }

std::wstring Widen(const char* text) {
  std::wstring result;
  for (; text != nullptr && *text != 0; ++text) result += static_cast<wchar_t>(*text);
  return result;
}

std::wstring ResourceText(LPCWSTR value) {
  if (IS_INTRESOURCE(value)) return std::to_wstring(reinterpret_cast<ULONG_PTR>(value));
  return value;
}

// Every injected failure goes through here: the gate keeps the error so that
// the checks know which extra code the outcome should carry.
template <typename T>
T Refuse(DWORD error, T value) {
  CallGate::Get().NoteInjectedError(error);
  SetLastError(error);
  return value;
}

LSTATUS RefuseStatus(LSTATUS status) {
  CallGate::Get().NoteInjectedError(static_cast<DWORD>(status));
  return status;
}

std::wstring command_line;
HMODULE substitute_module = nullptr;
std::wstring substitute_module_path;

// ---------------------------------------------------------------------------
// The real functions, as the import table held them.

decltype(&GetTempPathW) real_GetTempPathW;
decltype(&FindFirstFileExW) real_FindFirstFileExW;
decltype(&FindNextFileW) real_FindNextFileW;
decltype(&FindClose) real_FindClose;
decltype(&CreateFileW) real_CreateFileW;
decltype(&GetFileInformationByHandleEx) real_GetFileInformationByHandleEx;
decltype(&GetFileAttributesW) real_GetFileAttributesW;
decltype(&CloseHandle) real_CloseHandle;
decltype(&SetFileInformationByHandle) real_SetFileInformationByHandle;
decltype(&RemoveDirectoryW) real_RemoveDirectoryW;
decltype(&DeleteFileW) real_DeleteFileW;
decltype(&SetFileAttributesW) real_SetFileAttributesW;
decltype(&FindResourceW) real_FindResourceW;
decltype(&LoadResource) real_LoadResource;
decltype(&SizeofResource) real_SizeofResource;
decltype(&LockResource) real_LockResource;
decltype(&LoadLibraryExW) real_LoadLibraryExW;
decltype(&GetProcAddress) real_GetProcAddress;
decltype(&GetEnvironmentVariableW) real_GetEnvironmentVariableW;
decltype(&GetModuleFileNameW) real_GetModuleFileNameW;
decltype(&GetVolumePathNameW) real_GetVolumePathNameW;
decltype(&GetVolumeInformationW) real_GetVolumeInformationW;
decltype(&LocalAlloc) real_LocalAlloc;
decltype(&LocalFree) real_LocalFree;
decltype(&CreateDirectoryW) real_CreateDirectoryW;
decltype(&EnumResourceNamesW) real_EnumResourceNamesW;
decltype(&WriteFile) real_WriteFile;
decltype(&ReadFile) real_ReadFile;
decltype(&DuplicateHandle) real_DuplicateHandle;
decltype(&HeapAlloc) real_HeapAlloc;
decltype(&HeapFree) real_HeapFree;
decltype(&WideCharToMultiByte) real_WideCharToMultiByte;
decltype(&MultiByteToWideChar) real_MultiByteToWideChar;
decltype(&SetFilePointer) real_SetFilePointer;
decltype(&DosDateTimeToFileTime) real_DosDateTimeToFileTime;
decltype(&LocalFileTimeToFileTime) real_LocalFileTimeToFileTime;
decltype(&GetFileSizeEx) real_GetFileSizeEx;
decltype(&GetSystemDirectoryW) real_GetSystemDirectoryW;
decltype(&SetProcessWorkingSetSize) real_SetProcessWorkingSetSize;
decltype(&CreateProcessW) real_CreateProcessW;
decltype(&WaitForSingleObject) real_WaitForSingleObject;
decltype(&GetExitCodeProcess) real_GetExitCodeProcess;
decltype(&GetCommandLineW) real_GetCommandLineW;
decltype(&RegOpenKeyExW) real_RegOpenKeyExW;
decltype(&RegQueryValueExW) real_RegQueryValueExW;
decltype(&RegSetValueExW) real_RegSetValueExW;
decltype(&RegCloseKey) real_RegCloseKey;
decltype(&OpenProcessToken) real_OpenProcessToken;
decltype(&GetTokenInformation) real_GetTokenInformation;
decltype(&ConvertSidToStringSidW) real_ConvertSidToStringSidW;
decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorW)
    real_ConvertStringSecurityDescriptorToSecurityDescriptorW;
BOOLEAN(WINAPI* real_SystemFunction036)(PVOID, ULONG);
decltype(&CommandLineToArgvW) real_CommandLineToArgvW;
// Found through GetProcAddress.
decltype(&CommandLineToArgvW) real_shcore_CommandLineToArgvW;
decltype(&FDICreate) real_FDICreate;
decltype(&FDIIsCabinet) real_FDIIsCabinet;
decltype(&FDICopy) real_FDICopy;
decltype(&FDIDestroy) real_FDIDestroy;

// ---------------------------------------------------------------------------
// Releases. A failed release is reported after the release was made, so the
// sweep checks that the result is not relied on without leaking for real.

// Makes the release, then answers with its failure value when this is the
// call to fail.
template <typename Result, typename Release>
Result Released(const char* function, const std::wstring& detail, Resource kind,
                const void* value, Result failure, DWORD error, Release release) {
  const Injection injection = Gate().Enter(function, detail);
  Gate().Give(kind, value);
  const Result result = release();
  return injection != Injection::None ? Refuse(error, failure) : result;
}

bool ForCabinetLibrary(void* return_address, void* callback);

BOOL WINAPI HookCloseHandle(HANDLE handle) {
  if (!Gate().Counted()) return real_CloseHandle(handle);
  return Released("CloseHandle", Gate().HandlePath(handle), Resource::Handle, handle, FALSE,
                  ERROR_INVALID_HANDLE, [&] { return real_CloseHandle(handle); });
}

BOOL WINAPI HookFindClose(HANDLE find) {
  if (!Gate().Counted()) return real_FindClose(find);
  return Released("FindClose", L"", Resource::FindHandle, find, FALSE, ERROR_INVALID_HANDLE,
                  [&] { return real_FindClose(find); });
}

HLOCAL WINAPI HookLocalFree(HLOCAL block) {
  if (!Gate().Counted()) return real_LocalFree(block);
  // LocalFree fails by handing the block back.
  return Released("LocalFree", L"", Resource::LocalBlock, block, block, ERROR_INVALID_HANDLE,
                  [&] { return real_LocalFree(block); });
}

BOOL WINAPI HookHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  if (!Gate().Counted()) return real_HeapFree(heap, flags, block);
  const bool for_library =
      ForCabinetLibrary(__builtin_return_address(0), reinterpret_cast<void*>(&CabFree));
  return Released("HeapFree", for_library ? kForCabinetLibrary : L"", Resource::HeapBlock, block,
                  FALSE, ERROR_INVALID_PARAMETER,
                  [&] { return real_HeapFree(heap, flags, block); });
}

LSTATUS WINAPI HookRegCloseKey(HKEY key) {
  if (!Gate().Counted()) return real_RegCloseKey(key);
  const Injection injection = Gate().Enter("RegCloseKey");
  Gate().Give(Resource::RegistryKey, key);
  const LSTATUS result = real_RegCloseKey(key);
  return injection != Injection::None ? RefuseStatus(ERROR_INVALID_HANDLE) : result;
}

// ---------------------------------------------------------------------------
// Files and directories.

DWORD WINAPI HookGetTempPathW(DWORD size, LPWSTR buffer) {
  if (!Gate().Counted()) return real_GetTempPathW(size, buffer);
  if (Gate().Enter("GetTempPathW") != Injection::None) return Refuse(ERROR_ACCESS_DENIED, 0ul);
  return real_GetTempPathW(size, buffer);
}

HANDLE WINAPI HookFindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                                   FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
  if (!Gate().Counted()) {
    return real_FindFirstFileExW(pattern, level, data, search, filter, flags);
  }
  if (Gate().Enter("FindFirstFileExW", pattern) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  HANDLE find = real_FindFirstFileExW(pattern, level, data, search, filter, flags);
  if (find != INVALID_HANDLE_VALUE) Gate().Take(Resource::FindHandle, find, pattern);
  return find;
}

BOOL WINAPI HookFindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  if (!Gate().Counted()) return real_FindNextFileW(find, data);
  if (Gate().Enter("FindNextFileW") != Injection::None) return Refuse(ERROR_ACCESS_DENIED, FALSE);
  return real_FindNextFileW(find, data);
}

constexpr DWORD kWritingAccess =
    GENERIC_WRITE | GENERIC_ALL | DELETE | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC;

HANDLE WINAPI HookCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE template_file) {
  if (!Gate().Counted()) {
    return real_CreateFileW(path, access, share, security, disposition, flags, template_file);
  }
  if ((access & kWritingAccess) != 0 || disposition != OPEN_EXISTING) {
    Gate().NoteWrite(path, "open for writing");
  }
  if (Gate().Enter("CreateFileW", path) != Injection::None) {
    // Writing runs into a refusal, reading into another holder.
    return Refuse((access & kWritingAccess) != 0 ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION,
                  INVALID_HANDLE_VALUE);
  }
  HANDLE file =
      real_CreateFileW(path, access, share, security, disposition, flags, template_file);
  if (file != INVALID_HANDLE_VALUE) Gate().Take(Resource::Handle, file, path);
  return file;
}

BOOL WINAPI HookGetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                             LPVOID buffer, DWORD size) {
  if (!Gate().Counted()) return real_GetFileInformationByHandleEx(file, kind, buffer, size);
  if (Gate().Enter("GetFileInformationByHandleEx", Gate().HandlePath(file)) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_GetFileInformationByHandleEx(file, kind, buffer, size);
}

DWORD WINAPI HookGetFileAttributesW(LPCWSTR path) {
  if (!Gate().Counted()) return real_GetFileAttributesW(path);
  if (Gate().Enter("GetFileAttributesW", path) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, INVALID_FILE_ATTRIBUTES);
  }
  return real_GetFileAttributesW(path);
}

BOOL WINAPI HookSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID buffer, DWORD size) {
  if (!Gate().Counted()) return real_SetFileInformationByHandle(file, kind, buffer, size);
  const std::wstring path = Gate().HandlePath(file);
  Gate().NoteWrite(path, kind == FileDispositionInfo ? "mark for deletion" : "set information");
  if (Gate().Enter("SetFileInformationByHandle", path) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_SetFileInformationByHandle(file, kind, buffer, size);
}

BOOL WINAPI HookRemoveDirectoryW(LPCWSTR path) {
  if (!Gate().Counted()) return real_RemoveDirectoryW(path);
  Gate().NoteWrite(path, "remove directory");
  if (Gate().Enter("RemoveDirectoryW", path) != Injection::None) {
    return Refuse(ERROR_SHARING_VIOLATION, FALSE);
  }
  return real_RemoveDirectoryW(path);
}

BOOL WINAPI HookDeleteFileW(LPCWSTR path) {
  if (!Gate().Counted()) return real_DeleteFileW(path);
  Gate().NoteWrite(path, "delete");
  if (Gate().Enter("DeleteFileW", path) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_DeleteFileW(path);
}

BOOL WINAPI HookSetFileAttributesW(LPCWSTR path, DWORD attributes) {
  if (!Gate().Counted()) return real_SetFileAttributesW(path, attributes);
  Gate().NoteWrite(path, "set attributes");
  if (Gate().Enter("SetFileAttributesW", path) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_SetFileAttributesW(path, attributes);
}

BOOL WINAPI HookCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  if (!Gate().Counted()) return real_CreateDirectoryW(path, security);
  Gate().NoteWrite(path, "create directory");
  if (Gate().Enter("CreateDirectoryW", path) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  const BOOL created = real_CreateDirectoryW(path, security);
  if (created) Gate().NoteCreatedDirectory(path);
  return created;
}

BOOL WINAPI HookWriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  if (!Gate().Counted()) return real_WriteFile(file, buffer, count, written, overlapped);
  const Injection injection = Gate().Enter("WriteFile", Gate().HandlePath(file));
  if (injection == Injection::Fail) {
    if (written != nullptr) *written = 0;
    return Refuse(ERROR_DISK_FULL, FALSE);
  }
  if (injection == Injection::Short) count /= 2;
  return real_WriteFile(file, buffer, count, written, overlapped);
}

BOOL WINAPI HookReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read,
                         LPOVERLAPPED overlapped) {
  if (!Gate().Counted()) return real_ReadFile(file, buffer, count, read, overlapped);
  const Injection injection = Gate().Enter("ReadFile", Gate().HandlePath(file));
  if (injection == Injection::Fail) {
    if (read != nullptr) *read = 0;
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  if (injection == Injection::Short) count /= 2;
  return real_ReadFile(file, buffer, count, read, overlapped);
}

DWORD WINAPI HookSetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
  if (!Gate().Counted()) return real_SetFilePointer(file, distance, high, method);
  if (Gate().Enter("SetFilePointer", Gate().HandlePath(file)) != Injection::None) {
    return Refuse(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER);
  }
  return real_SetFilePointer(file, distance, high, method);
}

BOOL WINAPI HookGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  if (!Gate().Counted()) return real_GetFileSizeEx(file, size);
  if (Gate().Enter("GetFileSizeEx", Gate().HandlePath(file)) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_GetFileSizeEx(file, size);
}

BOOL WINAPI HookDuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process,
                                LPHANDLE target, DWORD access, BOOL inherit, DWORD options) {
  if (!Gate().Counted()) {
    return real_DuplicateHandle(source_process, source, target_process, target, access, inherit,
                                options);
  }
  const std::wstring path = Gate().HandlePath(source);
  if (Gate().Enter("DuplicateHandle", path) != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  const BOOL duplicated = real_DuplicateHandle(source_process, source, target_process, target,
                                               access, inherit, options);
  if (duplicated) Gate().Take(Resource::Handle, *target, path);
  return duplicated;
}

BOOL WINAPI HookGetVolumePathNameW(LPCWSTR path, LPWSTR volume, DWORD size) {
  if (!Gate().Counted()) return real_GetVolumePathNameW(path, volume, size);
  if (Gate().Enter("GetVolumePathNameW", path) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_GetVolumePathNameW(path, volume, size);
}

BOOL WINAPI HookGetVolumeInformationW(LPCWSTR root, LPWSTR name, DWORD name_size, LPDWORD serial,
                                      LPDWORD component, LPDWORD flags, LPWSTR system,
                                      DWORD system_size) {
  if (!Gate().Counted()) {
    return real_GetVolumeInformationW(root, name, name_size, serial, component, flags, system,
                                      system_size);
  }
  if (Gate().Enter("GetVolumeInformationW", root) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_GetVolumeInformationW(root, name, name_size, serial, component, flags, system,
                                    system_size);
}

BOOL WINAPI HookDosDateTimeToFileTime(WORD date, WORD time, LPFILETIME file_time) {
  if (!Gate().Counted()) return real_DosDateTimeToFileTime(date, time, file_time);
  if (Gate().Enter("DosDateTimeToFileTime") != Injection::None) {
    return Refuse(ERROR_INVALID_PARAMETER, FALSE);
  }
  return real_DosDateTimeToFileTime(date, time, file_time);
}

BOOL WINAPI HookLocalFileTimeToFileTime(const FILETIME* local, LPFILETIME universal) {
  if (!Gate().Counted()) return real_LocalFileTimeToFileTime(local, universal);
  if (Gate().Enter("LocalFileTimeToFileTime") != Injection::None) {
    return Refuse(ERROR_INVALID_PARAMETER, FALSE);
  }
  return real_LocalFileTimeToFileTime(local, universal);
}

// ---------------------------------------------------------------------------
// Resources, modules, environment.

HRSRC WINAPI HookFindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (!Gate().Counted()) return real_FindResourceW(module, name, type);
  if (Gate().Enter("FindResourceW", ResourceText(type) + L"/" + ResourceText(name)) !=
      Injection::None) {
    return Refuse(ERROR_RESOURCE_NAME_NOT_FOUND, static_cast<HRSRC>(nullptr));
  }
  return real_FindResourceW(module, name, type);
}

HGLOBAL WINAPI HookLoadResource(HMODULE module, HRSRC resource) {
  if (!Gate().Counted()) return real_LoadResource(module, resource);
  if (Gate().Enter("LoadResource") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, static_cast<HGLOBAL>(nullptr));
  }
  return real_LoadResource(module, resource);
}

DWORD WINAPI HookSizeofResource(HMODULE module, HRSRC resource) {
  if (!Gate().Counted()) return real_SizeofResource(module, resource);
  if (Gate().Enter("SizeofResource") != Injection::None) {
    return Refuse(ERROR_RESOURCE_DATA_NOT_FOUND, 0ul);
  }
  return real_SizeofResource(module, resource);
}

LPVOID WINAPI HookLockResource(HGLOBAL loaded) {
  if (!Gate().Counted()) return real_LockResource(loaded);
  if (Gate().Enter("LockResource") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPVOID>(nullptr));
  }
  return real_LockResource(loaded);
}

BOOL WINAPI HookEnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback,
                                   LONG_PTR context) {
  if (!Gate().Counted()) return real_EnumResourceNamesW(module, type, callback, context);
  if (Gate().Enter("EnumResourceNamesW", ResourceText(type)) != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  EnumerationScope scope;
  return real_EnumResourceNamesW(module, type, callback, context);
}

HMODULE WINAPI HookLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
  if (!Gate().Counted()) return real_LoadLibraryExW(path, file, flags);
  if (Gate().Enter("LoadLibraryExW", path) != Injection::None) {
    return Refuse(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  }
  return real_LoadLibraryExW(path, file, flags);
}

DWORD WINAPI HookGetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (!Gate().Counted() || module != substitute_module) {
    return real_GetModuleFileNameW(module, buffer, size);
  }
  if (Gate().Enter("GetModuleFileNameW") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, 0ul);
  }
  // As the system answers: cut to the buffer and terminated when too long.
  const DWORD length = static_cast<DWORD>(substitute_module_path.size());
  if (size == 0) return 0;
  const DWORD copied = length < size ? length : size - 1;
  for (DWORD i = 0; i < copied; ++i) buffer[i] = substitute_module_path[i];
  buffer[copied] = 0;
  if (length >= size) return Refuse(ERROR_INSUFFICIENT_BUFFER, size);
  SetLastError(ERROR_SUCCESS);
  return length;
}

DWORD WINAPI HookGetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!Gate().Counted()) return real_GetEnvironmentVariableW(name, buffer, size);
  if (Gate().Enter("GetEnvironmentVariableW", name) != Injection::None) {
    return Refuse(ERROR_ENVVAR_NOT_FOUND, 0ul);
  }
  return real_GetEnvironmentVariableW(name, buffer, size);
}

UINT WINAPI HookGetSystemDirectoryW(LPWSTR buffer, UINT size) {
  if (!Gate().Counted()) return real_GetSystemDirectoryW(buffer, size);
  if (Gate().Enter("GetSystemDirectoryW") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, 0u);
  }
  return real_GetSystemDirectoryW(buffer, size);
}

LPWSTR WINAPI HookGetCommandLineW() {
  return command_line.empty() ? real_GetCommandLineW() : command_line.data();
}

// ---------------------------------------------------------------------------
// Memory and text conversion.

HLOCAL WINAPI HookLocalAlloc(UINT flags, SIZE_T bytes) {
  if (!Gate().Counted()) return real_LocalAlloc(flags, bytes);
  if (Gate().Enter("LocalAlloc") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, static_cast<HLOCAL>(nullptr));
  }
  HLOCAL block = real_LocalAlloc(flags, bytes);
  if (block != nullptr) Gate().Take(Resource::LocalBlock, block, L"LocalAlloc");
  return block;
}

// A heap call that CabAlloc or CabFree makes for the cabinet library, as
// opposed to one of the stub's own: the caller is that callback, or the
// library itself when the callback passed the call straight on.
bool ForCabinetLibrary(void* return_address, void* callback) {
  const auto address = reinterpret_cast<uintptr_t>(return_address);
  const auto start = reinterpret_cast<uintptr_t>(callback);
  if (address >= start && address < start + 64) return true;
  HMODULE caller = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(return_address), &caller);
  return caller != nullptr && caller == GetModuleHandleW(L"cabinet.dll");
}

LPVOID WINAPI HookHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (!Gate().Counted()) return real_HeapAlloc(heap, flags, bytes);
  const std::wstring detail =
      ForCabinetLibrary(__builtin_return_address(0), reinterpret_cast<void*>(&CabAlloc))
          ? kForCabinetLibrary
          : L"";
  if (Gate().Enter("HeapAlloc", detail) != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPVOID>(nullptr));
  }
  LPVOID block = real_HeapAlloc(heap, flags, bytes);
  if (block != nullptr) Gate().Take(Resource::HeapBlock, block, detail);
  return block;
}

int WINAPI HookWideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH text, int units,
                                   LPSTR out, int bytes, LPCCH fallback, LPBOOL used) {
  if (!Gate().Counted()) {
    return real_WideCharToMultiByte(code_page, flags, text, units, out, bytes, fallback, used);
  }
  if (Gate().Enter("WideCharToMultiByte") != Injection::None) {
    return Refuse(ERROR_NO_UNICODE_TRANSLATION, 0);
  }
  return real_WideCharToMultiByte(code_page, flags, text, units, out, bytes, fallback, used);
}

int WINAPI HookMultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text, int bytes,
                                   LPWSTR out, int units) {
  if (!Gate().Counted()) return real_MultiByteToWideChar(code_page, flags, text, bytes, out, units);
  if (Gate().Enter("MultiByteToWideChar") != Injection::None) {
    return Refuse(ERROR_NO_UNICODE_TRANSLATION, 0);
  }
  return real_MultiByteToWideChar(code_page, flags, text, bytes, out, units);
}

// ---------------------------------------------------------------------------
// Processes.

constexpr int kStartAttempts = 3;
constexpr DWORD kStartRetryDelayMs = 200;

BOOL WINAPI HookSetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
  if (!Gate().Counted()) return real_SetProcessWorkingSetSize(process, minimum, maximum);
  if (Gate().Enter("SetProcessWorkingSetSize") != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_SetProcessWorkingSetSize(process, minimum, maximum);
}

BOOL WINAPI HookCreateProcessW(LPCWSTR application, LPWSTR line, LPSECURITY_ATTRIBUTES process,
                               LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                               LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                               LPPROCESS_INFORMATION information) {
  if (!Gate().Counted()) {
    return real_CreateProcessW(application, line, process, thread, inherit, flags, environment,
                               directory, startup, information);
  }
  const Injection injection =
      Gate().Enter("CreateProcessW", application != nullptr ? application : L"");
  if (injection == Injection::NotFound) return Refuse(ERROR_FILE_NOT_FOUND, FALSE);
  if (injection != Injection::None) return Refuse(ERROR_ACCESS_DENIED, FALSE);
  // Under load Wine now and then refuses to start a process at all
  // (ERROR_INTERNAL_ERROR), no fault of the caller: such a start is tried
  // again, as the test helpers do.
  BOOL created = FALSE;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    created = real_CreateProcessW(application, line, process, thread, inherit, flags,
                                  environment, directory, startup, information);
    if (created || GetLastError() != ERROR_INTERNAL_ERROR) break;
    Sleep(kStartRetryDelayMs);
  }
  if (created) {
    Gate().Take(Resource::Handle, information->hProcess, L"child process");
    Gate().Take(Resource::Handle, information->hThread, L"child thread");
  }
  return created;
}

DWORD WINAPI HookWaitForSingleObject(HANDLE object, DWORD milliseconds) {
  if (!Gate().Counted()) return real_WaitForSingleObject(object, milliseconds);
  if (Gate().Enter("WaitForSingleObject", Gate().HandlePath(object)) != Injection::None) {
    // The child goes on running; the test waits for it after the run.
    HANDLE duplicate = nullptr;
    if (real_DuplicateHandle(GetCurrentProcess(), object, GetCurrentProcess(), &duplicate, 0,
                             FALSE, DUPLICATE_SAME_ACCESS)) {
      Gate().NoteOrphan(duplicate);
    }
    return Refuse(ERROR_ACCESS_DENIED, WAIT_FAILED);
  }
  return real_WaitForSingleObject(object, milliseconds);
}

BOOL WINAPI HookGetExitCodeProcess(HANDLE process, LPDWORD code) {
  if (!Gate().Counted()) return real_GetExitCodeProcess(process, code);
  if (Gate().Enter("GetExitCodeProcess") != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_GetExitCodeProcess(process, code);
}

// ---------------------------------------------------------------------------
// ADVAPI32.

LSTATUS WINAPI HookRegOpenKeyExW(HKEY root, LPCWSTR path, DWORD options, REGSAM access,
                                 PHKEY key) {
  if (!Gate().Counted()) return real_RegOpenKeyExW(root, path, options, access, key);
  if (Gate().Enter("RegOpenKeyExW", path != nullptr ? path : L"") != Injection::None) {
    return RefuseStatus(ERROR_ACCESS_DENIED);
  }
  const LSTATUS status = real_RegOpenKeyExW(root, path, options, access, key);
  if (status == ERROR_SUCCESS) Gate().Take(Resource::RegistryKey, *key, path);
  return status;
}

LSTATUS WINAPI HookRegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                    LPBYTE data, LPDWORD size) {
  if (!Gate().Counted()) return real_RegQueryValueExW(key, name, reserved, type, data, size);
  if (Gate().Enter("RegQueryValueExW", name != nullptr ? name : L"") != Injection::None) {
    return RefuseStatus(ERROR_NOT_ENOUGH_MEMORY);
  }
  return real_RegQueryValueExW(key, name, reserved, type, data, size);
}

LSTATUS WINAPI HookRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD size) {
  if (!Gate().Counted()) return real_RegSetValueExW(key, name, reserved, type, data, size);
  if (Gate().Enter("RegSetValueExW", name != nullptr ? name : L"") != Injection::None) {
    return RefuseStatus(ERROR_ACCESS_DENIED);
  }
  return real_RegSetValueExW(key, name, reserved, type, data, size);
}

BOOL WINAPI HookOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!Gate().Counted()) return real_OpenProcessToken(process, access, token);
  if (Gate().Enter("OpenProcessToken") != Injection::None) return Refuse(ERROR_ACCESS_DENIED, FALSE);
  const BOOL opened = real_OpenProcessToken(process, access, token);
  if (opened) Gate().Take(Resource::Handle, *token, L"token");
  return opened;
}

BOOL WINAPI HookGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer,
                                    DWORD size, PDWORD needed) {
  if (!Gate().Counted()) return real_GetTokenInformation(token, kind, buffer, size, needed);
  if (Gate().Enter("GetTokenInformation") != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_GetTokenInformation(token, kind, buffer, size, needed);
}

BOOL WINAPI HookConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (!Gate().Counted()) return real_ConvertSidToStringSidW(sid, text);
  if (Gate().Enter("ConvertSidToStringSidW") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  const BOOL converted = real_ConvertSidToStringSidW(sid, text);
  if (converted) Gate().Take(Resource::LocalBlock, *text, L"SID string");
  return converted;
}

BOOL WINAPI HookConvertStringSecurityDescriptor(LPCWSTR text, DWORD revision,
                                                PSECURITY_DESCRIPTOR* descriptor, PULONG size) {
  if (!Gate().Counted()) {
    return real_ConvertStringSecurityDescriptorToSecurityDescriptorW(text, revision, descriptor,
                                                                     size);
  }
  if (Gate().Enter("ConvertStringSecurityDescriptorToSecurityDescriptorW") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  const BOOL converted =
      real_ConvertStringSecurityDescriptorToSecurityDescriptorW(text, revision, descriptor, size);
  if (converted) Gate().Take(Resource::LocalBlock, *descriptor, L"security descriptor");
  return converted;
}

BOOLEAN WINAPI HookSystemFunction036(PVOID buffer, ULONG length) {
  if (!Gate().Counted()) return real_SystemFunction036(buffer, length);
  if (Gate().Enter("SystemFunction036") != Injection::None) return FALSE;
  return real_SystemFunction036(buffer, length);
}

// ---------------------------------------------------------------------------
// The command-line splitter, from SHELL32's import or SHCORE's export.

LPWSTR* SplitCommandLine(decltype(&CommandLineToArgvW) real, LPCWSTR line, int* count) {
  if (!Gate().Counted()) return real(line, count);
  if (Gate().Enter("CommandLineToArgvW") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPWSTR*>(nullptr));
  }
  LPWSTR* arguments = real(line, count);
  if (arguments != nullptr) Gate().Take(Resource::LocalBlock, arguments, L"argument array");
  return arguments;
}

LPWSTR* WINAPI HookCommandLineToArgvW(LPCWSTR line, int* count) {
  return SplitCommandLine(real_CommandLineToArgvW, line, count);
}

LPWSTR* WINAPI HookShcoreCommandLineToArgvW(LPCWSTR line, int* count) {
  return SplitCommandLine(real_shcore_CommandLineToArgvW, line, count);
}

// ---------------------------------------------------------------------------
// The cabinet library's entry points. The stub's callbacks pass through
// unchanged: they live in this program, so their own system calls already
// come through the gate, marked as made inside the library.

class LibraryScope {
 public:
  LibraryScope() { Gate().EnterLibrary(); }
  ~LibraryScope() { Gate().LeaveLibrary(); }
};

HFDI DIAMONDAPI HookFDICreate(PFNALLOC alloc, PFNFREE free, PFNOPEN open, PFNREAD read,
                              PFNWRITE write, PFNCLOSE close, PFNSEEK seek, int cpu, PERF erf) {
  if (!Gate().Counted()) return real_FDICreate(alloc, free, open, read, write, close, seek, cpu, erf);
  if (Gate().Enter("FDICreate") != Injection::None) {
    erf->erfOper = FDIERROR_ALLOC_FAIL;
    erf->erfType = 0;
    erf->fError = TRUE;
    return nullptr;
  }
  HFDI context;
  {
    LibraryScope scope;
    context = real_FDICreate(alloc, free, open, read, write, close, seek, cpu, erf);
  }
  if (context != nullptr) Gate().Take(Resource::CabinetContext, context);
  return context;
}

BOOL DIAMONDAPI HookFDIIsCabinet(HFDI context, INT_PTR file, PFDICABINETINFO info) {
  if (!Gate().Counted()) return real_FDIIsCabinet(context, file, info);
  if (Gate().Enter("FDIIsCabinet") != Injection::None) return FALSE;
  LibraryScope scope;
  return real_FDIIsCabinet(context, file, info);
}

BOOL DIAMONDAPI HookFDICopy(HFDI context, char* name, char* directory, int flags,
                            PFNFDINOTIFY notify, PFNFDIDECRYPT decrypt, void* user) {
  if (!Gate().Counted()) return real_FDICopy(context, name, directory, flags, notify, decrypt, user);
  if (Gate().Enter("FDICopy", Widen(directory) + Widen(name)) != Injection::None) return FALSE;
  LibraryScope scope;
  return real_FDICopy(context, name, directory, flags, notify, decrypt, user);
}

BOOL DIAMONDAPI HookFDIDestroy(HFDI context) {
  if (!Gate().Counted()) return real_FDIDestroy(context);
  const Injection injection = Gate().Enter("FDIDestroy");
  Gate().Give(Resource::CabinetContext, context);
  BOOL destroyed;
  {
    LibraryScope scope;
    destroyed = real_FDIDestroy(context);
  }
  return injection != Injection::None ? FALSE : destroyed;
}

// Hands out the gate's wrappers for the functions the stub looks up.
FARPROC WINAPI HookGetProcAddress(HMODULE module, LPCSTR name) {
  if (!Gate().Counted()) return real_GetProcAddress(module, name);
  const std::wstring wide = IS_INTRESOURCE(name) ? L"#" : Widen(name);
  if (Gate().Enter("GetProcAddress", wide) != Injection::None) {
    return Refuse(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  }
  FARPROC found = real_GetProcAddress(module, name);
  if (found == nullptr || IS_INTRESOURCE(name)) return found;
  auto wrap = [&](auto& real, auto hook) {
    real = reinterpret_cast<std::remove_reference_t<decltype(real)>>(found);
    return reinterpret_cast<FARPROC>(hook);
  };
  const std::string text = name;
  if (text == "CommandLineToArgvW") return wrap(real_shcore_CommandLineToArgvW, HookShcoreCommandLineToArgvW);
  if (text == "FDICreate") return wrap(real_FDICreate, HookFDICreate);
  if (text == "FDIIsCabinet") return wrap(real_FDIIsCabinet, HookFDIIsCabinet);
  if (text == "FDICopy") return wrap(real_FDICopy, HookFDICopy);
  if (text == "FDIDestroy") return wrap(real_FDIDestroy, HookFDIDestroy);
  return found;
}

// ---------------------------------------------------------------------------

struct HookEntry {
  const char* dll;
  const char* function;
  void* hook;
  void** real;
};

template <typename F>
void** Slot(F& real) {
  return reinterpret_cast<void**>(&real);
}

#define SWEEP_HOOK(dll, name) {dll, #name, reinterpret_cast<void*>(&Hook##name), Slot(real_##name)}

const HookEntry kHooks[] = {
    SWEEP_HOOK("kernel32.dll", GetTempPathW),
    SWEEP_HOOK("kernel32.dll", FindFirstFileExW),
    SWEEP_HOOK("kernel32.dll", FindNextFileW),
    SWEEP_HOOK("kernel32.dll", FindClose),
    SWEEP_HOOK("kernel32.dll", CreateFileW),
    SWEEP_HOOK("kernel32.dll", GetFileInformationByHandleEx),
    SWEEP_HOOK("kernel32.dll", GetFileAttributesW),
    SWEEP_HOOK("kernel32.dll", CloseHandle),
    SWEEP_HOOK("kernel32.dll", SetFileInformationByHandle),
    SWEEP_HOOK("kernel32.dll", RemoveDirectoryW),
    SWEEP_HOOK("kernel32.dll", DeleteFileW),
    SWEEP_HOOK("kernel32.dll", SetFileAttributesW),
    SWEEP_HOOK("kernel32.dll", FindResourceW),
    SWEEP_HOOK("kernel32.dll", LoadResource),
    SWEEP_HOOK("kernel32.dll", SizeofResource),
    SWEEP_HOOK("kernel32.dll", LockResource),
    SWEEP_HOOK("kernel32.dll", LoadLibraryExW),
    SWEEP_HOOK("kernel32.dll", GetProcAddress),
    SWEEP_HOOK("kernel32.dll", GetEnvironmentVariableW),
    SWEEP_HOOK("kernel32.dll", GetModuleFileNameW),
    SWEEP_HOOK("kernel32.dll", GetVolumePathNameW),
    SWEEP_HOOK("kernel32.dll", GetVolumeInformationW),
    SWEEP_HOOK("kernel32.dll", LocalAlloc),
    SWEEP_HOOK("kernel32.dll", LocalFree),
    SWEEP_HOOK("kernel32.dll", CreateDirectoryW),
    SWEEP_HOOK("kernel32.dll", EnumResourceNamesW),
    SWEEP_HOOK("kernel32.dll", WriteFile),
    SWEEP_HOOK("kernel32.dll", ReadFile),
    SWEEP_HOOK("kernel32.dll", DuplicateHandle),
    SWEEP_HOOK("kernel32.dll", HeapAlloc),
    SWEEP_HOOK("kernel32.dll", HeapFree),
    SWEEP_HOOK("kernel32.dll", WideCharToMultiByte),
    SWEEP_HOOK("kernel32.dll", MultiByteToWideChar),
    SWEEP_HOOK("kernel32.dll", SetFilePointer),
    SWEEP_HOOK("kernel32.dll", DosDateTimeToFileTime),
    SWEEP_HOOK("kernel32.dll", LocalFileTimeToFileTime),
    SWEEP_HOOK("kernel32.dll", GetFileSizeEx),
    SWEEP_HOOK("kernel32.dll", GetSystemDirectoryW),
    SWEEP_HOOK("kernel32.dll", SetProcessWorkingSetSize),
    SWEEP_HOOK("kernel32.dll", CreateProcessW),
    SWEEP_HOOK("kernel32.dll", WaitForSingleObject),
    SWEEP_HOOK("kernel32.dll", GetExitCodeProcess),
    SWEEP_HOOK("kernel32.dll", GetCommandLineW),
    SWEEP_HOOK("advapi32.dll", RegOpenKeyExW),
    SWEEP_HOOK("advapi32.dll", RegQueryValueExW),
    SWEEP_HOOK("advapi32.dll", RegSetValueExW),
    SWEEP_HOOK("advapi32.dll", RegCloseKey),
    SWEEP_HOOK("advapi32.dll", OpenProcessToken),
    SWEEP_HOOK("advapi32.dll", GetTokenInformation),
    SWEEP_HOOK("advapi32.dll", ConvertSidToStringSidW),
    {"advapi32.dll", "ConvertStringSecurityDescriptorToSecurityDescriptorW",
     reinterpret_cast<void*>(&HookConvertStringSecurityDescriptor),
     Slot(real_ConvertStringSecurityDescriptorToSecurityDescriptorW)},
    SWEEP_HOOK("advapi32.dll", SystemFunction036),
    SWEEP_HOOK("shell32.dll", CommandLineToArgvW),
};

#undef SWEEP_HOOK

}  // namespace

bool InstallSystemHooks(std::vector<std::string>& missing) {
  static std::vector<std::unique_ptr<test::ScopedImportPatch>> patches;
  if (!patches.empty()) return true;
  for (const HookEntry& entry : kHooks) {
    auto patch = std::make_unique<test::ScopedImportPatch>(entry.dll, entry.function, entry.hook);
    if (!patch->patched()) {
      missing.push_back(entry.function);
      continue;
    }
    *entry.real = patch->original();
    patches.push_back(std::move(patch));
  }
  return missing.empty();
}

void SetCommandLine(const std::wstring& line) { command_line = line; }

void SetModulePath(HMODULE module, const std::wstring& path) {
  substitute_module = module;
  substitute_module_path = path;
}

std::vector<Injection> InjectionsFor(const std::string& function) {
  if (function == "WriteFile" || function == "ReadFile") return {Injection::Fail, Injection::Short};
  if (function == "CreateProcessW") return {Injection::Fail, Injection::NotFound};
  return {Injection::Fail};
}

}  // namespace sweep
