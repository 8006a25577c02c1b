/*
 * Translates Windows paths to Unix ones and runs Linux commands on them, waiting for each
 * command's exit code. The classes do their set-up in the constructor, step by step, and record
 * each step that worked. A failed step ends the constructor early without throwing, so callers
 * must ask the object whether it succeeded. The destructors undo just the recorded steps.
 */
#include "workdir/host_side.h"

#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include "support/test_support.h"

namespace test {

std::optional<std::string> UnixPath(const std::wstring& windows_path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  // Looked up at run time because only Wine's kernel32 exports it; a null result means the test
  // isn't under Wine.
  auto to_unix = reinterpret_cast<ToUnix>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (to_unix == nullptr) return std::nullopt;
  char* path = to_unix(windows_path.c_str());
  if (path == nullptr) return std::nullopt;
  std::string result = path;
  // Wine allocates the name on the process heap, so it is freed there, after the copy.
  HeapFree(GetProcessHeap(), 0, path);
  return result;
}

// Wine hands back no waitable handle for a Unix child, so the command runs
// under /bin/sh, which writes its exit code to a marker file that is polled.
int RunLinuxCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  static int counter = 0;
  // The process id and the counter keep the markers of different processes and successive calls
  // apart.
  const std::string marker = "/tmp/stub-host-side-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(counter++) + ".rc";
  std::wstring marker_path = L"Z:" + Widen(marker);
  for (wchar_t& unit : marker_path) {
    if (unit == L'/') unit = L'\\';
  }
  // A marker left by an earlier process with the same id would be read as this command's result.
  DeleteFileW(marker_path.c_str());
  std::string script;
  // The arguments are joined unquoted, so the shell interprets them. FatDrive relies on this when
  // it passes ">" to redirect output.
  for (const std::string& argument : argv) script += argument + " ";
  script += "; echo $? > " + marker;
  const std::wstring line = L"/bin/sh -c \"" + Widen(script) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write to its command line, so it gets a modifiable copy.
  std::wstring mutable_line = line;
  if (!CreateProcessW(L"Z:\\bin\\sh", mutable_line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  for (int waited = 0; waited < 20000; waited += 10) {
    auto text = ReadFileBytes(marker_path);
    // The newline that echo writes last shows the number is complete; without this check a partly
    // written 127 could be taken as 12.
    if (text && !text->empty() && text->back() == '\n') {
      DeleteFileW(marker_path.c_str());
      return std::stoi(*text);
    }
    Sleep(10);
  }
  // After about 20 seconds of waiting the result is -1 as well, though the command may still be
  // running.
  return -1;
}

UnixSymlink::UnixSymlink(const std::wstring& target, const std::wstring& link) {
  std::wstring link_path = link;
  while (!link_path.empty() && link_path.back() == L'\\') link_path.pop_back();
  // Splits the link's path into parent and name: C:\\t\\TV_x gives C:\\t, which is translated, and
  // TV_x, which is appended to the result.
  const size_t slash = link_path.find_last_of(L'\\');
  auto unix_target = UnixPath(target);
  auto unix_parent = UnixPath(link_path.substr(0, slash));
  if (!unix_target || !unix_parent) return;
  while (unix_target->size() > 1 && unix_target->back() == '/') unix_target->pop_back();
  unix_link_ = *unix_parent + "/" + Narrow(link_path.substr(slash + 1));
  made_ = RunLinuxCommand({"/bin/ln", "-s", *unix_target, unix_link_}) == 0;
}

UnixSymlink::~UnixSymlink() {
  if (made_) RunLinuxCommand({"/bin/rm", "-f", unix_link_});
}

ReadOnlyMount::ReadOnlyMount(const std::wstring& directory) {
  auto path = UnixPath(directory);
  if (!path) {
    error_ = "no Unix path (not under Wine?)";
    return;
  }
  unix_path_ = *path;
  // Binding the directory to itself makes it a mount of its own, so the remount below affects this
  // directory and not the whole file system around it.
  if (RunLinuxCommand({"/bin/mount", "--bind", unix_path_, unix_path_}) != 0) {
    error_ = "bind mount refused (needs root and mount rights)";
    return;
  }
  // Set before the remount, so that the destructor unmounts the bind even when the remount fails.
  bound_ = true;
  if (RunLinuxCommand({"/bin/mount", "-o", "remount,bind,ro", unix_path_}) != 0) {
    error_ = "read-only remount refused";
    return;
  }
  mounted_ = true;
}

ReadOnlyMount::~ReadOnlyMount() {
  if (bound_) RunLinuxCommand({"/bin/umount", unix_path_});
}

namespace {

// Wine's own interface for defining a drive (what its configuration tool
// uses): the record, followed by the Unix mount point and device as
// terminated byte strings. Offsets of 0 remove the drive.
struct MountManagerUnixDrive {
  ULONG size;
  ULONG type;
  ULONG fs_type;
  DWORD serial;
  ULONGLONG unix_dev;
  WCHAR letter;
  USHORT mount_point_offset;
  USHORT device_offset;
  USHORT label_offset;
};
constexpr DWORD kDefineUnixDrive =
    CTL_CODE(0x6d, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

// A FAT16 boot sector for a 1 MiB volume, as Wine's mount manager checks it.
std::string FatImage() {
  // The size matches the fields below: 2048 sectors of 512 bytes are 1048576 bytes.
  std::string image(1 << 20, '\0');
  // Stores a value low byte first, as FAT does: 512 becomes 00 02.
  auto put16 = [&](size_t at, unsigned value) {
    image[at] = static_cast<char>(value & 0xFF);
    image[at + 1] = static_cast<char>(value >> 8);
  };
  std::memcpy(&image[0], "\xEB\x3C\x90MSWIN4.1", 11);
  put16(0x0B, 512);   // bytes per sector
  image[0x0D] = 4;    // sectors per cluster
  put16(0x0E, 1);     // reserved sectors
  image[0x10] = 2;    // FATs
  put16(0x11, 512);   // root entries
  put16(0x13, 2048);  // sectors
  image[0x15] = static_cast<char>(0xF8);
  put16(0x16, 2);     // sectors per FAT
  image[0x24] = static_cast<char>(0x80);
  image[0x26] = 0x29;  // extended boot signature
  // A volume label padded to 11 bytes, then the type padded to 8; the terminator isn't copied.
  std::memcpy(&image[0x2B], "NOACLS     FAT16   ", 19);
  image[510] = 0x55;
  image[511] = static_cast<char>(0xAA);
  return image;
}

}  // namespace

FatDrive::FatDrive(const std::wstring& scratch, wchar_t letter) {
  const std::wstring image_path = scratch + L"fat.img";
  const std::wstring mount_path = scratch + L"fatmount";
  const std::wstring loop_name = scratch + L"loop.txt";
  test::WriteFileBytes(image_path, FatImage());
  CreateDirectoryW(mount_path.c_str(), nullptr);
  auto unix_image = UnixPath(image_path);
  auto unix_mount = UnixPath(mount_path);
  auto unix_loop_name = UnixPath(loop_name);
  if (!unix_image || !unix_mount || !unix_loop_name) {
    error_ = "no Unix paths (not under Wine?)";
    return;
  }
  mount_point_ = *unix_mount;
  if (RunLinuxCommand({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                       mount_point_}) != 0) {
    error_ = "tmpfs mount refused (needs root)";
    return;
  }
  // Recorded at once, so that a failure in a later step still unmounts the tmpfs.
  mounted_ = true;
  if (RunLinuxCommand({"/usr/sbin/losetup", "-f", "--show", *unix_image, ">",
                       *unix_loop_name}) != 0) {
    error_ = "no loop device (losetup refused)";
    return;
  }
  auto loop = ReadFileBytes(loop_name);
  // A usable answer has at least one character and the newline.
  if (!loop || loop->size() < 2) {
    error_ = "losetup named no device";
    return;
  }
  loop_device_ = loop->substr(0, loop->find('\n'));
  // GetLogicalDrives still lists a letter whose drive was removed again, so
  // a letter counts as free when nothing answers at its root.
  root_ = std::wstring(1, letter) + L":\\";
  if (GetDriveTypeW(root_.c_str()) != DRIVE_NO_ROOT_DIR) {
    error_ = "drive letter in use";
    return;
  }
  // Needs root_ to be set, as Define takes the drive letter from it.
  if (!Define(mount_point_, loop_device_)) {
    error_ = "Wine's mount manager refused the drive";
    return;
  }
  defined_ = true;
}

bool FatDrive::Define(const std::string& mount_point, const std::string& device) {
  // The 2 covers both terminators. With the record at 32 bytes, "/t/m" goes to offset 32,
  // "/dev/loop0" to 37, and the request is 48 bytes long.
  std::vector<char> request(sizeof(MountManagerUnixDrive) + mount_point.size() + device.size() + 2,
                            '\0');
  auto* drive = reinterpret_cast<MountManagerUnixDrive*>(request.data());
  drive->size = static_cast<ULONG>(request.size());
  drive->type = DRIVE_FIXED;
  drive->letter = static_cast<WCHAR>(towlower(root_[0]));
  // With an empty mount point the offsets keep the zeros of the fill, which makes this a removal
  // request.
  if (!mount_point.empty()) {
    size_t at = sizeof(MountManagerUnixDrive);
    drive->mount_point_offset = static_cast<USHORT>(at);
    std::memcpy(&request[at], mount_point.c_str(), mount_point.size() + 1);
    at += mount_point.size() + 1;
    drive->device_offset = static_cast<USHORT>(at);
    std::memcpy(&request[at], device.c_str(), device.size() + 1);
  }
  HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  if (manager == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(manager, kDefineUnixDrive, request.data(),
                                  static_cast<DWORD>(request.size()), nullptr, 0, &returned,
                                  nullptr);
  CloseHandle(manager);
  return ok != FALSE;
}

FatDrive::~FatDrive() {
  // Undone in reverse order: the drive goes before the loop device and the mount it refers to.
  if (defined_) Define("", "");
  if (!loop_device_.empty()) RunLinuxCommand({"/usr/sbin/losetup", "-d", loop_device_});
  if (mounted_) RunLinuxCommand({"/usr/bin/umount", mount_point_});
}

}  // namespace test
