#include "file_entries.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cabinet_format.h"

namespace cab {
namespace {

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

void CheckStoredName(const std::string& name) {
  if (name.empty()) throw InputError("the stored name is empty");
  if (name.size() > kMaxNameBytes) {
    throw InputError("the stored name \"" + name + "\" is " + std::to_string(name.size()) +
                     " bytes long; a cabinet holds names of up to 255 bytes");
  }
  if (name.find_first_of("/\\") != std::string::npos) {
    throw InputError("the stored name \"" + name + "\" holds a path separator");
  }
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", byte);
      throw InputError(std::string("the stored name holds a control character (") + code +
                       "): the stub would write a file by that name");
    }
  }
  // Expanded on Windows, these would name another folder or drive.
  if (name == "." || name == "..") {
    throw InputError("the stored name \"" + name + "\" names a folder, not a file");
  }
  if (name.find(':') != std::string::npos) {
    throw InputError("the stored name \"" + name +
                     "\" holds ':' (a drive prefix such as C: or a stream name)");
  }
  if (!IsValidUtf8(name)) throw InputError("the stored name \"" + name + "\" is not valid UTF-8");
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

DosDateTime ToDosDateTime(int64_t seconds) {
  constexpr int64_t kFirst = 315532800;   // 1980-01-01T00:00:00Z
  constexpr int64_t kLast = 4354819198;   // 2107-12-31T23:59:58Z
  seconds = std::max(kFirst, std::min(kLast, seconds));
  const time_t value = static_cast<time_t>(seconds);
  std::tm parts{};
  gmtime_r(&value, &parts);
  DosDateTime result;
  result.date = static_cast<uint16_t>((parts.tm_year + 1900 - kDosEpochYear) << 9 |
                                      (parts.tm_mon + 1) << 5 | parts.tm_mday);
  result.time = static_cast<uint16_t>(parts.tm_hour << 11 | parts.tm_min << 5 | parts.tm_sec / 2);
  return result;
}

bool SourceDateEpoch(int64_t& seconds) {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return false;
  // Exactly decimal digits within the dates a cabinet stores: no sign, no
  // spaces, nothing clamped, so a typo never becomes another date.
  constexpr int64_t kFirst = 315532800;   // 1980-01-01T00:00:00Z
  constexpr int64_t kLast = 4354819199;   // 2107-12-31T23:59:59Z
  int64_t value = 0;
  bool valid = true;
  for (const char* at = text; *at != '\0' && valid; ++at) {
    valid = *at >= '0' && *at <= '9' && value <= kLast;
    value = value * 10 + (*at - '0');
  }
  if (!valid || value < kFirst || value > kLast) {
    throw InputError(std::string("SOURCE_DATE_EPOCH=") + text +
                     " is not a date a cabinet can store: give whole seconds since 1970 in plain "
                     "decimal digits (0-9), " +
                     std::to_string(kFirst) + " (1980-01-01) to " + std::to_string(kLast) +
                     " (2107-12-31 23:59:59 UTC)");
  }
  seconds = value;
  return true;
}

}  // namespace cab
