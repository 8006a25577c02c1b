#pragma once

#include <windows.h>

#include <stddef.h>

// Terminates the text RegQueryValueExW left in buffer, given the byte count
// it returned: stored data need not carry its terminator. 0 or 1 bytes give
// the empty text. False when the data fills all capacity units without one.
bool TerminateRegistryText(wchar_t* buffer, size_t capacity, DWORD byte_count);

// Opens root\key_path in the process's default registry view, reads the
// REG_SZ value_name into buffer (capacity units, always terminated on
// success) and closes the key again.
bool ReadRegistryString(HKEY root, const wchar_t* key_path, const wchar_t* value_name,
                        wchar_t* buffer, size_t capacity);
