#include "temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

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

// The prefixes of the release tools' temporaries (see temporaries.py).
constexpr const char* kLeftoverPrefixes[] = {".pack-sign-", ".pack-", ".sign-", ".tarvel-cab-",
                                             "pack-archive-", "pack-setup-", "cabinet-check-",
                                             "inspect-signature-"};
constexpr size_t kRandomCharacters = 6;
constexpr size_t kBootDigits = 12;

// When process `pid` began (clock ticks since boot, the 22nd field of its
// stat), or "" when there is no such process.
std::string StartTime(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return "";
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return "";
  std::istringstream fields(text.substr(end_of_name + 1));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) return field;
  }
  return "";
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HexDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Where this process's pids mean something: "h", 12 hexadecimal digits of
// the boot id (one host, one boot), "n", the PID namespace's inode number;
// "" when /proc does not tell, or tells of another namespace than ours.
std::string OwnerPlace() {
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot_line;
  if (!std::getline(boot_file, boot_line)) return "";
  std::string boot;
  for (char c : boot_line) {
    if (c != '-') boot += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  char link[64];
  const ssize_t length = readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (length <= 0) return "";
  const std::string namespace_link(link, static_cast<size_t>(length));  // "pid:[4026531836]"
  const size_t open = namespace_link.find('[');
  const size_t close = namespace_link.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close <= open) return "";
  const std::string inode = namespace_link.substr(open + 1, close - open - 1);
  char self[32];
  const ssize_t self_length = readlink("/proc/self", self, sizeof self - 1);
  if (self_length <= 0 ||
      std::string(self, static_cast<size_t>(self_length)) != std::to_string(getpid())) {
    return "";  // a /proc mounted for another namespace
  }
  if (boot.size() < kBootDigits || !HexDigits(boot.substr(0, kBootDigits)) || !AllDigits(inode)) {
    return "";
  }
  return "h" + boot.substr(0, kBootDigits) + "n" + inode;
}

// True when `text` is an owner's place as OwnerPlace() makes one.
bool IsPlace(const std::string& text) {
  const size_t inode_at = 1 + kBootDigits + 1;
  return text.size() > inode_at && text[0] == 'h' && text[1 + kBootDigits] == 'n' &&
         HexDigits(text.substr(1, kBootDigits)) && AllDigits(text.substr(inode_at));
}

bool TemporaryCharacters(const std::string& text) {
  if (text.size() < kRandomCharacters) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// True when `name` is a tool's temporary whose owner has ended: it ran
// where this process runs (`place`) and its pid is free or held by a later
// process. A name whose owner may live elsewhere (another boot or PID
// namespace, or no place in the name, as older versions made) is never one.
bool IsLeftover(const std::string& name, const std::string& place) {
  for (const char* prefix : kLeftoverPrefixes) {
    const std::string start(prefix);
    if (name.compare(0, start.size(), start) != 0) continue;
    std::string rest = name.substr(start.size());
    if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, ".exe") == 0) {
      rest.resize(rest.size() - 4);
    }
    const size_t first = rest.find('-');
    const size_t second = first == std::string::npos ? first : rest.find('-', first + 1);
    const size_t third = second == std::string::npos ? second : rest.find('-', second + 1);
    if (third == std::string::npos) continue;
    const std::string pid = rest.substr(0, first);
    const std::string began = rest.substr(first + 1, second - first - 1);
    const std::string owner_place = rest.substr(second + 1, third - second - 1);
    if (!AllDigits(pid) || !AllDigits(began) || !IsPlace(owner_place) ||
        !TemporaryCharacters(rest.substr(third + 1))) {
      continue;
    }
    return owner_place == place && StartTime(pid) != began;
  }
  return false;
}

// Removes the file or folder at `path` (a folder with what it holds); 0, or
// -1 with errno.
int RemoveTree(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  // A folder of ours that a umask left without its owner's bits.
  if (info.st_uid == geteuid() && (info.st_mode & S_IRWXU) != S_IRWXU) {
    chmod(path.c_str(), S_IRWXU);  // ignore errors: opendir says what failed
  }
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return -1;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  for (const std::string& name : names) {
    if (RemoveTree(path + "/" + name) != 0) return -1;
  }
  return rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

std::string OwnerTag() {
  const std::string pid = std::to_string(getpid());
  const std::string began = StartTime(pid);
  const std::string place = OwnerPlace();
  return pid + "-" + (began.empty() ? "0" : began) + "-" +
         (place.empty() ? "h000000000000n0" : place) + "-";
}

}  // namespace

bool GuardStandardDescriptors() {
  bool stdout_closed = false;
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1) continue;
    stdout_closed = stdout_closed || descriptor == STDOUT_FILENO;
    const int null = open("/dev/null", O_RDWR);  // the lowest free number: this one
    if (null >= 0 && null != descriptor) {
      dup2(null, descriptor);
      close(null);
    }
  }
  return stdout_closed;
}

void RemoveLeftovers(const std::string& directory) {
  const std::string place = OwnerPlace();
  // No /proc to tell a live owner by.
  if (place.empty() || StartTime(std::to_string(getpid())).empty()) return;
  DIR* folder = opendir(directory.c_str());
  if (folder == nullptr) return;  // refused, with the reason, where OUT is written
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) names.push_back(entry->d_name);
  closedir(folder);
  std::string removed;
  for (const std::string& name : names) {
    if (!IsLeftover(name, place)) continue;
    const std::string path = directory + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || info.st_uid != geteuid() ||
        !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
      continue;  // gone meanwhile, or not a temporary of ours
    }
    if (RemoveTree(path) != 0) {
      const std::string line = "tarvel-cab: cannot remove " + path +
                               ", which a run that was killed left: " + strerror(errno) + "\n";
      WriteAll(line.c_str());
      continue;
    }
    removed += (removed.empty() ? "" : ", ") + path;
  }
  if (!removed.empty()) {
    WriteAll(("tarvel-cab: removed what runs that were killed left: " + removed + "\n").c_str());
  }
}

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

int CreateOwnedTemporary(const std::string& directory, const std::string& prefix,
                         std::string& path) {
  const std::string pattern = directory + "/" + prefix + OwnerTag() + "XXXXXX";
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
