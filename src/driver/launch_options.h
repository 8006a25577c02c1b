#pragma once

#include <windows.h>

#include <stdint.h>

#include "driver/app_ids.h"

enum class Operation : uint32_t {
  Install = 0,
  Cleanup = 1,
};

// The options of one run, gathered from the command line, the environment,
// one registry preference and the stub's own resources. Owns the argument
// array that CommandLineToArgvW returned; everything else points into memory
// that lives as long as the process.
struct LaunchOptions {
  wchar_t** arguments = nullptr;
  const wchar_t* app_id = kStableAppId;
  const wchar_t* command_line = nullptr;
  int32_t argument_count = 0;
  Operation operation = Operation::Install;
  bool system_level = false;
  bool frame_switch_seen = false;
  bool delete_extracted_files = true;
  const wchar_t* previous_version = nullptr;

  LaunchOptions() = default;
  ~LaunchOptions() { Reset(); }
  LaunchOptions(const LaunchOptions&) = delete;
  LaunchOptions& operator=(const LaunchOptions&) = delete;

  // Releases the argument array and restores every default.
  void Reset();

  // Reads the previous-version resource, the cleanup preference and the
  // process command line. False only when the command line cannot be split;
  // the thread's last error then holds the reason.
  bool Initialize(HMODULE module);

  // Splits command_line and applies its switches, then the environment.
  bool ParseCommandLine(const wchar_t* command_line);
};
