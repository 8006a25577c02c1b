#include "strings/fill_bytes.h"

void* FillBytes(void* destination, unsigned char value, size_t count) {
  // Volatile stores keep the optimiser from recognising the loop as memset.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(destination);
  for (size_t i = 0; i < count; ++i) bytes[i] = value;
  return destination;
}
