#pragma once

#include <stddef.h>

// Writes two upper-case hex digits per byte, high digit first, and a
// terminator. Needs capacity > 2 * count; otherwise writes nothing.
bool HexEncode(const unsigned char* bytes, size_t count, wchar_t* destination,
               size_t capacity);
