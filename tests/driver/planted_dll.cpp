// A DLL that stands for one planted beside a downloaded installer. When any
// process loads it, it leaves a marker file (named by STUB_PLANT_MARKER) and
// refuses to load, so the loader falls back to the system's own copy.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"STUB_PLANT_MARKER", marker, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return FALSE;
}
