/*
 * Turns bytes into hex text, checking the room before the first write.
 */
#include "strings/hex_encode.h"

bool HexEncode(const unsigned char* bytes, size_t count, wchar_t* destination,
               size_t capacity) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  // Three bytes make six digits plus the terminator: capacity 6 fails, 7 passes.
  if (2 * count >= capacity) return false;
  destination[2 * count] = 0;
  for (size_t i = 0; i < count; ++i) {
    destination[2 * i] = kDigits[bytes[i] >> 4];
    destination[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return true;
}
