#include "cabinet_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "file_entries.h"
#include "sha256.h"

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

std::string Summary(const Options& options) {
  const int fd = open(options.output.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError("cannot read back " + options.output + ": " + std::strerror(errno));
  Sha256 digest;
  uint64_t size = 0;
  std::vector<uint8_t> chunk(kChunkSize);
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string reason = std::strerror(errno);
      close(fd);
      throw InputError("cannot read back " + options.output + ": " + reason);
    }
    if (got == 0) break;
    digest.Update(chunk.data(), static_cast<size_t>(got));
    size += static_cast<uint64_t>(got);
  }
  close(fd);
  return "wrote: " + options.output + "\n" +
         "size: " + std::to_string(size) + " bytes\n" +
         "sha256: " + HexDigest(digest.Finish()) + "\n" +
         "method: " + MethodText(options.method) + "\n";
}

}  // namespace cab
