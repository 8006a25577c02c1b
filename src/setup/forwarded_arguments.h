#pragma once

#include "strings/bounded_string.h"

// Appends the part of raw_command_line (the stub's own command line as
// GetCommandLineW returned it) that follows the program path, unchanged:
// not split, not re-quoted, whitespace kept, beginning with the space or tab
// that ended the program path. A quoted path followed directly by other text
// gets one space inserted before that text. A missing or empty tail, an
// unquoted path without whitespace after it, or an opening quote that never
// closes forwards nothing.
//
// Returns false when the forwarded text does not fit the room left in
// command_line; the buffer then holds exactly what it held before. A child
// must never start without switches it was given (such as the scope or the
// channel), so callers start nothing and report CommandLineOverflow.
bool AppendForwardedArguments(CommandLineBuffer& command_line, const wchar_t* raw_command_line);
