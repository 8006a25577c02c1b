// The control for the planting test: an ordinary program that binds ADVAPI32
// at load without restricting its DLL search, so a planted dependency beside
// it is loaded. It proves the test setup would catch the fault.
#include <windows.h>

int wmain() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  return 0;
}
