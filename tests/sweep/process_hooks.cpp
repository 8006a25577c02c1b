// Hooks of the resource, module, environment, memory and process calls.
#include "hook_support.h"
#include "payload/cabinet_callbacks.h"

namespace sweep {
namespace {

// These pointers are filled through the addresses that AddProcessHooks puts in the patch list, and
// they are null until then. A hook must not be reached before its own pointer has been filled,
// because it passes calls on through it.
decltype(&FindResourceW) real_FindResourceW;
decltype(&LoadResource) real_LoadResource;
decltype(&SizeofResource) real_SizeofResource;
decltype(&LockResource) real_LockResource;
decltype(&EnumResourceNamesW) real_EnumResourceNamesW;
decltype(&LoadLibraryExW) real_LoadLibraryExW;
decltype(&GetModuleFileNameW) real_GetModuleFileNameW;
decltype(&GetEnvironmentVariableW) real_GetEnvironmentVariableW;
decltype(&GetSystemDirectoryW) real_GetSystemDirectoryW;
decltype(&GetCommandLineW) real_GetCommandLineW;
decltype(&LocalAlloc) real_LocalAlloc;
decltype(&LocalFree) real_LocalFree;
decltype(&HeapAlloc) real_HeapAlloc;
decltype(&HeapFree) real_HeapFree;
decltype(&WideCharToMultiByte) real_WideCharToMultiByte;
decltype(&MultiByteToWideChar) real_MultiByteToWideChar;
decltype(&SetProcessWorkingSetSize) real_SetProcessWorkingSetSize;
decltype(&CreateProcessW) real_CreateProcessW;
decltype(&WaitForSingleObject) real_WaitForSingleObject;
decltype(&GetExitCodeProcess) real_GetExitCodeProcess;

// Empty means that the real command line is answered. HookGetCommandLineW hands out a pointer into
// this string, so the string has to outlive each use of that pointer.
std::wstring command_line;
// HookGetModuleFileNameW compares against this handle. It is only kept for the comparison and is
// never freed here.
HMODULE substitute_module = nullptr;
std::wstring substitute_module_path;

// With a delay of 200 ms after each refusal, the last one included, a start that is refused three
// times costs about 600 ms.
constexpr int kStartAttempts = 3;
constexpr DWORD kStartRetryDelayMs = 200;

// A heap call that CabAlloc or CabFree makes for the cabinet library, as
// opposed to one of the stub's own: the caller is that callback, or the
// library itself when the callback passed the call straight on.
bool ForCabinetLibrary(void* return_address, void* callback) {
  // A return address tells who called. The first test accepts the 64 bytes from the callback's
  // start: for a callback at 0x1000, 0x103F matches and 0x1040 does not. The heap call inside
  // CabAlloc or CabFree therefore has to return within that window. If the callback grows past it,
  // its calls fall through to the module test and count as the stub's own.
  const auto address = reinterpret_cast<uintptr_t>(return_address);
  const auto start = reinterpret_cast<uintptr_t>(callback);
  if (address >= start && address < start + 64) return true;
  // The lookup is by address and leaves the module's reference count alone, so there is nothing to
  // release. If the address belongs to no module, the handle stays null.
  HMODULE caller = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      static_cast<LPCWSTR>(return_address), &caller);
  // The null test matters: while cabinet.dll is not loaded, GetModuleHandleW gives null too, and
  // two nulls would compare equal.
  return caller != nullptr && caller == GetModuleHandleW(L"cabinet.dll");
}

HRSRC WINAPI HookFindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (!Gate().Counted()) return real_FindResourceW(module, name, type);
  // The detail reads type first, then name, so type 10 with name 1 becomes "10/1", and text names
  // appear as they are.
  if (Gate().Enter("FindResourceW", ResourceText(type) + L"/" + ResourceText(name)) !=
      Injection::None) {
    return Refuse(ERROR_RESOURCE_NAME_NOT_FOUND, static_cast<HRSRC>(nullptr));
  }
  return real_FindResourceW(module, name, type);
}

