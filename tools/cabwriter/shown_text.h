// Text for a terminal, a log or a script reading lines: the paths and names
// tarvel-cab prints in its summary and messages.
//
// A path may hold a line feed that starts a forged line, a carriage return
// that overwrites the real one, ESC that opens a terminal sequence, or a
// bidi override that shows "exe.txt" as "txt.exe". ShownText() writes each
// such character as a visible escape (\n, \x1b, \u202e), as the release
// tools' own messages do, and leaves all other text as it is.
#pragma once

#include <string>

namespace cab {

// `text` (UTF-8, or bytes that are not) with the control characters (C0,
// DEL, C1), the format characters that reorder or hide text (bidi marks,
// embeddings, overrides and isolates, zero-width characters, the byte-order
// mark, the soft hyphen, tags), the line and paragraph separators, and
// every byte that is not part of valid UTF-8 written as escapes.
std::string ShownText(const std::string& text);

}  // namespace cab
