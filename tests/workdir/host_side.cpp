#include "workdir/host_side.h"

#include <windows.h>

#include "support/test_support.h"

namespace test {

std::optional<std::string> UnixPath(const std::wstring& windows_path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto to_unix = reinterpret_cast<ToUnix>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  if (to_unix == nullptr) return std::nullopt;
  char* path = to_unix(windows_path.c_str());
  if (path == nullptr) return std::nullopt;
  std::string result = path;
  HeapFree(GetProcessHeap(), 0, path);
  return result;
}

// Wine hands back no waitable handle for a Unix child, so the command runs
// under /bin/sh, which writes its exit code to a marker file that is polled.
int RunLinuxCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  static int counter = 0;
  const std::string marker = "/tmp/stub-host-side-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(counter++) + ".rc";
  std::wstring marker_path = L"Z:" + Widen(marker);
  for (wchar_t& unit : marker_path) {
    if (unit == L'/') unit = L'\\';
  }
  DeleteFileW(marker_path.c_str());
  std::string script;
  for (const std::string& argument : argv) script += argument + " ";
  script += "; echo $? > " + marker;
  const std::wstring line = L"/bin/sh -c \"" + Widen(script) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::wstring mutable_line = line;
  if (!CreateProcessW(L"Z:\\bin\\sh", mutable_line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  for (int waited = 0; waited < 20000; waited += 10) {
    auto text = ReadFileBytes(marker_path);
    if (text && !text->empty() && text->back() == '\n') {
      DeleteFileW(marker_path.c_str());
      return std::stoi(*text);
    }
    Sleep(10);
  }
  return -1;
}

UnixSymlink::UnixSymlink(const std::wstring& target, const std::wstring& link) {
  std::wstring link_path = link;
  while (!link_path.empty() && link_path.back() == L'\\') link_path.pop_back();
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
  if (RunLinuxCommand({"/bin/mount", "--bind", unix_path_, unix_path_}) != 0) {
    error_ = "bind mount refused (needs root and mount rights)";
    return;
  }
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

}  // namespace test
