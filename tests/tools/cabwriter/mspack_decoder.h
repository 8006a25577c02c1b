// Decodes a cabinet with libmspack, in the test process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cab::test {

struct DecodedFile {
  std::string name;
  std::vector<uint8_t> data;
  int attributes;
  int date_y, date_m, date_d, time_h, time_m, time_s;
};

// The files of `cabinet`; on failure, empty with `error` set.
std::vector<DecodedFile> DecodeWithMspack(const std::vector<uint8_t>& cabinet, std::string& error);

}  // namespace cab::test
