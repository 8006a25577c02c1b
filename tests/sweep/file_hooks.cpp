// Hooks of the file and directory calls: every path that is written to or
// deleted is noted, and every handle is tracked to its close.
#include "hook_support.h"

namespace sweep {
namespace {

// Stands between the program and the kernel32 file calls, so that a chosen call can be made to
// fail while the others reach the system. A hook asks Gate() whether the call counts, reports its
// name, path and variant through Enter, and then either refuses with an error the real call could
// give or forwards to its real_ pointer. Plain and Released take this pattern over for the simple
// calls and the closes; hooks with more to record spell it out. Paths given to Take when a handle
// is opened come back through HandlePath, which names later calls that have only the handle.
// AddFileHooks supplies the table entries; the real_ pointers start out null and must be filled
// before a hook runs.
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
decltype(&CreateDirectoryW) real_CreateDirectoryW;
decltype(&WriteFile) real_WriteFile;
decltype(&ReadFile) real_ReadFile;
decltype(&SetFilePointer) real_SetFilePointer;
decltype(&GetFileSizeEx) real_GetFileSizeEx;
decltype(&DuplicateHandle) real_DuplicateHandle;
decltype(&GetVolumePathNameW) real_GetVolumePathNameW;
decltype(&GetVolumeInformationW) real_GetVolumeInformationW;
decltype(&DosDateTimeToFileTime) real_DosDateTimeToFileTime;
decltype(&LocalFileTimeToFileTime) real_LocalFileTimeToFileTime;

// DELETE and WRITE_DAC count as writing because they can remove or change a file without touching
// its data. GENERIC_READ shares no bit with this mask, so a plain read gives zero.
constexpr DWORD kWritingAccess =
    GENERIC_WRITE | GENERIC_ALL | DELETE | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC;

DWORD WINAPI HookGetTempPathW(DWORD size, LPWSTR buffer) {
  return Plain<DWORD>("GetTempPathW", L"", 0ul, ERROR_ACCESS_DENIED, real_GetTempPathW, size,
                      buffer);
}

// An uncounted call goes straight through, with no Enter and no tracking, so it cannot shift the
// numbering of counted calls.
HANDLE WINAPI HookFindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                                   FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
  if (!Gate().Counted()) {
    return real_FindFirstFileExW(pattern, level, data, search, filter, flags);
  }
  if (Gate().Enter("FindFirstFileExW", pattern) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  }
  HANDLE find = real_FindFirstFileExW(pattern, level, data, search, filter, flags);
  // Only a real search handle is tracked, since a failed search leaves nothing to close. On
  // failure nothing runs between the real call and the return, so the caller still sees the
  // system's own last error.
  if (find != INVALID_HANDLE_VALUE) Gate().Take(Resource::FindHandle, find, pattern);
  return find;
}

// The injected error differs from ERROR_NO_MORE_FILES, so a caller that checks can tell a broken
// listing from a finished one.
BOOL WINAPI HookFindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  return Plain<BOOL>("FindNextFileW", L"", FALSE, ERROR_ACCESS_DENIED, real_FindNextFileW, find,
                     data);
}

// The real close is handed over as a lambda, separate from the FALSE and ERROR_INVALID_HANDLE that
// an injected failure shows the caller.
BOOL WINAPI HookFindClose(HANDLE find) {
  if (!Gate().Counted()) return real_FindClose(find);
  return Released("FindClose", L"", Resource::FindHandle, find, FALSE, ERROR_INVALID_HANDLE,
                  [&] { return real_FindClose(find); });
}

// "new write delete": the disposition, then the access that decides how
// the call may fail.
std::string CreationVariant(DWORD access, DWORD disposition) {
  // The disposition has to come first: ExtractionOutcomes compares the first three characters with
  // "new" to recognise a file that was to be created. OPEN_ALWAYS and TRUNCATE_EXISTING both end
  // up as "other".
  std::string text = disposition == CREATE_NEW      ? "new"
                     : disposition == CREATE_ALWAYS ? "always"
                     : disposition == OPEN_EXISTING ? "existing"
                                                    : "other";
  // DELETE is masked out here so that it gets only its own word. CREATE_NEW with GENERIC_WRITE |
  // DELETE gives "new write delete", while OPEN_EXISTING with DELETE alone gives "existing
  // delete".
  if ((access & kWritingAccess & ~DWORD{DELETE}) != 0) text += " write";
  if ((access & DELETE) != 0) text += " delete";
  return text;
}

