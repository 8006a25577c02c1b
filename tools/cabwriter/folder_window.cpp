#include "folder_window.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace cab::lzx {
namespace {

// Anonymous, private pages with no swap reserved for them: the range is
// only addresses until a part is made writable.
constexpr int kMapFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

// Bytes past the folder's end that may be read, as zeros.
constexpr uint64_t kReadableTail = 8;

}  // namespace

FolderWindow::FolderWindow(uint64_t size) : size_(size) {
  page_ = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  if (size == 0) return;
  reserved_ = (size + kReadableTail + page_ - 1) / page_ * page_ + page_;
  void* range = mmap(nullptr, reserved_, PROT_NONE, kMapFlags, -1, 0);
  if (range == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<uint8_t*>(range);
}

FolderWindow::~FolderWindow() {
  if (base_ != nullptr) munmap(base_, reserved_);
}

uint8_t* FolderWindow::Append(ByteSource& source, size_t count) {
  if (count > size_ - filled_) throw std::out_of_range("read past the folder's end");
  const uint64_t end = filled_ + count;
  if (end + kReadableTail > writable_) {
    const uint64_t writable =
        std::min(reserved_ - page_, (end + kReadableTail + page_ - 1) / page_ * page_);
    if (mprotect(base_ + writable_, writable - writable_, PROT_READ | PROT_WRITE) != 0) {
      throw std::bad_alloc();
    }
    writable_ = writable;
  }
  uint8_t* start = base_ + filled_;
  source.Read(start, count);
  filled_ = end;
  return start;
}

void FolderWindow::Release(uint64_t position) {
  const uint64_t end = std::min(position, writable_) / page_ * page_;
  if (end <= released_) return;
  // Fresh inaccessible pages over the old ones: their memory goes back.
  if (mmap(base_ + released_, end - released_, PROT_NONE, kMapFlags | MAP_FIXED, -1, 0) ==
      MAP_FAILED) {
    throw std::bad_alloc();
  }
  released_ = end;
}

}  // namespace cab::lzx
