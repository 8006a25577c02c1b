#pragma once

// A line of text built in a fixed buffer, with no allocation: for the crash
// report, made when the process heap may be what the crash damaged (a
// library that read or wrote through a bad block), so that reporting the
// crash cannot fault or wait on the heap's lock again. What does not fit is
// cut off.

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace sweep {

class FixedText {
 public:
  FixedText& operator<<(const char* text) {
    while (text != nullptr && *text != 0) Put(*text++);
    return *this;
  }
  // Wide text as ASCII, anything else as '?'.
  FixedText& operator<<(const wchar_t* text) {
    while (text != nullptr && *text != 0) {
      const wchar_t unit = *text++;
      Put(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return *this;
  }
  FixedText& operator<<(size_t number) { return Number(number, 10, 1); }
  FixedText& Hex(uint64_t number, int digits = 1) { return Number(number, 16, digits); }

  const char* text() const { return text_; }
  DWORD size() const { return static_cast<DWORD>(size_); }

 private:
  void Put(char unit) {
    if (size_ + 1 < sizeof(text_)) {
      text_[size_++] = unit;
      text_[size_] = 0;
    }
  }
  FixedText& Number(uint64_t number, unsigned base, int digits) {
    char reversed[24];
    int count = 0;
    do {
      reversed[count++] = "0123456789abcdef"[number % base];
      number /= base;
    } while (number != 0 || count < digits);
    while (count > 0) Put(reversed[--count]);
    return *this;
  }

  char text_[1024] = {};
  size_t size_ = 0;
};

}  // namespace sweep
