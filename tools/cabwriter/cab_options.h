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
  // What the command line asks for: a cabinet, or only the help or version.
  enum class Request { kWrite, kHelp, kVersion } request = Request::kWrite;
  bool quiet = false;  // no summary on success
  std::string output;
  Method method;
  std::optional<std::string> name;
  std::vector<std::string> files;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError with the reason for a bad command line. Options are
// matched whole: a prefix of one is unknown. -h or --help, and --version,
// end the parse.
Options ParseOptions(const std::vector<std::string>& arguments);
Method ParseMethod(const std::string& text);

// The exit codes.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The usage line and the whole help, naming the command as it was called.
std::string UsageLine(const std::string& program);
std::string Help(const std::string& program);

}  // namespace cab
