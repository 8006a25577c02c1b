/*
 * Scans backwards, so a trailing backslash gives an empty last component.
 */
#include "strings/path_component.h"

wchar_t* FindLastComponent(wchar_t* path, size_t length) {
  for (size_t i = length; i > 0; --i) {
    if (path[i - 1] == L'\\') return path + i;
  }
  return path;
}
