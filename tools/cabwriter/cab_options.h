// The command line of tarvel-cab.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cab {

struct Method {
  enum class Kind { kNone, kMszip, kLzx } kind = Kind::kLzx;
  int window_bits = 18;
};

struct Options {
  std::string output;
  Method method;
  std::optional<std::string> name;
  std::vector<std::string> files;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError with the reason for a bad command line.
Options ParseOptions(const std::vector<std::string>& arguments);
Method ParseMethod(const std::string& text);

inline constexpr const char* kUsage =
    "usage: tarvel-cab -o OUT.cab [--method lzx:N | mszip | none] [--name NAME] FILE...\n"
    "  --method  lzx:N with a window of 2^N bytes, N from 15 to 21 (default lzx:18),\n"
    "            mszip, or none (stored); windows above 2^18 also search and\n"
    "            iterate harder, for the smallest cabinet, at about a quarter\n"
    "            of the speed\n"
    "  --name    the name stored for the one FILE (default: its base name)\n"
    "The files go into one folder in the order given. Dates come from\n"
    "SOURCE_DATE_EPOCH when it is set, else from each file's modification time.\n";

}  // namespace cab
