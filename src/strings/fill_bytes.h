#pragma once

#include <stddef.h>

// Sets count bytes to value. The image links no run-time library, so this
// takes memset's place; it is built so that the compiler cannot turn it back
// into a memset call.
void* FillBytes(void* destination, unsigned char value, size_t count);
