// Files the cabinet writer's tests write and clean up.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace cab::test {

class TempDir {
 public:
  TempDir() {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char path[] = "/tmp/cabwriter-dir-XXXXXX";
    path_ = mkdtemp(path);
  }
  ~TempDir() {
    // The files go first, since rmdir removes only an empty directory; a file not made through
    // Write would keep it.
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::vector<uint8_t>& data) {
    const std::string path = path_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    files_.push_back(path);
    return path;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

inline uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at) {
  // Little-endian: 78 56 34 12 reads as 0x12345678. The top byte is cast first because it would
  // otherwise be shifted as a signed int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t ReadU16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace cab::test
