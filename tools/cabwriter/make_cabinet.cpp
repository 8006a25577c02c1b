/*
 * Turns listed input files into a cabinet in two stages. Planning fixes names, sizes and times;
 * writing then pulls the inputs as one stream through the chosen compressor, which passes frames
 * to the cabinet writer and on to a ByteSink. The plan comes first because the cabinet writer is
 * given the entries and folder size before any data is compressed. On disk the sink is a buffered
 * temporary file, which is flushed, synced and closed before it takes the output's name.
 */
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
#include "progress_line.h"
#include "temporary_file.h"

namespace cab {
namespace {

// Widened before multiplying, so the product is computed in 64 bits.
constexpr uint64_t kMaxFolderSize = uint64_t{kMaxDataBlocks} * kDataBlockSize;

std::string SystemReason() { return std::strerror(errno); }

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

// Stored data blocks: the folder's bytes as they are.
void StoreFrames(ByteSource& source, FrameSink& sink) {
  std::vector<uint8_t> block(kDataBlockSize);
  // An empty source gives no frame at all; otherwise only the last frame can be short.
  for (uint64_t begin = 0; begin < source.size(); begin += kDataBlockSize) {
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(kDataBlockSize, source.size() - begin));
    source.Read(block.data(), size);
    sink.Frame(block.data(), size);
  }
}

// The temporary file's bytes, gathered into large writes.
class FileSink final : public ByteSink {
 public:
  FileSink(int fd, const std::string& path) : fd_(fd), path_(path) { buffer_.reserve(kBufferSize); }

  void Write(const uint8_t* data, size_t size) override {
    // Buffered bytes go out first, so a large write that bypasses the buffer below still lands
    // after them.
    if (buffer_.size() + size > kBufferSize) Flush();
    if (size >= kBufferSize) {
      WriteAll(data, size);
      return;
    }
    buffer_.insert(buffer_.end(), data, data + size);
  }

  void Patch(uint64_t offset, const uint8_t* data, size_t size) override {
    // The bytes to patch may still be in the buffer, and pwrite can only replace what the file
    // already holds. It leaves the file offset alone, so later writes go on appending at the end.
    Flush();
    size_t done = 0;
    while (done < size) {
      const ssize_t wrote =
          pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
      if (wrote < 0 && errno == EINTR) continue;
      // A result of zero counts as failure too, since retrying it could loop forever.
      if (wrote <= 0) Fail(wrote < 0 ? SystemReason() : "nothing could be written");
      done += static_cast<size_t>(wrote);
    }
  }

  // No destructor calls this: whoever owns the sink must flush it after the last Write, or the
  // buffered tail is lost.
  void Flush() {
    WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 20;

  void WriteAll(const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t wrote = write(fd_, data + done, size - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) Fail(wrote < 0 ? SystemReason() : "nothing could be written");
      done += static_cast<size_t>(wrote);
    }
  }

  [[noreturn]] void Fail(const std::string& reason) {
    throw InputError("cannot write " + path_ + ": " + reason);
  }

  int fd_;
  // A reference, not a copy: the path must outlive the sink.
  const std::string& path_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

CabinetPlan PlanCabinet(const Options& options) {
  int64_t fixed_time = 0;
  const bool have_fixed_time = SourceDateEpoch(fixed_time);
  if (options.files.size() > kMaxFiles) {
    throw InputError(std::to_string(options.files.size()) +
                     " files given: a cabinet holds at most 65,535 files");
  }
  CabinetPlan plan;
  plan.method = options.method;
  for (const std::string& path : options.files) {
    const std::string name = options.name ? *options.name : BaseName(path);
    CheckStoredName(name);
    const InputFile input = ListInputFile(path);
    // Checked before the size is narrowed to 32 bits below: 65,535 blocks of 32 KiB make
    // 2,147,450,880 bytes, which still fits.
    if (plan.folder_size + input.size > kMaxFolderSize) {
      throw InputError("the files come to more than a cabinet folder holds (" +
                       std::to_string(kMaxFolderSize) + " bytes in 65,535 data blocks)");
    }
    plan.folder_size += input.size;
    // A fixed time replaces every file's own, so the stored times don't depend on when the inputs
    // were modified.
    const DosDateTime when = ToDosDateTime(have_fixed_time ? fixed_time : input.modified);
    plan.entries.push_back({name, static_cast<uint32_t>(input.size), when.date, when.time});
    // Pushed together with its entry, so the same index in both lists means the same file.
    plan.inputs.push_back(input);
  }
  return plan;
}

void WriteCabinet(const CabinetPlan& plan, ByteSink& out) {
  FolderReader folder(plan.inputs);
  ProgressLine progress(
      "compressing " + (plan.entries.empty() ? std::string("the folder") : plan.entries.front().name),
      plan.folder_size);
  MeteredSource metered(folder, progress);
  CabinetWriter cabinet(plan.entries, CompressionField(plan.method), plan.folder_size, out);
  switch (plan.method.kind) {
    case Method::Kind::kNone:
      StoreFrames(metered, cabinet);
      break;
    case Method::Kind::kMszip:
      CompressMszip(metered, cabinet);
      break;
    case Method::Kind::kLzx:
      lzx::Compress(metered, lzx::SettingsForWindow(plan.method.window_bits), cabinet);
      break;
  }
  folder.Finish();
  cabinet.Finish();
  progress.Clear();
}

std::vector<uint8_t> MakeCabinet(const Options& options) {
  const CabinetPlan plan = PlanCabinet(options);
  MemorySink out;
  WriteCabinet(plan, out);
  return out.Take();
}

void WriteFileAtomically(const OutputPath& output, const std::function<void(ByteSink&)>& fill,
                         const std::function<void(int)>& finished) {
  const std::string& path = output.given;
  std::string temporary;
  RemoveLeftovers(output.directory);
  const int fd = CreateOwnedTemporary(output.directory, ".tarvel-cab-", temporary);
  if (fd < 0) throw InputError("cannot write " + path + ": " + SystemReason());
  // The reason arrives as a finished string, so errno has been read before close or the removal
  // can change it.
  auto fail = [&](const std::string& reason) {
    close(fd);
    RemoveOwnedTemporary();
    throw InputError("cannot write " + path + ": " + reason);
  };
  // mkstemp makes the file private; a cabinet is an ordinary file.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) fail(SystemReason());
  try {
    FileSink out(fd, path);
    fill(out);
    // Inside the try, so a failure to write the last buffered bytes also removes the temporary,
    // and `finished` sees the whole file.
    out.Flush();
    if (finished) finished(fd);
  } catch (...) {
    close(fd);
    RemoveOwnedTemporary();
    throw;
  }
  // Synced before the rename, so that after a crash the output's name does not point at data that
  // never reached the disk.
  if (fsync(fd) != 0) fail(SystemReason());
  // The descriptor must not be closed a second time, so this path cleans up by itself instead of
  // calling `fail`.
  if (close(fd) != 0) {
    const std::string reason = SystemReason();
    RemoveOwnedTemporary();
    throw InputError("cannot write " + path + ": " + reason);
  }
  if (CommitOwnedTemporary(output.resolved) != 0) {
    const std::string reason = SystemReason();
    RemoveOwnedTemporary();
    throw InputError("cannot write " + path + ": " + reason);
  }
}

}  // namespace cab
