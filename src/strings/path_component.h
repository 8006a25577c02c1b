#pragma once

#include <stddef.h>

// Where the last component of path begins: just after the last backslash
// among its first length units, or the path's start when there is none.
wchar_t* FindLastComponent(wchar_t* path, size_t length);
