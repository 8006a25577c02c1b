/*
 * Compares and searches text regardless of ASCII case and independent of locale. The suffix,
 * prefix and substring tests all judge pairs of units through SameNoCase, and FindVersionNoCase
 * filters the hits of FindNoCase by their neighbours.
 */
#include "strings/no_case.h"

#include <windows.h>

namespace {

wchar_t FoldAscii(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') ? static_cast<wchar_t>(unit + 0x20) : unit;
}

bool SameNoCase(wchar_t a, wchar_t b) { return FoldAscii(a) == FoldAscii(b); }

// A unit that would make a neighbouring occurrence part of a longer version.
bool ExtendsVersion(wchar_t unit) { return unit == L'.' || (unit >= L'0' && unit <= L'9'); }

}  // namespace

bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  int text_index = lstrlenW(text);
  int suffix_index = lstrlenW(suffix);
  while (suffix_index > 0) {
    // The suffix is longer than the text. An empty suffix skips the loop and matches.
    if (text_index == 0) return false;
    --text_index;
    --suffix_index;
    if (!SameNoCase(text[text_index], suffix[suffix_index])) return false;
  }
  return true;
}

bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  for (size_t i = 0; prefix[i] != 0; ++i) {
    // A text shorter than the prefix fails here too, as its terminator differs from the prefix
    // unit.
    if (!SameNoCase(text[i], prefix[i])) return false;
  }
  return true;
}

const wchar_t* FindNoCase(const wchar_t* text, const wchar_t* pattern) {
  if (pattern == nullptr || pattern[0] == 0) return text;
  for (const wchar_t* start = text; *start != 0; ++start) {
    size_t i = 0;
    while (pattern[i] != 0 && start[i] != 0 && SameNoCase(start[i], pattern[i])) ++i;
    // If text ran out first, pattern units are left over and this start is no match.
    if (pattern[i] == 0) return start;
  }
  return nullptr;
}

const wchar_t* FindVersionNoCase(const wchar_t* text, const wchar_t* version) {
  if (version == nullptr || version[0] == 0) return text;
  const int length = lstrlenW(version);
  // An occurrence is at least one unit long, so found + 1 is within text.
  for (const wchar_t* found = FindNoCase(text, version); found != nullptr;
       found = FindNoCase(found + 1, version)) {
    const bool open_before = found == text || !ExtendsVersion(found[-1]);
    // At the end of text found[length] is the terminator, which extends nothing. For version 1.2.3
    // in "11.2.3 1.2.3", the hit at index 1 is refused for the digit before it and the one at
    // index 7 is returned.
    if (open_before && !ExtendsVersion(found[length])) return found;
  }
  return nullptr;
}
