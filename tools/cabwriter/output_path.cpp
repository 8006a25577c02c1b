#include "output_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_entries.h"

namespace cab {
namespace {

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Where a chain of symbolic links ends, even when its last target does not
// exist yet (a link to the file to be made is written through).
std::string FollowLinks(std::string path) {
  constexpr int kMostLinks = 40;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
    if (size < 0) return path;
    target[size] = '\0';
    path = target[0] == '/' ? std::string(target) : ParentOf(path) + "/" + target;
  }
  return path;
}

std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return "";
  return buffer;
}

// Whether `resolved` is, or lies in, one of the files and folders that
// TARVEL_CAB_PROTECTED lists (resolved, separated by ':'): the release
// tools' own files, which tools/cab names for the writer.
bool IsProtected(const std::string& resolved) {
  const char* list = std::getenv("TARVEL_CAB_PROTECTED");
  if (list == nullptr) return false;
  std::string entries = list;
  size_t begin = 0;
  while (begin <= entries.size()) {
    size_t end = entries.find(':', begin);
    if (end == std::string::npos) end = entries.size();
    const std::string entry = entries.substr(begin, end - begin);
    if (!entry.empty() && (resolved == entry || resolved.compare(0, entry.size() + 1,
                                                                 entry + "/") == 0)) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

}  // namespace

std::string NotRegularReason(unsigned mode) {
  const char* kind = "not a regular file";
  if (S_ISDIR(mode)) kind = "a directory";
  if (S_ISFIFO(mode)) kind = "a FIFO (named pipe)";
  if (S_ISCHR(mode)) kind = "a character device";
  if (S_ISBLK(mode)) kind = "a block device";
  if (S_ISSOCK(mode)) kind = "a socket";
  return std::string("it is ") + kind + ", not a regular file";
}

OutputPath CheckOutputPath(const std::string& given, const std::vector<std::string>& inputs) {
  const std::string cannot = "cannot write " + given + ": ";
  struct stat existing {};
  const bool exists = stat(given.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) throw InputError(cannot + std::strerror(errno));
  if (exists && !S_ISREG(existing.st_mode)) {
    throw InputError(cannot + NotRegularReason(existing.st_mode));
  }
  if (!exists && !given.empty() && given.back() == '/') {
    throw InputError(cannot + "it names a directory, not a file");
  }
  OutputPath output{given, "", ""};
  if (exists) {
    output.resolved = Resolved(given);
    if (output.resolved.empty()) throw InputError(cannot + std::strerror(errno));
    output.directory = ParentOf(output.resolved);
  } else {
    // A new file: its folder must exist; a dangling link is written through.
    const std::string target = FollowLinks(given);
    const std::string folder = Resolved(ParentOf(target));
    struct stat folder_info {};
    if (folder.empty() || stat(folder.c_str(), &folder_info) != 0 ||
        !S_ISDIR(folder_info.st_mode)) {
      throw InputError(cannot + "directory " + ParentOf(target) +
                       (folder.empty() ? " does not exist" : " is not a directory"));
    }
    output.directory = folder;
    output.resolved = folder + "/" + BaseName(target);
  }
  if (IsProtected(output.resolved)) {
    throw InputError(cannot + "it is one of the release tools' own files, which would be "
                     "destroyed");
  }
  if (exists) {
    struct stat self {};
    if (stat("/proc/self/exe", &self) == 0 && self.st_dev == existing.st_dev &&
        self.st_ino == existing.st_ino) {
      throw InputError(cannot + "it is the cabinet writer itself, which would be destroyed");
    }
    for (const std::string& input : inputs) {
      struct stat read {};
      if (stat(input.c_str(), &read) != 0) continue;  // refused where it is read
      if (read.st_dev == existing.st_dev && read.st_ino == existing.st_ino) {
        throw InputError(cannot + "it is the same file as the input " + input +
                         ", which would be destroyed");
      }
    }
  }
  return output;
}

}  // namespace cab