HGLOBAL WINAPI HookLoadResource(HMODULE module, HRSRC resource) {
  // Nothing is recorded as taken, since a loaded resource needs no release of its own.
  return Plain<HGLOBAL>("LoadResource", L"", static_cast<HGLOBAL>(nullptr), ERROR_NOT_ENOUGH_MEMORY,
                        real_LoadResource, module, resource);
}

DWORD WINAPI HookSizeofResource(HMODULE module, HRSRC resource) {
  return Plain<DWORD>("SizeofResource", L"", 0ul, ERROR_RESOURCE_DATA_NOT_FOUND,
                      real_SizeofResource, module, resource);
}

LPVOID WINAPI HookLockResource(HGLOBAL loaded) {
  return Plain<LPVOID>("LockResource", L"", static_cast<LPVOID>(nullptr), ERROR_NOT_ENOUGH_MEMORY,
                       real_LockResource, loaded);
}

BOOL WINAPI HookEnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback,
                                   LONG_PTR context) {
  if (!Gate().Counted()) return real_EnumResourceNamesW(module, type, callback, context);
  // An injected failure comes before the enumeration starts, so the callback is not called even
  // once.
  if (Gate().Enter("EnumResourceNamesW", ResourceText(type)) != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  // This lives until the real call has returned and so spans every callback that the enumeration
  // makes.
  EnumerationScope scope;
  return real_EnumResourceNamesW(module, type, callback, context);
}

HMODULE WINAPI HookLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
  // The path is turned into a std::wstring before Plain asks the gate, so it must not be null,
  // even in an uncounted call.
  return Plain<HMODULE>("LoadLibraryExW", path, static_cast<HMODULE>(nullptr), ERROR_MOD_NOT_FOUND,
                        real_LoadLibraryExW, path, file, flags);
}

DWORD WINAPI HookGetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  // Only a counted question about the substitute module is answered here. Any other handle goes to
  // the system without being counted.
  if (!Gate().Counted() || module != substitute_module) {
    return real_GetModuleFileNameW(module, buffer, size);
  }
  if (Gate().Enter("GetModuleFileNameW") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, 0ul);
  }
  // As the system answers: cut to the buffer and terminated when too long.
  const DWORD length = static_cast<DWORD>(substitute_module_path.size());
  // This has to come before the copy: with a size of 0 there is no room for the terminator, and
  // size - 1 would wrap round.
  if (size == 0) return 0;
  // For a path of 10 units, a buffer of 11 takes all 10 and the terminator, and the answer is 10.
  // A buffer of 10 takes 9 and the terminator, and the answer is 10 again, this time with
  // ERROR_INSUFFICIENT_BUFFER. The last error is thus what separates a full answer from a cut one.
  const DWORD copied = length < size ? length : size - 1;
  for (DWORD i = 0; i < copied; ++i) buffer[i] = substitute_module_path[i];
  buffer[copied] = 0;
  if (length >= size) return Refuse(ERROR_INSUFFICIENT_BUFFER, size);
  // Clears an older error, which a caller that checks for a cut path could otherwise take for this
  // call's.
  SetLastError(ERROR_SUCCESS);
  return length;
}

DWORD WINAPI HookGetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  // As with LoadLibraryExW, the name becomes a std::wstring first and must not be null.
  return Plain<DWORD>("GetEnvironmentVariableW", name, 0ul, ERROR_ENVVAR_NOT_FOUND,
                      real_GetEnvironmentVariableW, name, buffer, size);
}

UINT WINAPI HookGetSystemDirectoryW(LPWSTR buffer, UINT size) {
  return Plain<UINT>("GetSystemDirectoryW", L"", 0u, ERROR_NOT_ENOUGH_MEMORY,
                     real_GetSystemDirectoryW, buffer, size);
}

// Not counted and never made to fail. The pointer is to the stored string itself, not to a copy.
LPWSTR WINAPI HookGetCommandLineW() {
  return command_line.empty() ? real_GetCommandLineW() : command_line.data();
}

