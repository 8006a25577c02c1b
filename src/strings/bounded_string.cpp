#include "strings/bounded_string.h"

size_t BoundedLength(const wchar_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  for (size_t i = 0; i + 1 < capacity; ++i) {
    if (buffer[i] == 0) return i;
  }
  return capacity - 1;
}

bool CopyInto(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (destination == nullptr || capacity == 0) return false;
  // Forward, one unit at a time, each read before its write: a source that
  // starts later inside the destination is shifted left correctly.
  for (size_t i = 0; i < capacity; ++i) {
    const wchar_t unit = source[i];
    destination[i] = unit;
    if (unit == 0) return true;
  }
  destination[0] = 0;
  return false;
}

bool AppendTo(wchar_t* destination, size_t capacity, const wchar_t* source) {
  if (destination == nullptr || capacity == 0) return false;
  const size_t length = BoundedLength(destination, capacity);
  for (size_t i = 0; length + i < capacity; ++i) {
    const wchar_t unit = source[i];
    destination[length + i] = unit;
    if (unit == 0) return true;
  }
  destination[length] = 0;
  return false;
}
