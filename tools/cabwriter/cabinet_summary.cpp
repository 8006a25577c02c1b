#include "cabinet_summary.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "file_entries.h"
#include "sha256.h"
#include "shown_text.h"

namespace cab {
namespace {

constexpr size_t kChunkSize = size_t{1} << 20;

}  // namespace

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

std::string Summary(const Options& options, int fd) {
  Sha256 digest;
  uint64_t size = 0;
  std::vector<uint8_t> chunk(kChunkSize);
  for (;;) {
    const ssize_t got = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw InputError("cannot read back " + options.output + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    digest.Update(chunk.data(), static_cast<size_t>(got));
    size += static_cast<uint64_t>(got);
  }
  return "wrote: " + ShownText(options.output) + "\n" +
         "size: " + std::to_string(size) + " bytes\n" +
         "sha256: " + HexDigest(digest.Finish()) + "\n" +
         "method: " + MethodText(options.method) + "\n";
}

}  // namespace cab
