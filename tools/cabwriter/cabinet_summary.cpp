#include "cabinet_summary.h"

#include "sha256.h"

namespace cab {

std::string MethodText(const Method& method) {
  switch (method.kind) {
    case Method::Kind::kNone:
      return "none";
    case Method::Kind::kMszip:
      return "mszip";
    case Method::Kind::kLzx:
      return "lzx:" + std::to_string(method.window_bits);
  }
  return "";
}

std::string Summary(const Options& options, const std::vector<uint8_t>& cabinet) {
  return "wrote: " + options.output + "\n" +
         "size: " + std::to_string(cabinet.size()) + " bytes\n" +
         "sha256: " + Sha256Hex(cabinet.data(), cabinet.size()) + "\n" +
         "method: " + MethodText(options.method) + "\n";
}

}  // namespace cab
