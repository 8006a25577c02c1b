#pragma once

// A file that another program holds open without sharing: nothing can
// create it afresh while the object lives. (A read-only file would do on
// Windows, but Wine run as root ignores the read-only bit.)

#include <windows.h>

#include <string>

namespace test {

class HeldFile {
 public:
  HeldFile(const std::wstring& path, const std::string& content) {
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(handle_, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  }
  ~HeldFile() { Release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Release() {
    if (held()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

}  // namespace test
