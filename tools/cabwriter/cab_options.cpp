#include "cab_options.h"

#include "lzx_constants.h"

namespace cab {

Method ParseMethod(const std::string& text) {
  Method method;
  if (text == "none") {
    method.kind = Method::Kind::kNone;
    return method;
  }
  if (text == "mszip") {
    method.kind = Method::Kind::kMszip;
    return method;
  }
  method.kind = Method::Kind::kLzx;
  if (text == "lzx") return method;
  const std::string prefix = "lzx:";
  if (text.rfind(prefix, 0) == 0) {
    const std::string digits = text.substr(prefix.size());
    if (!digits.empty() && digits.size() <= 2 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
      const int bits = std::stoi(digits);
      if (bits >= lzx::kMinWindowBits && bits <= lzx::kMaxWindowBits) {
        method.window_bits = bits;
        return method;
      }
    }
    throw UsageError("--method " + text + ": the LZX window is 2^15 to 2^21 (lzx:15 .. lzx:21)");
  }
  throw UsageError("--method " + text + ": the method is lzx:N, mszip or none");
}

Options ParseOptions(const std::vector<std::string>& arguments) {
  Options options;
  bool method_given = false;
  bool only_files = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw UsageError(argument + " needs a value");
      return arguments[++i];
    };
    if (only_files || argument.empty() || argument[0] != '-' || argument == "-") {
      options.files.push_back(argument);
    } else if (argument == "--") {
      only_files = true;
    } else if (argument == "-h" || argument == "--help") {
      options.request = Options::Request::kHelp;
      return options;
    } else if (argument == "--version") {
      options.request = Options::Request::kVersion;
      return options;
    } else if (argument == "-q" || argument == "--quiet") {
      options.quiet = true;
    } else if (argument == "-o" || argument == "--output") {
      if (!options.output.empty()) throw UsageError("-o given twice");
      options.output = value();
      if (options.output.empty()) throw UsageError("-o names no file");
    } else if (argument == "--method") {
      if (method_given) throw UsageError("--method given twice");
      method_given = true;
      options.method = ParseMethod(value());
    } else if (argument == "--name") {
      if (options.name) throw UsageError("--name given twice");
      options.name = value();
    } else {
      throw UsageError("unknown option " + argument);
    }
  }
  if (options.output.empty()) throw UsageError("no output: -o OUT.cab is needed");
  if (options.files.empty()) throw UsageError("no file to store");
  if (options.name && options.files.size() != 1) {
    throw UsageError("--name names one file, but " + std::to_string(options.files.size()) +
                     " files were given");
  }
  return options;
}

std::string UsageLine(const std::string& program) {
  return "usage: " + program +
         " -o OUT.cab [--method lzx:N | mszip | none] [--name NAME] [--quiet] FILE...\n";
}

std::string Help(const std::string& program) {
  return UsageLine(program) +
         "\n"
         "Writes a cabinet of one folder holding the FILEs in the order given, each\n"
         "under its base name.\n"
         "\n"
         "options:\n"
         "  -o, --output OUT.cab  the cabinet to write; it is written beside OUT under\n"
         "                        a temporary name and renamed into place when whole\n"
         "  --method METHOD       lzx:N with a window of 2^N bytes, N from 15 to 21\n"
         "                        (default lzx:18), mszip, or none (stored); windows\n"
         "                        above 2^18 also search and iterate harder, for the\n"
         "                        smallest cabinet, at about a third of the speed\n"
         "  --name NAME           the name stored for the one FILE (default: its base\n"
         "                        name); not . or .., no path separator, no ':'\n"
         "                        (drive prefix or stream) and no control character\n"
         "  -q, --quiet           print no summary on success\n"
         "  -h, --help            print this help and exit\n"
         "  --version             print the project's version and exit\n"
         "  --                    what follows is a FILE, even if it begins with -\n"
         "\n"
         "Dates come from SOURCE_DATE_EPOCH when it is set (decimal seconds from\n"
         "315532800 to 4354819199: 1980-01-01 to 2107-12-31), else from each file's\n"
         "modification time. A cabinet holds at most 65,535 files. On success the\n"
         "cabinet's path, size and SHA-256 go to stdout. A long compression shows its\n"
         "progress on stderr when that is a terminal.\n"
         "\n"
         "exit codes:\n"
         "  0  the cabinet was written (a summary that cannot be printed, stdout full\n"
         "     or closed, is a warning on stderr, not a failure)\n"
         "  1  refused or failed, with the reason on stderr; OUT is untouched\n"
         "  2  the command line is wrong\n"
         "Stopped by SIGINT, SIGTERM or SIGHUP, it removes its temporary file, leaves\n"
         "OUT untouched and ends by that signal (a shell shows 130, 143 or 129).\n";
}

}  // namespace cab
