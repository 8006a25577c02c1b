#pragma once

#include <stddef.h>

// A fixed-capacity UTF-16 text held by value on its owner's stack.
//
// Storage is N + 1 units. Construction zeroes unit 0 (empty text) and unit N;
// every operation is handed N as the capacity, so unit N is never written
// again and the storage always holds a terminator. The longest text is
// N - 1 units.
template <size_t N>
class BoundedString {
 public:
  static constexpr size_t kCapacity = N;

  BoundedString() {
    units_[0] = 0;
    units_[N] = 0;
  }
  BoundedString(const BoundedString&) = delete;
  BoundedString& operator=(const BoundedString&) = delete;

  wchar_t* Get() { return units_; }
  const wchar_t* Get() const { return units_; }
  static constexpr size_t Capacity() { return N; }

  void Clear() { units_[0] = 0; }

 private:
  wchar_t units_[N + 1];
};

using PathBuffer = BoundedString<260>;
using CommandLineBuffer = BoundedString<1040>;

// Units before the first terminator, at most capacity - 1. Unit capacity - 1
// is never read; a null buffer or capacity 0 gives 0.
size_t BoundedLength(const wchar_t* buffer, size_t capacity);

// Copies source, terminator included, when it fits in capacity units. A
// source that does not fit leaves the destination empty. The source may start
// inside the destination's own array, behind its start.
bool CopyInto(wchar_t* destination, size_t capacity, const wchar_t* source);

// Appends source behind the existing text when the whole of it fits. An
// append that does not fit leaves the old text in place, never a truncation.
bool AppendTo(wchar_t* destination, size_t capacity, const wchar_t* source);

template <size_t N>
size_t BoundedLength(const BoundedString<N>& text) {
  return BoundedLength(text.Get(), N);
}
template <size_t N>
bool CopyInto(BoundedString<N>& destination, const wchar_t* source) {
  return CopyInto(destination.Get(), N, source);
}
template <size_t N>
bool AppendTo(BoundedString<N>& destination, const wchar_t* source) {
  return AppendTo(destination.Get(), N, source);
}
