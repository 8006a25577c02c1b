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

}  // namespace cab
