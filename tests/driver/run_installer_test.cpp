// The real stub, started as an updater would, for the runs that end before
// any work directory exists: their exit codes, and that they leave the
// client-state key exactly as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/app_ids.h"
#include "support/test_support.h"

namespace {

struct EarlyExitCase {
  const char* description;
  std::wstring arguments;
  DWORD exit_code;
  const wchar_t* app_id = kStableAppId;
};

class EarlyExitTest : public testing::TestWithParam<EarlyExitCase> {};

TEST_P(EarlyExitTest, EndsWithoutTouchingTheRegistry) {
  const EarlyExitCase& c = GetParam();
  const std::wstring key = test::ClientStatePath(c.app_id);
  test::ScopedRegistryCleanup cleanup(HKEY_CURRENT_USER, key);
  test::SetRegistryString(HKEY_CURRENT_USER, key, L"ap", L"x-beta");

  test::ScratchDirectory temp(L"early");
  const std::wstring stub = test::FixturePath(L"plain.exe");
  const test::ProcessResult result =
      test::RunProcess(stub, L"\"" + stub + L"\" " + c.arguments,
                       {{L"TMP", temp.path()}, {L"TEMP", temp.path()},
                        {L"BrivelUpdateIsMachine", std::nullopt}});
  ASSERT_TRUE(result.started) << result.start_error;
  EXPECT_EQ(result.exit_code, c.exit_code);

  auto values = [&] {
    std::vector<std::wstring> names;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY,
                      &handle) != ERROR_SUCCESS) {
      return names;
    }
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      DWORD length = 256;
      if (RegEnumValueW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      names.push_back(name);
    }
    RegCloseKey(handle);
    return names;
  };
  EXPECT_EQ(values(), std::vector<std::wstring>{L"ap"});
  EXPECT_EQ(test::GetRegistryString(HKEY_CURRENT_USER, key, L"ap"), L"x-beta");
  EXPECT_EQ(test::ListDirectory(temp.path()), std::vector<std::wstring>{})
      << "an early exit made a work directory";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyExitTest,
    testing::ValuesIn(std::vector<EarlyExitCase>{
        {"RejectedSwitch", L"--tarvel-frame", 118},
        {"RejectedSwitchBeforeCleanup", L"--tarvel-frame --cleanup", 118},
        {"RejectedSwitchAfterCleanup", L"--cleanup --tarvel-frame", 118},
        {"RejectedSwitchAnyCase", L"--Tarvel-FRAME", 118},
        {"RejectedSwitchOnBeta", L"--tarvel-beta --tarvel-frame", 118, kBetaAppId},
        {"Cleanup", L"--cleanup", 0},
        {"CleanupAnyCase", L"--CLEANUP", 0},
        {"CleanupOnDev", L"--tarvel-dev --cleanup", 0, kDevAppId},
        {"CleanupSystemLevelSwitch", L"--cleanup --system-level", 0},
    }),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
