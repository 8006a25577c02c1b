/*
 * Makes the security for a new directory: BuildWorkDirSecurity checks that the volume keeps access
 * lists, puts the SID from GetOwnerSidString behind a fixed SDDL prefix and converts the text.
 * WorkDirCreationAttributes stores only the descriptor's pointer, so the descriptor must outlive
 * the creation call.
 */
#include "workdir/work_dir_security.h"

#include <sddl.h>

#include "driver/scoped_handle.h"
#include "driver/scoped_local.h"
#include "strings/bounded_string.h"

bool GetOwnerSidString(wchar_t** sid_string) {
  ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;

  DWORD size = 0;
  // This call only asks for the size, so failing with ERROR_INSUFFICIENT_BUFFER is the expected
  // result.
  GetTokenInformation(token.get(), TokenOwner, nullptr, 0, &size);
  if (size == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;

  ScopedLocal<TOKEN_OWNER*> owner(static_cast<TOKEN_OWNER*>(LocalAlloc(LPTR, size)));
  if (!owner) return false;
  if (!GetTokenInformation(token.get(), TokenOwner, owner.get(), size, &size)) return false;
  // Owner points into the block that owner holds, so the conversion must come before that block is
  // freed.
  return ConvertSidToStringSidW(owner.get()->Owner, sid_string) != FALSE;
}

bool BuildWorkDirSecurity(const wchar_t* path, PSECURITY_DESCRIPTOR* descriptor) {
  *descriptor = nullptr;

  PathBuffer volume;
  if (!GetVolumePathNameW(path, volume.Get(), static_cast<DWORD>(volume.Capacity()))) {
    return true;
  }
  DWORD flags = 0;
  if (!GetVolumeInformationW(volume.Get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return true;
  }
  // A volume that keeps no access lists gets a directory without one.
  if ((flags & FILE_PERSISTENT_ACLS) == 0) return true;

  ScopedLocal<wchar_t*> sid;
  if (!GetOwnerSidString(sid.put())) return false;

  BoundedString<300> text;
  // With the SID S-1-5-32-544 the text ends in "(A;;FA;;;S-1-5-32-544)".
  if (!AppendTo(text, kWorkDirAclPrefix) || !AppendTo(text, sid.get()) ||
      !AppendTo(text, L")")) {
    return false;
  }
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(text.Get(), SDDL_REVISION_1,
                                                              descriptor, nullptr) != FALSE;
}

SECURITY_ATTRIBUTES* WorkDirCreationAttributes(SECURITY_ATTRIBUTES& attributes,
                                               PSECURITY_DESCRIPTOR descriptor) {
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  return descriptor != nullptr ? &attributes : nullptr;
}
