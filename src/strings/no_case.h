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

// Leftmost occurrence of version in text that stands as a whole version:
// the unit before it and the unit after it, where there are such units, are
// neither an ASCII digit nor a dot. So "1.2.3" is found in "\1.2.3\",
// "v1.2.3" and "1.2.3-beta", but not in "1.2.30", "11.2.3" or "1.2.3.4".
// Null when there is none; a null or empty version matches at the start.
const wchar_t* FindVersionNoCase(const wchar_t* text, const wchar_t* version);
