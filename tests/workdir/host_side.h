#pragma once

// The Linux side of the Wine machine the tests run on: Unix paths of Windows
// paths, and Linux commands started from a test (Wine runs Unix programs
// that a Windows program starts). Used to plant symbolic links and to mount
// a read-only directory, which no Windows call can do here.

#include <optional>
#include <string>
#include <vector>

namespace test {

// The Unix path Wine maps a Windows path to, or nullopt outside Wine.
std::optional<std::string> UnixPath(const std::wstring& windows_path);

// Runs a Linux program (an absolute path such as "/bin/ln") with arguments
// that contain no spaces; returns its exit code, or -1 if it did not start.
int RunLinuxCommand(const std::vector<std::string>& argv);

// Plants a Unix symbolic link at link (a Windows path, not yet existing)
// pointing at target (a Windows path), and removes the link again when the
// object goes: neither DeleteFileW nor RemoveDirectoryW removes one under
// Wine, so the scratch directory's own clean-up could not.
class UnixSymlink {
 public:
  UnixSymlink(const std::wstring& target, const std::wstring& link);
  ~UnixSymlink();
  UnixSymlink(const UnixSymlink&) = delete;
  UnixSymlink& operator=(const UnixSymlink&) = delete;

  bool made() const { return made_; }

 private:
  std::string unix_link_;
  bool made_ = false;
};

// Mounts a directory read-only over itself for as long as the object lives.
// As root, Wine ignores permission bits; a read-only mount still refuses.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::wstring& directory);
  ~ReadOnlyMount();
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string unix_path_;
  bool bound_ = false;
  bool mounted_ = false;
  std::string error_;
};

// A Wine drive that reports a FAT file system, without FILE_PERSISTENT_ACLS.
// Wine takes a drive's file-system type from the boot sector of the drive's
// device, and tells drives apart by the Unix device number of their
// directory; so the drive is a small tmpfs, with a loop device over an image
// holding a FAT16 boot sector as its device, defined through Wine's mount
// manager while the object lives. Needs root (mount, losetup).
class FatDrive {
 public:
  // scratch: a directory (ending with a backslash) for the image and the
  // mount point. Tests that run side by side in one prefix use different
  // letters.
  FatDrive(const std::wstring& scratch, wchar_t letter);
  ~FatDrive();
  FatDrive(const FatDrive&) = delete;
  FatDrive& operator=(const FatDrive&) = delete;

  bool ready() const { return defined_; }
  const std::string& error() const { return error_; }
  // The drive's root, such as L"R:\\".
  const std::wstring& root() const { return root_; }

 private:
  bool Define(const std::string& mount_point, const std::string& device);

  std::string mount_point_;
  std::string loop_device_;
  std::wstring root_;
  bool mounted_ = false;
  bool defined_ = false;
  std::string error_;
};

}  // namespace test
