/*
 * Loads fixture executables as data, so none of their code runs, and copies resource bytes out of
 * them for tests to compare against.
 */
#include "payload_image.h"

#include <map>

#include "support/test_support.h"

namespace test {

HMODULE PayloadImage(const std::wstring& name) {
  static std::map<std::wstring, HMODULE> loaded;
  auto found = loaded.find(name);
  if (found != loaded.end()) return found->second;
  HMODULE module = LoadLibraryExW(FixturePath(name).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  // A failed load is cached as null too, so later calls for that name return null without trying
  // again.
  loaded[name] = module;
  return module;
}

std::string ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name) {
  HRSRC resource = FindResourceW(module, name, type);
  if (resource == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, resource);
  const char* bytes = static_cast<const char*>(LockResource(loaded));
  if (bytes == nullptr) return {};
  return std::string(bytes, SizeofResource(module, resource));
}

}  // namespace test
