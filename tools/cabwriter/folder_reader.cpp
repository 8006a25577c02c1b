#include "folder_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "file_entries.h"
#include "output_path.h"

namespace cab {
namespace {

std::string SystemReason() { return std::strerror(errno); }

InputError Unreadable(const std::string& path, const std::string& reason) {
  return InputError("cannot read " + path + ": " + reason);
}

// A file that is not the size it had when listed: the header already says
// that size, so the cabinet cannot be finished.
InputError ChangedSize(const InputFile& file, const std::string& now) {
  return InputError("cannot read " + file.path + ": it changed size while the cabinet was " +
                    "written (" + std::to_string(file.size) + " bytes when listed, " + now + ")");
}

// Opens `path` for reading; throws unless it is a regular file. Anything
// else is refused before it is opened (a FIFO would block, a device would
// never end), and the open, which cannot block, is checked to have found
// the same file, in case the path was swapped in between.
int OpenRegularFile(const std::string& path, struct stat& info) {
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) throw Unreadable(path, SystemReason());
  if (!S_ISREG(before.st_mode)) throw Unreadable(path, NotRegularReason(before.st_mode));
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Unreadable(path, SystemReason());
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != before.st_dev ||
      info.st_ino != before.st_ino) {
    close(fd);
    throw Unreadable(path, "it was replaced while being opened");
  }
  return fd;
}

}  // namespace

InputFile ListInputFile(const std::string& path) {
  struct stat info {};
  close(OpenRegularFile(path, info));
  return {path, static_cast<uint64_t>(info.st_size), static_cast<int64_t>(info.st_mtime)};
}

FolderReader::FolderReader(const std::vector<InputFile>& files) : files_(files) {
  for (const InputFile& file : files) size_ += file.size;
}

FolderReader::~FolderReader() { Close(); }

void FolderReader::Open() {
  const InputFile& file = files_[index_];
  struct stat info {};
  fd_ = OpenRegularFile(file.path, info);
  if (static_cast<uint64_t>(info.st_size) != file.size) {
    const uint64_t now = static_cast<uint64_t>(info.st_size);
    Close();
    throw ChangedSize(file, "now " + std::to_string(now));
  }
  done_ = 0;
}

void FolderReader::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void FolderReader::PassReadFiles() {
  while (index_ < files_.size() && (fd_ < 0 || done_ == files_[index_].size)) {
    if (fd_ < 0) Open();
    if (done_ != files_[index_].size) return;
    // One byte more would mean the file grew.
    uint8_t probe;
    ssize_t got;
    do {
      got = read(fd_, &probe, 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw Unreadable(files_[index_].path, SystemReason());
    if (got > 0) throw ChangedSize(files_[index_], "now more");
    Close();
    ++index_;
  }
}

void FolderReader::Read(uint8_t* out, size_t count) {
  while (count > 0) {
    PassReadFiles();
    if (index_ == files_.size()) throw std::out_of_range("read past the folder's end");
    const InputFile& file = files_[index_];
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, file.size - done_));
    const ssize_t got = read(fd_, out, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Unreadable(file.path, SystemReason());
    if (got == 0) throw ChangedSize(file, "now " + std::to_string(done_));
    out += got;
    count -= static_cast<size_t>(got);
    done_ += static_cast<uint64_t>(got);
  }
  PassReadFiles();
}

void FolderReader::Finish() {
  PassReadFiles();
  if (index_ != files_.size()) throw std::logic_error("the folder was not read to its end");
}

}  // namespace cab