HANDLE WINAPI HookCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE template_file) {
  if (!Gate().Counted()) {
    return real_CreateFileW(path, access, share, security, disposition, flags, template_file);
  }
  // A disposition other than OPEN_EXISTING can create or empty a file even with read access, so it
  // is noted as well. The note comes before Enter, which means that a refused attempt is recorded
  // too.
  if ((access & kWritingAccess) != 0 || disposition != OPEN_EXISTING) {
    Gate().NoteWrite(path, "open for writing");
  }
  const Injection injection = Gate().Enter("CreateFileW", path, CreationVariant(access, disposition));
  // This is the error CREATE_NEW gives for a name already taken; the caller is then expected to
  // replace the file and carry on.
  if (injection == Injection::Exists) return Refuse(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
  // Kept apart from the general refusal below because an open with writing access would get
  // ERROR_ACCESS_DENIED there. LiveDirectories relies on this kind of failure to recognise a
  // directory held by another run.
  if (injection == Injection::Sharing) {
    return Refuse(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  }
  if (injection != Injection::None) {
    // Writing runs into a refusal, reading into another holder.
    return Refuse((access & kWritingAccess) != 0 ? ERROR_ACCESS_DENIED : ERROR_SHARING_VIOLATION,
                  INVALID_HANDLE_VALUE);
  }
  HANDLE file = real_CreateFileW(path, access, share, security, disposition, flags, template_file);
  if (file != INVALID_HANDLE_VALUE) Gate().Take(Resource::Handle, file, path);
  return file;
}

// HandlePath is evaluated as an argument, before Plain is entered, so it is also asked about
// handles when the call is not counted.
BOOL WINAPI HookGetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                             LPVOID buffer, DWORD size) {
  return Plain<BOOL>("GetFileInformationByHandleEx", Gate().HandlePath(file), FALSE,
                     ERROR_ACCESS_DENIED, real_GetFileInformationByHandleEx, file, kind, buffer,
                     size);
}

DWORD WINAPI HookGetFileAttributesW(LPCWSTR path) {
  return Plain<DWORD>("GetFileAttributesW", path, INVALID_FILE_ATTRIBUTES, ERROR_ACCESS_DENIED,
                      real_GetFileAttributesW, path);
}

// The path is looked up before the close, while the handle value still belongs to this file;
// afterwards the system may give the same value to another object.
BOOL WINAPI HookCloseHandle(HANDLE handle) {
  if (!Gate().Counted()) return real_CloseHandle(handle);
  return Released("CloseHandle", Gate().HandlePath(handle), Resource::Handle, handle, FALSE,
                  ERROR_INVALID_HANDLE, [&] { return real_CloseHandle(handle); });
}

BOOL WINAPI HookSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                           LPVOID buffer, DWORD size) {
  if (!Gate().Counted()) return real_SetFileInformationByHandle(file, kind, buffer, size);
  const std::wstring path = Gate().HandlePath(file);
  Gate().NoteWrite(path, kind == FileDispositionInfo ? "mark for deletion" : "set information");
  // LeftoversAllowed looks for the exact word "mark" to let a file stay whose deletion mark was
  // refused. Changing the word here changes which leftovers are accepted.
  if (Gate().Enter("SetFileInformationByHandle", path,
                   kind == FileDispositionInfo ? "mark" : "info") != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_SetFileInformationByHandle(file, kind, buffer, size);
}

// The note needs its own Counted test because it is made before Plain is entered. The injected
// error is the one a directory gives while someone else holds it open.
BOOL WINAPI HookRemoveDirectoryW(LPCWSTR path) {
  if (Gate().Counted()) Gate().NoteWrite(path, "remove directory");
  return Plain<BOOL>("RemoveDirectoryW", path, FALSE, ERROR_SHARING_VIOLATION, real_RemoveDirectoryW, path);
}

BOOL WINAPI HookDeleteFileW(LPCWSTR path) {
  if (Gate().Counted()) Gate().NoteWrite(path, "delete");
  return Plain<BOOL>("DeleteFileW", path, FALSE, ERROR_ACCESS_DENIED, real_DeleteFileW, path);
}

BOOL WINAPI HookSetFileAttributesW(LPCWSTR path, DWORD attributes) {
  if (Gate().Counted()) Gate().NoteWrite(path, "set attributes");
  return Plain<BOOL>("SetFileAttributesW", path, FALSE, ERROR_ACCESS_DENIED,
                     real_SetFileAttributesW, path, attributes);
}

BOOL WINAPI HookCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
  if (!Gate().Counted()) return real_CreateDirectoryW(path, security);
  Gate().NoteWrite(path, "create directory");
  if (Gate().Enter("CreateDirectoryW", path) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  // Only a directory this call really made is noted. If it was already there, the real call
  // returns FALSE with ERROR_ALREADY_EXISTS, and that error reaches the caller untouched.
  const BOOL created = real_CreateDirectoryW(path, security);
  if (created) Gate().NoteCreatedDirectory(path);
  return created;
}

// WriteFile and ReadFile: a failure moves no byte; a short call moves half
// of what was asked, a zero call nothing, yet succeeds.
template <typename Real, typename Buffer>
BOOL Transfer(const char* function, DWORD error, Real real, HANDLE file, Buffer buffer,
              DWORD count, LPDWORD done, LPOVERLAPPED overlapped) {
  if (!Gate().Counted()) return real(file, buffer, count, done, overlapped);
  const Injection injection = Gate().Enter(function, Gate().HandlePath(file));
  if (injection == Injection::Fail) {
    // The count is cleared so that a caller reading it after the failure finds no stale number. It
    // may be null, which both calls permit when an OVERLAPPED is given.
    if (done != nullptr) *done = 0;
    return Refuse(error, FALSE);
  }
  // The real call is made with the smaller count, so the reported count and the file position
  // agree and a caller can go on from there. A request for 4096 bytes moves at most 2048; one for
  // a single byte becomes 0, the same as a zero call.
  if (injection == Injection::Short) count /= 2;
  // For a read, success with no bytes looks like the end of the file. For a write, the extraction
  // is expected to report it as ERROR_DISK_FULL.
  if (injection == Injection::Zero) count = 0;
  return real(file, buffer, count, done, overlapped);
}

BOOL WINAPI HookWriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  return Transfer("WriteFile", ERROR_DISK_FULL, real_WriteFile, file, buffer, count, written,
                  overlapped);
}

