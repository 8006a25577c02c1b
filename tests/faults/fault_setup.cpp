// The setup program that the fault tests pack into the stub. It checks what
// it was handed and says so through its exit code and a marker file:
//
//   setup.exe --install-archive="ARCHIVE" [--marker="DIR"] [--reference="FILE"]
//             [--self-sum=HEX] [--hold-ms=N]
//
// (everything after the archive is forwarded by the stub from its own
// command line). It writes DIR\started-PID holding the archive path as soon
// as it runs; with --self-sum it checks that its own image is byte for byte
// the program that was packed (FNV-1a 64 of the file); with --reference it
// checks that the archive equals FILE; with --hold-ms it waits that long and
// checks the archive again, so that runs overlap and one that lost its files
// to another run says so.
//
// Exit codes: 0 all well, 201 archive missing, 202 archive differs from the
// reference, 203 own image differs, 204 bad command line, 205 the archive
// changed or vanished while held.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "support/wide_text.h"

namespace {

// The padding makes the program expand to several cabinet data blocks from
// a small cabinet, so damage to a later block and a disk that fills during
// expansion both have room to show.
__attribute__((used)) const char kPadding[384 * 1024] = "padding";

std::optional<std::wstring> SwitchValue(const std::wstring& line, const std::wstring& name) {
  const std::wstring key = L"--" + name + L"=";
  size_t at = line.find(key);
  if (at == std::wstring::npos) return std::nullopt;
  at += key.size();
  if (at < line.size() && line[at] == L'"') {
    size_t end = line.find(L'"', at + 1);
    if (end == std::wstring::npos) return std::nullopt;
    return line.substr(at + 1, end - at - 1);
  }
  size_t end = line.find_first_of(L" \t", at);
  return line.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}


uint64_t Fnv1a64(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void WriteMarker(const std::wstring& dir, const std::wstring& archive) {
  std::wstring path = dir + L"\\started-" + std::to_wstring(GetCurrentProcessId());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, archive.data(), static_cast<DWORD>(archive.size() * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
}

int CheckArchive(const std::wstring& archive, const std::optional<std::string>& reference) {
  std::optional<std::string> bytes = test::ReadFileBytes(archive);
  if (!bytes) return 201;
  if (reference && *bytes != *reference) return 202;
  return 0;
}

}  // namespace

int wmain() {
  const std::wstring line = GetCommandLineW();
  std::optional<std::wstring> archive = SwitchValue(line, L"install-archive");
  if (!archive) return 204;
  if (std::optional<std::wstring> marker = SwitchValue(line, L"marker")) {
    WriteMarker(*marker, *archive);
  }

  if (std::optional<std::wstring> self_sum = SwitchValue(line, L"self-sum")) {
    wchar_t own[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::optional<std::string> image =
        length > 0 && length < MAX_PATH ? test::ReadFileBytes(own) : std::nullopt;
    if (!image || Fnv1a64(*image) != std::wcstoull(self_sum->c_str(), nullptr, 16)) return 203;
  }

  std::optional<std::string> reference;
  if (std::optional<std::wstring> reference_path = SwitchValue(line, L"reference")) {
    reference = test::ReadFileBytes(*reference_path);
    if (!reference) return 204;
  }
  if (int result = CheckArchive(*archive, reference)) return result;

  if (std::optional<std::wstring> hold = SwitchValue(line, L"hold-ms")) {
    Sleep(std::wcstoul(hold->c_str(), nullptr, 10));
    if (CheckArchive(*archive, reference) != 0) return 205;
  }
  return static_cast<int>(kPadding[0] == 'p' ? 0 : 1);
}
