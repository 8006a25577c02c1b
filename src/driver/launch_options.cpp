#include "driver/launch_options.h"

#include <shellapi.h>

#include "driver/registry_string.h"

namespace {

// The previous version is UTF-16 text stored with its terminator in
// RT_RCDATA 1; anything else means the payload carries none.
const wchar_t* FindPreviousVersion(HMODULE module) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
  if (resource == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(module, resource);
  if (loaded == nullptr) return nullptr;
  const DWORD size = SizeofResource(module, resource);
  if (size == 0 || size % 2 != 0) return nullptr;
  const wchar_t* text = static_cast<const wchar_t*>(LockResource(loaded));
  if (text == nullptr) return nullptr;
  if (text[size / 2 - 1] != 0) return nullptr;
  return text;
}

// Only a REG_SZ of exactly "0" turns the deletion of extracted files off.
bool CleanupPreferenceKeepsFiles() {
  wchar_t value[2] = {0, 0};
  return ReadRegistryString(HKEY_CURRENT_USER, L"Software\\Brivel", L"TarvelInstallerCleanup",
                            value, 2) &&
         value[0] == L'0';
}

using CommandLineSplitter = LPWSTR*(WINAPI*)(LPCWSTR, int*);

// The system's command-line splitter. Current systems carry it in SHCORE
// too, which loads without the window manager; SHELL32, which every system
// has (bound lazily), brings USER32 and GDI32 with it, a cost of tens of
// milliseconds and most of the stub's private memory. Both are the same
// system routine, so SHELL32 serves wherever SHCORE lacks it.
CommandLineSplitter FindCommandLineSplitter() {
  HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shcore != nullptr) {
    auto splitter = reinterpret_cast<CommandLineSplitter>(
        reinterpret_cast<void (*)()>(GetProcAddress(shcore, "CommandLineToArgvW")));
    if (splitter != nullptr) return splitter;
  }
  return CommandLineToArgvW;
}

bool MachineEnvironmentSet() {
  wchar_t value[2] = {0, 0};
  return GetEnvironmentVariableW(L"BrivelUpdateIsMachine", value, 2) == 1 && value[0] == L'1';
}

}  // namespace

void LaunchOptions::Reset() {
  if (arguments != nullptr) {
    LocalFree(arguments);
    arguments = nullptr;
  }
  app_id = kStableAppId;
  command_line = nullptr;
  argument_count = 0;
  operation = Operation::Install;
  system_level = false;
  frame_switch_seen = false;
  delete_extracted_files = true;
  previous_version = nullptr;
}

bool LaunchOptions::Initialize(HMODULE module) {
  Reset();
  previous_version = FindPreviousVersion(module);
  if (CleanupPreferenceKeepsFiles()) delete_extracted_files = false;
  return ParseCommandLine(GetCommandLineW());
}

bool LaunchOptions::ParseCommandLine(const wchar_t* line) {
  command_line = line;
  int count = 0;
  arguments = FindCommandLineSplitter()(line, &count);
  argument_count = count;
  if (arguments == nullptr) return false;

  // Argument 0 is the program's own path, never a switch. A switch takes no
  // value: "--system-level=1" matches nothing.
  for (int32_t i = 1; i < argument_count; ++i) {
    const wchar_t* argument = arguments[i];
    if (lstrcmpiW(argument, L"--system-level") == 0) {
      system_level = true;
    } else if (lstrcmpiW(argument, L"--tarvel-beta") == 0) {
      app_id = kBetaAppId;
    } else if (lstrcmpiW(argument, L"--tarvel-dev") == 0) {
      app_id = kDevAppId;
    } else if (lstrcmpiW(argument, L"--tarvel-sxs") == 0) {
      app_id = kSxsAppId;
    } else if (lstrcmpiW(argument, L"--cleanup") == 0) {
      operation = Operation::Cleanup;
    } else if (lstrcmpiW(argument, L"--tarvel-frame") == 0) {
      frame_switch_seen = true;
    }
  }
  if (!system_level && MachineEnvironmentSet()) system_level = true;
  return true;
}
