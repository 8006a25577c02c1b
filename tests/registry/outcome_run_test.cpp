// The client-state writes as a real run of the stub makes them: "-full" and
// the outcome once the work directory exists, nothing when a run ends before.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/app_ids.h"
#include "setup/stand_in_record.h"
#include "support/test_support.h"
#include "workdir/host_side.h"

namespace {

using Names = std::vector<std::wstring>;

class OutcomeRunTest : public ::testing::Test {
 protected:
  OutcomeRunTest() : cleanup_(HKEY_CURRENT_USER, path_) {
    test::CreateRegistryKey(HKEY_CURRENT_USER, path_);
    test::SetRegistryString(HKEY_CURRENT_USER, path_, L"ap", L"x64-stable");
    EXPECT_TRUE(CreateDirectoryW(app_dir_.c_str(), nullptr));
    EXPECT_TRUE(CreateDirectoryW(temp_dir_.c_str(), nullptr));
    const std::wstring stub = test::ModuleDirectory() + L"..\\stub.exe";
    EXPECT_TRUE(CopyFileW(stub.c_str(), installer_.c_str(), FALSE));
  }

  test::ProcessResult Run(const std::wstring& temp) {
    return test::RunProcess(installer_, L"\"" + installer_ + L"\"",
                            {{L"TMP", temp}, {L"TEMP", temp}, {L"BrivelUpdateIsMachine", {}}});
  }

  const std::wstring path_ = test::ClientStatePath(kStableAppId);
  test::ScopedRegistryCleanup cleanup_;
  test::ScratchDirectory scratch_{L"outcomerun"};
  const std::wstring app_dir_ = scratch_ / L"app\\";
  const std::wstring temp_dir_ = scratch_ / L"temp\\";
  const std::wstring installer_ = app_dir_ + L"installer.exe";
};

// The plain stub carries no payload, so its unpacking fails; by then the
// work directory exists, so the run marks "ap" and records its failure.
TEST_F(OutcomeRunTest, RunWithAWorkDirectoryMarksApAndRecordsTheFailure) {
  test::ProcessResult run = Run(temp_dir_);
  ASSERT_TRUE(run.started) << run.start_error;
  // No "B7" resources at all: the archive cannot be written.
  EXPECT_EQ(run.exit_code, 112u);

  EXPECT_EQ(test::GetRegistryString(HKEY_CURRENT_USER, path_, L"ap"), L"x64-stable-full");
  EXPECT_EQ(test::GetRegistryDword(HKEY_CURRENT_USER, path_, L"InstallerResult"), 1u);
  EXPECT_EQ(test::GetRegistryDword(HKEY_CURRENT_USER, path_, L"InstallerError"), 112u);
  EXPECT_EQ(test::GetRegistryDword(HKEY_CURRENT_USER, path_, L"InstallerExtraCode1"),
            static_cast<uint32_t>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  // Made beside the executable, and removed again at the end (it is empty).
  EXPECT_EQ(test::ListDirectory(app_dir_), (Names{L"installer.exe"}));
  EXPECT_EQ(test::ListDirectory(temp_dir_), Names{});
}

// Beside the executable refuses new directories and the temp path cannot be
// had: no work directory, and the client-state key stays untouched.
TEST_F(OutcomeRunTest, RunWithoutAWorkDirectoryWritesNothing) {
  test::ReadOnlyMount mount(app_dir_);
  if (!mount.mounted()) GTEST_SKIP() << "no read-only mount here: " << mount.error();

  // Wine's GetTempPathW fails outright for an over-long path (109); one
  // that reports the length needed gives 108. Asked here the same way.
  const std::wstring long_temp = L"C:\\" + std::wstring(270, L't') + L"\\";
  DWORD temp_length = 0;
  {
    test::ScopedEnvironmentVariable tmp(L"TMP", long_temp);
    test::ScopedEnvironmentVariable temp(L"TEMP", long_temp);
    wchar_t probe[260];
    temp_length = GetTempPathW(260, probe);
  }
  test::ProcessResult run = Run(long_temp);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_EQ(run.exit_code, temp_length == 0 ? 109u : 108u);

  EXPECT_EQ(test::GetRegistryString(HKEY_CURRENT_USER, path_, L"ap"), L"x64-stable");
  EXPECT_FALSE(test::GetRegistryValue(HKEY_CURRENT_USER, path_, L"InstallerResult"));
  EXPECT_FALSE(test::GetRegistryValue(HKEY_CURRENT_USER, path_, L"InstallerError"));
  EXPECT_FALSE(test::GetRegistryValue(HKEY_CURRENT_USER, path_, L"InstallerExtraCode1"));
}

}  // namespace
