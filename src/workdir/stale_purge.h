#pragma once

#include "strings/bounded_string.h"

// Deletes every plain directory directly in temp_dir (which ends with a
// backslash) whose name begins with prefix, with everything below it.
void PurgeStaleWorkDirs(const wchar_t* temp_dir, const wchar_t* prefix);

// Deletes the directory at path (no trailing backslash) and its contents.
// path is the walk's working buffer; it holds the same text again on return.
void DeleteDirectoryTree(PathBuffer& path);
