#include "temporary_file.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace cab {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the signal handler: the path is complete before `owned` is set.
char g_path[PATH_MAX + 1];
volatile sig_atomic_t g_owned = 0;

void WriteAll(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t wrote = write(STDERR_FILENO, text, left);
    if (wrote <= 0) return;  // nothing more can be said
    text += wrote;
    left -= static_cast<size_t>(wrote);
  }
}

const char* SignalName(int signum) {
  switch (signum) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

// Only async-signal-safe calls: unlink, write, signal, raise.
void OnStopSignal(int signum) {
  if (g_owned) unlink(g_path);
  g_owned = 0;
  WriteAll("tarvel-cab: stopped by ");
  WriteAll(SignalName(signum));
  WriteAll("\n");
  signal(signum, SIG_DFL);
  raise(signum);  // delivered with its default action when the handler returns
}

// Blocks the stopping signals for the life of the object.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signum : kStopSignals) sigaddset(&set, signum);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~StopSignalsBlocked() {
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

void InstallStopSignals() {
  for (int signum : kStopSignals) {
    struct sigaction action {};
    sigaction(signum, nullptr, &action);
    // nohup asked for the writer to outlive its terminal.
    if (signum == SIGHUP && action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int other : kStopSignals) sigaddset(&action.sa_mask, other);
    sigaction(signum, &action, nullptr);
  }
}

int CreateOwnedTemporary(const std::string& pattern, std::string& path) {
  if (pattern.size() > PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  StopSignalsBlocked blocked;
  memcpy(g_path, pattern.c_str(), pattern.size() + 1);
  const int fd = mkstemp(g_path);
  if (fd < 0) return -1;
  g_owned = 1;
  path = g_path;
  return fd;
}

int CommitOwnedTemporary(const std::string& destination) {
  StopSignalsBlocked blocked;
  const int result = rename(g_path, destination.c_str());
  if (result == 0) g_owned = 0;
  return result;
}

void RemoveOwnedTemporary() {
  StopSignalsBlocked blocked;
  if (g_owned) unlink(g_path);
  g_owned = 0;
}

}  // namespace cab
