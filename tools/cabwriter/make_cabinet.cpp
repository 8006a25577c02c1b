#include "make_cabinet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cabinet_format.h"
#include "cabinet_writer.h"
#include "file_entries.h"
#include "lzx_encoder.h"
#include "mszip_encoder.h"

namespace cab {
namespace {

constexpr uint64_t kMaxFolderSize = uint64_t{kMaxDataBlocks} * kDataBlockSize;

std::string SystemReason() { return std::strerror(errno); }

// Appends the file's bytes to `folder`; returns its modification time.
int64_t ReadInto(const std::string& path, std::vector<uint8_t>& folder) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw InputError("cannot read " + path + ": " + SystemReason());
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw InputError("cannot read " + path + ": not a regular file");
  }
  if (folder.size() + static_cast<uint64_t>(info.st_size) > kMaxFolderSize) {
    close(fd);
    throw InputError("the files come to more than a cabinet folder holds (" +
                     std::to_string(kMaxFolderSize) + " bytes in 65,535 data blocks)");
  }
  const size_t start = folder.size();
  folder.resize(start + static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < static_cast<size_t>(info.st_size)) {
    const ssize_t got = read(fd, folder.data() + start + done, static_cast<size_t>(info.st_size) - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const std::string reason = got < 0 ? SystemReason() : "it changed while being read";
      close(fd);
      throw InputError("cannot read " + path + ": " + reason);
    }
    done += static_cast<size_t>(got);
  }
  close(fd);
  return static_cast<int64_t>(info.st_mtime);
}

uint16_t CompressionField(const Method& method) {
  switch (method.kind) {
    case Method::Kind::kNone:
      return kCompressNone;
    case Method::Kind::kMszip:
      return kCompressMszip;
    case Method::Kind::kLzx:
      return static_cast<uint16_t>(kCompressLzx | method.window_bits << kCompressionWindowShift);
  }
  return kCompressNone;
}

lzx::CompressedFrames StoredFrames(std::vector<uint8_t> data) {
  lzx::CompressedFrames frames;
  const size_t size = data.size();
  frames.bytes = std::move(data);
  for (size_t end = kDataBlockSize; end < size + kDataBlockSize; end += kDataBlockSize) {
    frames.frame_ends.push_back(std::min(end, size));
  }
  return frames;
}

}  // namespace

std::vector<uint8_t> MakeCabinet(const Options& options) {
  int64_t fixed_time = 0;
  const bool have_fixed_time = SourceDateEpoch(fixed_time);
  if (options.files.size() > kMaxFiles) {
    throw InputError(std::to_string(options.files.size()) +
                     " files given: a cabinet holds at most 65,535 files");
  }
  std::vector<FileEntry> entries;
  std::vector<uint8_t> folder;
  for (const std::string& path : options.files) {
    const std::string name = options.name ? *options.name : BaseName(path);
    CheckStoredName(name);
    const size_t before = folder.size();
    const int64_t modified = ReadInto(path, folder);
    const DosDateTime when = ToDosDateTime(have_fixed_time ? fixed_time : modified);
    entries.push_back({name, static_cast<uint32_t>(folder.size() - before), when.date, when.time});
  }
  const uint64_t folder_size = folder.size();
  lzx::CompressedFrames frames;
  switch (options.method.kind) {
    case Method::Kind::kNone:
      frames = StoredFrames(std::move(folder));
      break;
    case Method::Kind::kMszip:
      frames = CompressMszip(folder);
      break;
    case Method::Kind::kLzx:
      frames = lzx::Compress(std::move(folder), lzx::SettingsForWindow(options.method.window_bits));
      break;
  }
  return BuildCabinet(entries, CompressionField(options.method), frames, folder_size);
}

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw InputError("cannot write " + path + ": it is a directory");
  }
  const size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temporary = directory + "/.tarvel-cab-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw InputError("cannot write " + path + ": " + SystemReason());
  auto fail = [&](const std::string& reason) {
    close(fd);
    unlink(temporary.c_str());
    throw InputError("cannot write " + path + ": " + reason);
  };
  // mkstemp makes the file private; a cabinet is an ordinary file.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) fail(SystemReason());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) fail(wrote < 0 ? SystemReason() : "nothing could be written");
    done += static_cast<size_t>(wrote);
  }
  if (fsync(fd) != 0) fail(SystemReason());
  if (close(fd) != 0) {
    unlink(temporary.c_str());
    throw InputError("cannot write " + path + ": " + SystemReason());
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = SystemReason();
    unlink(temporary.c_str());
    throw InputError("cannot write " + path + ": " + reason);
  }
}

}  // namespace cab