HLOCAL WINAPI HookLocalAlloc(UINT flags, SIZE_T bytes) {
  if (!Gate().Counted()) return real_LocalAlloc(flags, bytes);
  // The gate is asked before the allocation, so a refused call leaves no block behind. Only a
  // block that was really made is recorded.
  if (Gate().Enter("LocalAlloc") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, static_cast<HLOCAL>(nullptr));
  }
  HLOCAL block = real_LocalAlloc(flags, bytes);
  if (block != nullptr) Gate().Take(Resource::LocalBlock, block, L"LocalAlloc");
  return block;
}

HLOCAL WINAPI HookLocalFree(HLOCAL block) {
  if (!Gate().Counted()) return real_LocalFree(block);
  // LocalFree fails by handing the block back.
  return Released("LocalFree", L"", Resource::LocalBlock, block, block, ERROR_INVALID_HANDLE,
                  [&] { return real_LocalFree(block); });
}

LPVOID WINAPI HookHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (!Gate().Counted()) return real_HeapAlloc(heap, flags, bytes);
  // The return address has to be read in the hook itself, since in a helper it could name the hook
  // instead of the hook's caller. The detail keeps the library's allocations apart from the
  // stub's, both at the gate and in the record of the block.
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

BOOL WINAPI HookHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  if (!Gate().Counted()) return real_HeapFree(heap, flags, block);
  const bool for_library =
      ForCabinetLibrary(__builtin_return_address(0), reinterpret_cast<void*>(&CabFree));
  // Released tells the gate about the block before freeing it. After the free, the heap may hand
  // out the same address again. The lambda may capture by reference because it runs before
  // Released returns.
  return Released("HeapFree", for_library ? kForCabinetLibrary : L"", Resource::HeapBlock, block,
                  FALSE, ERROR_INVALID_PARAMETER,
                  [&] { return real_HeapFree(heap, flags, block); });
}

int WINAPI HookWideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH text, int units, LPSTR out,
                                   int bytes, LPCCH fallback, LPBOOL used) {
  // A call that only asks for the size counts just like one that converts, so the usual pair of
  // calls gives two separate places to fail.
  return Plain<int>("WideCharToMultiByte", L"", 0, ERROR_NO_UNICODE_TRANSLATION,
                    real_WideCharToMultiByte, code_page, flags, text, units, out, bytes, fallback,
                    used);
}

int WINAPI HookMultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text, int bytes, LPWSTR out,
                                   int units) {
  return Plain<int>("MultiByteToWideChar", L"", 0, ERROR_NO_UNICODE_TRANSLATION,
                    real_MultiByteToWideChar, code_page, flags, text, bytes, out, units);
}

BOOL WINAPI HookSetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
  return Plain<BOOL>("SetProcessWorkingSetSize", L"", FALSE, ERROR_ACCESS_DENIED,
                     real_SetProcessWorkingSetSize, process, minimum, maximum);
}

BOOL WINAPI HookCreateProcessW(LPCWSTR application, LPWSTR line, LPSECURITY_ATTRIBUTES process,
                               LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags,
                               LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                               LPPROCESS_INFORMATION information) {
  if (!Gate().Counted()) {
    return real_CreateProcessW(application, line, process, thread, inherit, flags, environment,
                               directory, startup, information);
  }
  // This is the one hook here that tells the kinds of injection apart, since a missing file, a
  // missing path and a refusal each get their own error. Any other kind than these ends as
  // ERROR_ACCESS_DENIED.
  const Injection injection =
      Gate().Enter("CreateProcessW", application != nullptr ? application : L"");
  if (injection == Injection::NotFound) return Refuse(ERROR_FILE_NOT_FOUND, FALSE);
  if (injection == Injection::PathNotFound) return Refuse(ERROR_PATH_NOT_FOUND, FALSE);
  if (injection != Injection::None) return Refuse(ERROR_ACCESS_DENIED, FALSE);
  // Under load Wine now and then refuses to start a process at all
  // (ERROR_INTERNAL_ERROR), no fault of the caller: such a start is tried
  // again, as the test helpers do.
  BOOL created = FALSE;
  // All attempts belong to the one call already counted above, so a retry does not shift the
  // numbering of later calls. Any other error ends the loop at once.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    created = real_CreateProcessW(application, line, process, thread, inherit, flags, environment,
                                  directory, startup, information);
    if (created || GetLastError() != ERROR_INTERNAL_ERROR) break;
    Sleep(kStartRetryDelayMs);
  }
  if (created) {
    // The caller has to close both handles, so each is recorded separately.
    Gate().Take(Resource::Handle, information->hProcess, L"child process");
    Gate().Take(Resource::Handle, information->hThread, L"child thread");
  }
  return created;
}

