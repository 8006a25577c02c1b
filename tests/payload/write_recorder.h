#pragma once

// Watches and steers the WriteFile calls that the code under test makes,
// through the test program's import table (see import_patch.h).

#include <windows.h>

#include <vector>

#include "import_patch.h"

namespace test {

struct WriteBehaviour {
  // Each call takes at most this many bytes; 0 takes all it is given.
  DWORD cap = 0;
  // From this call on (0-based), calls succeed without taking a byte, with
  // zero_error as the last error when it is not 0.
  int zero_from = -1;
  DWORD zero_error = 0;
  // This call fails with fail_error.
  int fail_at = -1;
  DWORD fail_error = 0;
};

// While it lives, every WriteFile call of the program's own code is recorded
// (its byte count) and then behaves as the behaviour says; bytes that a
// call takes are really written.
class WriteRecorder {
 public:
  explicit WriteRecorder(WriteBehaviour behaviour = {});
  ~WriteRecorder();
  WriteRecorder(const WriteRecorder&) = delete;
  WriteRecorder& operator=(const WriteRecorder&) = delete;

  bool active() const { return patch_.patched(); }
  const std::vector<DWORD>& requested() const { return requested_; }

 private:
  static BOOL WINAPI Write(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
                           LPOVERLAPPED overlapped);

  WriteBehaviour behaviour_;
  std::vector<DWORD> requested_;
  ScopedImportPatch patch_;
};

}  // namespace test