BOOL WINAPI HookReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read,
                         LPOVERLAPPED overlapped) {
  return Transfer("ReadFile", ERROR_ACCESS_DENIED, real_ReadFile, file, buffer, count, read,
                  overlapped);
}

// INVALID_SET_FILE_POINTER can also be the low half of a valid large position, so a caller that
// passes high must check the last error too; the refusal therefore needs a nonzero error.
DWORD WINAPI HookSetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
  return Plain<DWORD>("SetFilePointer", Gate().HandlePath(file), INVALID_SET_FILE_POINTER,
                      ERROR_NEGATIVE_SEEK, real_SetFilePointer, file, distance, high, method);
}

BOOL WINAPI HookGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  return Plain<BOOL>("GetFileSizeEx", Gate().HandlePath(file), FALSE, ERROR_ACCESS_DENIED,
                     real_GetFileSizeEx, file, size);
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
  // The duplicate is tracked separately, since it needs its own close, and it takes over the
  // source's path so that calls through it are still named by the file. *target is read only after
  // success.
  if (duplicated) Gate().Take(Resource::Handle, *target, path);
  return duplicated;
}

BOOL WINAPI HookGetVolumePathNameW(LPCWSTR path, LPWSTR volume, DWORD size) {
  return Plain<BOOL>("GetVolumePathNameW", path, FALSE, ERROR_ACCESS_DENIED,
                     real_GetVolumePathNameW, path, volume, size);
}

BOOL WINAPI HookGetVolumeInformationW(LPCWSTR root, LPWSTR name, DWORD name_size, LPDWORD serial,
                                      LPDWORD component, LPDWORD flags, LPWSTR system,
                                      DWORD system_size) {
  if (!Gate().Counted()) {
    return real_GetVolumeInformationW(root, name, name_size, serial, component, flags, system,
                                      system_size);
  }
  // A refusal leaves the output buffers as they were, so the caller must not use them after FALSE.
  if (Gate().Enter("GetVolumeInformationW", root) != Injection::None) {
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  }
  return real_GetVolumeInformationW(root, name, name_size, serial, component, flags, system,
                                    system_size);
}

// No path or handle is passed to this call, so its detail stays empty.
BOOL WINAPI HookDosDateTimeToFileTime(WORD date, WORD time, LPFILETIME file_time) {
  return Plain<BOOL>("DosDateTimeToFileTime", L"", FALSE, ERROR_INVALID_PARAMETER,
                     real_DosDateTimeToFileTime, date, time, file_time);
}

BOOL WINAPI HookLocalFileTimeToFileTime(const FILETIME* local, LPFILETIME universal) {
  return Plain<BOOL>("LocalFileTimeToFileTime", L"", FALSE, ERROR_INVALID_PARAMETER,
                     real_LocalFileTimeToFileTime, local, universal);
}

}  // namespace

// Goes through the real pointer, so the duplicate is neither numbered, made to fail nor tracked.
// The caller owns the result and must close it; nullptr means the duplication failed. It has the
// source's access rights and is not inherited by child processes.
HANDLE DuplicateUncounted(HANDLE handle) {
  HANDLE duplicate = nullptr;
  if (!real_DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return duplicate;
}

// Appends to the list and leaves earlier entries in place. A further hook needs its real_ pointer,
// its Hook function and an entry here, all under the same API name.
void AddFileHooks(std::vector<HookEntry>& hooks) {
  hooks.insert(hooks.end(), {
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
      SWEEP_HOOK("kernel32.dll", CreateDirectoryW),
      SWEEP_HOOK("kernel32.dll", WriteFile),
      SWEEP_HOOK("kernel32.dll", ReadFile),
      SWEEP_HOOK("kernel32.dll", SetFilePointer),
      SWEEP_HOOK("kernel32.dll", GetFileSizeEx),
      SWEEP_HOOK("kernel32.dll", DuplicateHandle),
      SWEEP_HOOK("kernel32.dll", GetVolumePathNameW),
      SWEEP_HOOK("kernel32.dll", GetVolumeInformationW),
      SWEEP_HOOK("kernel32.dll", DosDateTimeToFileTime),
      SWEEP_HOOK("kernel32.dll", LocalFileTimeToFileTime),
  });
}

}  // namespace sweep
