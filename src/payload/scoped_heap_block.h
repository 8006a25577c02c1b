#pragma once

#include <windows.h>
#include <stddef.h>

// Owns a block from the process heap (the UTF-8 and UTF-16 copies of paths
// that the cabinet library's interface needs) and frees it with HeapFree.
class ScopedHeapBlock {
 public:
  ScopedHeapBlock() = default;
  ~ScopedHeapBlock() { reset(); }
  ScopedHeapBlock(const ScopedHeapBlock&) = delete;
  ScopedHeapBlock& operator=(const ScopedHeapBlock&) = delete;

  // Frees any block held, then allocates bytes; false when that fails.
  bool Allocate(size_t bytes) {
    reset();
    block_ = HeapAlloc(GetProcessHeap(), 0, bytes);
    return block_ != nullptr;
  }
  void* get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  void reset() {
    if (block_ != nullptr) HeapFree(GetProcessHeap(), 0, block_);
    block_ = nullptr;
  }

 private:
  void* block_ = nullptr;
};
