#pragma once

// Packed test images, loaded for their resources only, as the stub's module
// handle would serve them.

#include <windows.h>

#include <string>

namespace test {

// Loads bin/fixtures/NAME once per process as a resource image; the handle
// stays valid for the rest of the process. Null when the image is missing.
HMODULE PayloadImage(const std::wstring& name);

// The bytes of a resource of such an image, empty when it is missing.
std::string ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name);

}  // namespace test
