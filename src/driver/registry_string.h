#pragma once

#include <windows.h>

#include <stddef.h>

// Opens root\key_path in the process's default registry view, reads the
// REG_SZ value_name into buffer (capacity units, always terminated on
// success) and closes the key again.
bool ReadRegistryString(HKEY root, const wchar_t* key_path, const wchar_t* value_name,
                        wchar_t* buffer, size_t capacity);
