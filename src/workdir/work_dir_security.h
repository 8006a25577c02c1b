#pragma once

#include <windows.h>

// The work directory's access list up to the owner's SID: protected (nothing
// inherited from the parent), full access for the built-in administrators,
// local system and the token's owner, generic access to what is created in
// it for those and for each object's creator. The owner SID and ")" follow.
inline constexpr wchar_t kWorkDirAclPrefix[] =
    L"D:PAI(A;;FA;;;BA)(A;OIIOCI;GA;;;BA)(A;;FA;;;SY)(A;OIIOCI;GA;;;SY)"
    L"(A;OIIOCI;GA;;;CO)(A;;FA;;;";

// The process token's owner SID as a string; the caller frees it with
// LocalFree.
bool GetOwnerSidString(wchar_t** sid_string);

// Builds the work directory's descriptor for a directory on path's volume.
// True with a null descriptor where the volume keeps no access lists (or its
// flags cannot be read); false when one was needed and could not be made,
// the last error then telling why. The caller frees it with LocalFree.
bool BuildWorkDirSecurity(const wchar_t* path, PSECURITY_DESCRIPTOR* descriptor);

// What CreateDirectoryW is given: attributes filled in with the descriptor,
// or null when there is none, so the directory takes the security its
// parent hands down.
SECURITY_ATTRIBUTES* WorkDirCreationAttributes(SECURITY_ATTRIBUTES& attributes,
                                               PSECURITY_DESCRIPTOR descriptor);
