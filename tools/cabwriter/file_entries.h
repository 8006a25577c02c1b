// The file entries of a cabinet: stored names and DOS dates.
#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

namespace cab {

class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks a name to store: not empty, at most 255 bytes, no path separator,
// no control character, not "." or "..", no ':' (a drive prefix or a
// stream), valid UTF-8. Throws InputError with the reason.
void CheckStoredName(const std::string& name);

// The part of `path` after its last '/'.
std::string BaseName(const std::string& path);

struct DosDateTime {
  uint16_t date;
  uint16_t time;
};

// `seconds` since 1970 as a DOS date and time in UTC (so the bytes do not
// depend on the machine's time zone), held to the range DOS dates cover.
DosDateTime ToDosDateTime(int64_t seconds);

// SOURCE_DATE_EPOCH when set and not empty: exactly decimal digits, seconds
// from 1980-01-01 to 2107-12-31 (else InputError with the range); otherwise
// none.
bool SourceDateEpoch(int64_t& seconds);

}  // namespace cab
