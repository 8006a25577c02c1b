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

  // The stub runs from a folder of its own: a run that went on to make its
  // work directory would make it there, beside the executable.
  test::ScratchDirectory temp(L"early");
  test::ScratchDirectory app(L"early-app");
  const std::wstring stub = app / L"installer.exe";
  ASSERT_TRUE(CopyFileW(test::FixturePath(L"plain.exe").c_str(), stub.c_str(), FALSE));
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
  EXPECT_EQ(test::ListDirectory(app.path()), std::vector<std::wstring>{L"installer.exe"})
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

// Without a usable temp directory (GetTempPathW fails, or the path does not
// fit) there is no purge at all: never one relative to the current
// directory, wherever the updater started the stub.
struct NoTempCase {
  const char* description;
  size_t tmp_length;  // units of TMP, its final backslash included
  std::wstring arguments;
  DWORD exit_code;
};

class NoTempDirectoryTest : public testing::TestWithParam<NoTempCase> {};

TEST_P(NoTempDirectoryTest, NothingIsPurgedInTheCurrentDirectory) {
  const NoTempCase& c = GetParam();
  const std::wstring key = test::ClientStatePath(kStableAppId);
  test::ScopedRegistryCleanup cleanup(HKEY_CURRENT_USER, key);
  test::ScratchDirectory current(L"current");
  const std::vector<std::wstring> stale = {L"TV_ABCDE.tmp", L"tarvel_old"};
  for (const std::wstring& name : stale) {
    ASSERT_TRUE(CreateDirectoryW((current / name).c_str(), nullptr));
    test::WriteFileBytes(current / name + L"\\keep.bin", "keep");
  }
  test::ScratchDirectory app(L"no-temp-app");
  const std::wstring stub = app / L"installer.exe";
  ASSERT_TRUE(CopyFileW(test::FixturePath(L"plain.exe").c_str(), stub.c_str(), FALSE));
  const std::wstring tmp = L"C:\\" + std::wstring(c.tmp_length - 4, L't') + L"\\";
  ASSERT_EQ(tmp.size(), c.tmp_length);

  const test::ProcessResult result = test::RunProcess(
      stub, L"\"" + stub + L"\" " + c.arguments,
      {{L"TMP", tmp}, {L"TEMP", tmp}, {L"BrivelUpdateIsMachine", std::nullopt}},
      current.path());
  ASSERT_TRUE(result.started) << result.start_error;
  EXPECT_EQ(result.exit_code, c.exit_code);
  for (const std::wstring& name : stale) {
    EXPECT_EQ(test::ReadFileBytes(current / name + L"\\keep.bin"), "keep")
        << test::Narrow(name);
  }
  EXPECT_EQ(test::ListDirectory(current.path()), stale);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoTempDirectoryTest,
    testing::ValuesIn(std::vector<NoTempCase>{
        {"CleanupWithTempOfExactly260", 260, L"--cleanup", 0},
        {"CleanupWithTempTooLong", 300, L"--cleanup", 0},
        // The plain stub carries no payload: the install ends with 112.
        {"InstallWithTempOfExactly260", 260, L"", 112},
        {"InstallWithTempTooLong", 300, L"", 112},
    }),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
