/*
 * Redirects the program's WriteFile import to a static function that logs each byte count, then
 * fails, takes nothing or passes on a possibly capped write. That function finds its recorder
 * through one global pointer, so only one recorder may live at a time.
 */
#include "write_recorder.h"

namespace test {
namespace {

WriteRecorder* current = nullptr;
decltype(&WriteFile) real_write = nullptr;

}  // namespace

WriteRecorder::WriteRecorder(WriteBehaviour behaviour)
    : behaviour_(behaviour),
      patch_("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&WriteRecorder::Write)) {
  real_write = reinterpret_cast<decltype(&WriteFile)>(patch_.original());
  current = this;
}

WriteRecorder::~WriteRecorder() { current = nullptr; }

BOOL WINAPI WriteRecorder::Write(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written,
                                 LPOVERLAPPED overlapped) {
  WriteRecorder& self = *current;
  // Taken before the count is stored, so the first call is 0. fail_at is tested first and wins
  // over zero_from.
  const int call = static_cast<int>(self.requested_.size());
  self.requested_.push_back(count);
  const WriteBehaviour& behaviour = self.behaviour_;
  if (call == behaviour.fail_at) {
    if (written != nullptr) *written = 0;
    SetLastError(behaviour.fail_error);
    return FALSE;
  }
  if (behaviour.zero_from >= 0 && call >= behaviour.zero_from) {
    if (written != nullptr) *written = 0;
    if (behaviour.zero_error != 0) SetLastError(behaviour.zero_error);
    return TRUE;
  }
  const DWORD take = behaviour.cap != 0 && count > behaviour.cap ? behaviour.cap : count;
  return real_write(file, buffer, take, written, overlapped);
}

}  // namespace test
