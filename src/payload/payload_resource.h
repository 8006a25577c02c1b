#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "strings/bounded_string.h"

// The largest count handed to one WriteFile call.
inline constexpr uint32_t kWriteChunkSize = 8388608;

// One resource of the stub's own image, with the operation that writes its
// bytes to a new file. Owns nothing: loaded resources are part of the mapped
// image.
class PayloadResource {
 public:
  // type and name as the system passes them: strings or integer identifiers.
  PayloadResource(HMODULE module, LPCWSTR type, LPCWSTR name);

  bool IsFound() const { return resource_ != nullptr; }
  size_t Size() const;
  // True when the whole resource is in a new file at destination. On failure
  // no partly written file is left and the last error says why.
  bool WriteToDisk(const wchar_t* destination) const;

 private:
  HRSRC resource_;
  HMODULE module_;
};

// What the caller of EnumResourceNamesW hands ExtractPayloadResource.
struct ExtractionContext {
  // The work directory; ends with a backslash.
  const wchar_t* work_dir;
  // Receive the paths of the archive ("tarvel...") and of the setup resource
  // ("setup..."); each is filled at most once.
  PathBuffer* archive_path;
  PathBuffer* setup_path;
  // Set only when writing a resource failed: that write's error.
  uint32_t last_error;
};

// EnumResourceNamesW callback: writes the named resource into the work
// directory under its own name and routes the path by the name's prefix.
// Returns FALSE, stopping the enumeration, for anything it does not take.
BOOL CALLBACK ExtractPayloadResource(HMODULE module, LPCWSTR type, LPWSTR name,
                                     LONG_PTR context);
