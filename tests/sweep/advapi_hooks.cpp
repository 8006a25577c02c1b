// Hooks of the registry, token, security-descriptor and random-number calls
// (ADVAPI32).
#include "hook_support.h"

#include <sddl.h>

#include <cstring>

namespace sweep {
namespace {

// Each hook wraps one system call in the same way: a call the gate does not count goes straight
// through the saved real_ pointer, while a counted call is first numbered by Gate().Enter, which
// may order a failure. A refused call returns its error without reaching the system, except
// RegCloseKey, which still closes. Hooks that obtain something to be released record it with Take
// after success. The hooks call through the real_ pointers, so those must be filled through the
// slots that AddAdvapiHooks registers before a hook can run.
decltype(&RegOpenKeyExW) real_RegOpenKeyExW;
decltype(&RegQueryValueExW) real_RegQueryValueExW;
decltype(&RegSetValueExW) real_RegSetValueExW;
decltype(&RegCloseKey) real_RegCloseKey;
decltype(&OpenProcessToken) real_OpenProcessToken;
decltype(&GetTokenInformation) real_GetTokenInformation;
decltype(&ConvertSidToStringSidW) real_ConvertSidToStringSidW;
decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorW)
    real_ConvertStringSecurityDescriptorToSecurityDescriptorW;
// The type is written out in full here. SystemFunction036 is the name under which ADVAPI32 exports
// RtlGenRandom.
BOOLEAN(WINAPI* real_SystemFunction036)(PVOID, ULONG);

LSTATUS WINAPI HookRegOpenKeyExW(HKEY root, LPCWSTR path, DWORD options, REGSAM access, PHKEY key) {
  if (!Gate().Counted()) return real_RegOpenKeyExW(root, path, options, access, key);
  // The path is more than a label: the gate compares it with the client-state prefix to decide
  // which stage the run has reached.
  if (Gate().Enter("RegOpenKeyExW", path != nullptr ? path : L"") != Injection::None) {
    return RefuseStatus(ERROR_ACCESS_DENIED);
  }
  const LSTATUS status = real_RegOpenKeyExW(root, path, options, access, key);
  // Recorded only on success, because a failed open leaves no key that the run would have to
  // close.
  if (status == ERROR_SUCCESS) Gate().Take(Resource::RegistryKey, *key, path);
  return status;
}

LSTATUS WINAPI HookRegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type,
                                    LPBYTE data, LPDWORD size) {
  if (!Gate().Counted()) return real_RegQueryValueExW(key, name, reserved, type, data, size);
  // A null name means the key's default value, and a wstring cannot be built from null, so the
  // gate gets an empty name.
  const Injection injection = Gate().Enter("RegQueryValueExW", name != nullptr ? name : L"");
  // A missing value is kept apart from other failures, since callers commonly treat it as a normal
  // answer. Every other injection becomes an out-of-memory status.
  if (injection == Injection::NotFound) return RefuseStatus(ERROR_FILE_NOT_FOUND);
  if (injection != Injection::None) return RefuseStatus(ERROR_NOT_ENOUGH_MEMORY);
  return real_RegQueryValueExW(key, name, reserved, type, data, size);
}

LSTATUS WINAPI HookRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD size) {
  if (!Gate().Counted()) return real_RegSetValueExW(key, name, reserved, type, data, size);
  // A number's value tells the report's writes of a failure from the one of
  // a success, which go to the same value name.
  std::string variant;
  // The size and null checks guard the copy below. A DWORD of 1 gives the variant "value 1";
  // strings and other types leave it empty.
  if (type == REG_DWORD && size == sizeof(DWORD) && data != nullptr) {
    DWORD value = 0;
    // Copied with memcpy because a BYTE pointer need not be aligned for a DWORD.
    memcpy(&value, data, sizeof(value));
    variant = "value " + std::to_string(value);
  }
  if (Gate().Enter("RegSetValueExW", name != nullptr ? name : L"", variant) != Injection::None) {
    return RefuseStatus(ERROR_ACCESS_DENIED);
  }
  return real_RegSetValueExW(key, name, reserved, type, data, size);
}

LSTATUS WINAPI HookRegCloseKey(HKEY key) {
  if (!Gate().Counted()) return real_RegCloseKey(key);
  const Injection injection = Gate().Enter("RegCloseKey");
  // Even when a failure is to be reported, the key is struck off and really closed. Otherwise the
  // injected failure would itself leak a key and show up in Unreleased.
  Gate().Give(Resource::RegistryKey, key);
  const LSTATUS result = real_RegCloseKey(key);
  return injection != Injection::None ? RefuseStatus(ERROR_INVALID_HANDLE) : result;
}

BOOL WINAPI HookOpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!Gate().Counted()) return real_OpenProcessToken(process, access, token);
  if (Gate().Enter("OpenProcessToken") != Injection::None)
    return Refuse(ERROR_ACCESS_DENIED, FALSE);
  const BOOL opened = real_OpenProcessToken(process, access, token);
  // Filed under Resource::Handle, so the close must be given back under that same kind. HandlePath
  // returns "token" for it.
  if (opened) Gate().Take(Resource::Handle, *token, L"token");
  return opened;
}

BOOL WINAPI HookGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer,
                                    DWORD size, PDWORD needed) {
  // Nothing is handed out that must be released, so no Take is needed. Plain receives the failure
  // result and error along with the real function and its arguments.
  return Plain<BOOL>("GetTokenInformation", L"", FALSE, ERROR_ACCESS_DENIED,
                     real_GetTokenInformation, token, kind, buffer, size, needed);
}

BOOL WINAPI HookConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (!Gate().Counted()) return real_ConvertSidToStringSidW(sid, text);
  if (Gate().Enter("ConvertSidToStringSidW") != Injection::None) {
    return Refuse(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  const BOOL converted = real_ConvertSidToStringSidW(sid, text);
  // The system allocates this string for the caller to free with LocalFree, hence a local block
  // and not a heap block.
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
  // The descriptor is also LocalFree memory, so it shares its kind with the SID string; the text
  // tells the two apart in a leak message.
  if (converted) Gate().Take(Resource::LocalBlock, *descriptor, L"security descriptor");
  return converted;
}

BOOLEAN WINAPI HookSystemFunction036(PVOID buffer, ULONG length) {
  if (!Gate().Counted()) return real_SystemFunction036(buffer, length);
  // The failure is the bare FALSE, with no error code passed through Refuse, and the buffer stays
  // as the caller left it.
  if (Gate().Enter("SystemFunction036") != Injection::None) return FALSE;
  return real_SystemFunction036(buffer, length);
}

}  // namespace

// Appends to the list, so entries already there are kept. The descriptor conversion is spelled out
// field by field, its hook having a shorter name than the function it replaces.
void AddAdvapiHooks(std::vector<HookEntry>& hooks) {
  hooks.insert(hooks.end(), {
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
  });
}

}  // namespace sweep
