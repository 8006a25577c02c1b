#include "payload/payload_resource.h"

// NOT YET BUILT: placeholder until the resource writer lands.
PayloadResource::PayloadResource(HMODULE module, LPCWSTR type, LPCWSTR name)
    : resource_(nullptr), module_(module) {
  resource_ = FindResourceW(module, name, type);
}

size_t PayloadResource::Size() const { return SizeofResource(module_, resource_); }

bool PayloadResource::WriteToDisk(const wchar_t*) const { return false; }

BOOL CALLBACK ExtractPayloadResource(HMODULE, LPCWSTR, LPWSTR, LONG_PTR) { return FALSE; }
