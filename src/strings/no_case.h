#pragma once

// Comparisons that fold only the ASCII letters A-Z; every other unit,
// non-ASCII letters included, compares exactly.

// True when text ends with suffix. Lengths are the texts' full lengths.
bool EndsWithNoCase(const wchar_t* text, const wchar_t* suffix);

// True when text begins with prefix; text is never read past a mismatch.
bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix);

// Leftmost occurrence of pattern in text, or null. A null or empty pattern
// matches at the start of text.
const wchar_t* FindNoCase(const wchar_t* text, const wchar_t* pattern);