DWORD WINAPI HookWaitForSingleObject(HANDLE object, DWORD milliseconds) {
  if (!Gate().Counted()) return real_WaitForSingleObject(object, milliseconds);
  // On an injected failure no wait is made at all. The orphan is noted through a duplicate, which
  // stays valid when the caller closes its own handle.
  if (Gate().Enter("WaitForSingleObject", Gate().HandlePath(object)) != Injection::None) {
    // The child goes on running; the test waits for it after the run.
    if (HANDLE duplicate = DuplicateUncounted(object)) Gate().NoteOrphan(duplicate);
    return Refuse(ERROR_ACCESS_DENIED, WAIT_FAILED);
  }
  return real_WaitForSingleObject(object, milliseconds);
}

BOOL WINAPI HookGetExitCodeProcess(HANDLE process, LPDWORD code) {
  // On an injected failure the real call is not made, so the caller's exit code variable keeps
  // whatever it held.
  return Plain<BOOL>("GetExitCodeProcess", L"", FALSE, ERROR_ACCESS_DENIED, real_GetExitCodeProcess,
                     process, code);
}

}  // namespace

// Assigning may move the text, so pointers handed out earlier by HookGetCommandLineW no longer
// hold. An empty line brings the real command line back.
void SetCommandLine(const std::wstring& line) { command_line = line; }

// Handle and path belong together and are replaced together. The caller keeps ownership of the
// module.
void SetModulePath(HMODULE module, const std::wstring& path) {
  substitute_module = module;
  substitute_module_path = path;
}

// A hook takes effect only if it is listed here. The macro builds both names from the function's,
// so each entry needs a matching Hook function and real_ pointer. Entries already in the list are
// kept.
void AddProcessHooks(std::vector<HookEntry>& hooks) {
  hooks.insert(hooks.end(), {
      SWEEP_HOOK("kernel32.dll", FindResourceW),
      SWEEP_HOOK("kernel32.dll", LoadResource),
      SWEEP_HOOK("kernel32.dll", SizeofResource),
      SWEEP_HOOK("kernel32.dll", LockResource),
      SWEEP_HOOK("kernel32.dll", EnumResourceNamesW),
      SWEEP_HOOK("kernel32.dll", LoadLibraryExW),
      SWEEP_HOOK("kernel32.dll", GetModuleFileNameW),
      SWEEP_HOOK("kernel32.dll", GetEnvironmentVariableW),
      SWEEP_HOOK("kernel32.dll", GetSystemDirectoryW),
      SWEEP_HOOK("kernel32.dll", GetCommandLineW),
      SWEEP_HOOK("kernel32.dll", LocalAlloc),
      SWEEP_HOOK("kernel32.dll", LocalFree),
      SWEEP_HOOK("kernel32.dll", HeapAlloc),
      SWEEP_HOOK("kernel32.dll", HeapFree),
      SWEEP_HOOK("kernel32.dll", WideCharToMultiByte),
      SWEEP_HOOK("kernel32.dll", MultiByteToWideChar),
      SWEEP_HOOK("kernel32.dll", SetProcessWorkingSetSize),
      SWEEP_HOOK("kernel32.dll", CreateProcessW),
      SWEEP_HOOK("kernel32.dll", WaitForSingleObject),
      SWEEP_HOOK("kernel32.dll", GetExitCodeProcess),
  });
}

}  // namespace sweep
