// Hooks of the functions the stub finds at run time: the command-line
// splitter (SHELL32's import, or SHCORE's export through GetProcAddress) and
// the cabinet library's entry points, which GetProcAddress hands out
// wrapped. The stub's callbacks pass through unchanged: they live in this
// program, so their own system calls already come through the gate, marked
// as made inside the library.
#include "hook_support.h"

#include <fdi.h>
#include <shellapi.h>

#include <type_traits>

namespace sweep {
namespace {

decltype(&CommandLineToArgvW) real_CommandLineToArgvW;
decltype(&GetProcAddress) real_GetProcAddress;

// Found through GetProcAddress.
decltype(&CommandLineToArgvW) real_shcore_CommandLineToArgvW;
decltype(&FDICreate) real_FDICreate;
decltype(&FDIIsCabinet) real_FDIIsCabinet;
decltype(&FDICopy) real_FDICopy;
decltype(&FDIDestroy) real_FDIDestroy;

// The detail names the library: SHELL32's splitter is the fallback for a
// SHCORE that cannot be loaded.
LPWSTR* SplitCommandLine(decltype(&CommandLineToArgvW) real, const wchar_t* library, LPCWSTR line,
                         int* count) {
  if (!Gate().Counted()) return real(line, count);
  if (Gate().Enter("CommandLineToArgvW", library) != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPWSTR*>(nullptr));
  }
  LPWSTR* arguments = real(line, count);
  if (arguments != nullptr) Gate().Take(Resource::LocalBlock, arguments, L"argument array");
  return arguments;
}

class LibraryScope {
 public:
  LibraryScope() { Gate().EnterLibrary(); }
  ~LibraryScope() { Gate().LeaveLibrary(); }
};

LPWSTR* WINAPI HookCommandLineToArgvW(LPCWSTR line, int* count) {
  return SplitCommandLine(real_CommandLineToArgvW, L"shell32", line, count);
}

LPWSTR* WINAPI HookShcoreCommandLineToArgvW(LPCWSTR line, int* count) {
  return SplitCommandLine(real_shcore_CommandLineToArgvW, L"shcore", line, count);
}

HFDI DIAMONDAPI HookFDICreate(PFNALLOC alloc, PFNFREE free, PFNOPEN open, PFNREAD read,
                              PFNWRITE write, PFNCLOSE close, PFNSEEK seek, int cpu, PERF erf) {
  if (!Gate().Counted())
    return real_FDICreate(alloc, free, open, read, write, close, seek, cpu, erf);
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
  if (!Gate().Counted())
    return real_FDICopy(context, name, directory, flags, notify, decrypt, user);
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
  if (text == "CommandLineToArgvW")
    return wrap(real_shcore_CommandLineToArgvW, HookShcoreCommandLineToArgvW);
  if (text == "FDICreate") return wrap(real_FDICreate, HookFDICreate);
  if (text == "FDIIsCabinet") return wrap(real_FDIIsCabinet, HookFDIIsCabinet);
  if (text == "FDICopy") return wrap(real_FDICopy, HookFDICopy);
  if (text == "FDIDestroy") return wrap(real_FDIDestroy, HookFDIDestroy);
  return found;
}

}  // namespace

void AddLibraryHooks(std::vector<HookEntry>& hooks) {
  hooks.insert(hooks.end(), {
      SWEEP_HOOK("shell32.dll", CommandLineToArgvW),
      SWEEP_HOOK("kernel32.dll", GetProcAddress),
  });
}

}  // namespace sweep
