#include "setup/forwarded_arguments.h"

namespace {

bool IsArgumentSeparator(wchar_t unit) { return unit == L' ' || unit == L'\t'; }

// The text behind the program path, delimited the way Windows delimits a
// program name at the start of a command line; null when nothing follows.
// insert_space is set when a closing quote runs straight into more text.
const wchar_t* FindArgumentTail(const wchar_t* raw, bool& insert_space) {
  insert_space = false;
  if (raw == nullptr) return nullptr;
  if (raw[0] == L'"') {
    const wchar_t* cursor = raw + 1;
    while (*cursor != 0 && *cursor != L'"') ++cursor;
    if (*cursor == 0) return nullptr;  // no closing quote
    ++cursor;
    if (*cursor == 0) return nullptr;
    insert_space = !IsArgumentSeparator(*cursor);
    return cursor;
  }
  for (const wchar_t* cursor = raw; *cursor != 0; ++cursor) {
    if (IsArgumentSeparator(*cursor)) return cursor;
  }
  return nullptr;
}

}  // namespace

bool AppendForwardedArguments(CommandLineBuffer& command_line, const wchar_t* raw_command_line) {
  bool insert_space = false;
  const wchar_t* tail = FindArgumentTail(raw_command_line, insert_space);
  if (tail == nullptr) return true;

  const size_t length = BoundedLength(command_line);
  if (insert_space && !AppendTo(command_line, L" ")) return false;
  if (!AppendTo(command_line, tail)) {
    // Take back an inserted space too: forward all of it or nothing.
    command_line.Get()[length] = 0;
    return false;
  }
  return true;
}
