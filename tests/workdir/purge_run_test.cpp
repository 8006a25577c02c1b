// The purge as a real run of the stub does it, at the start of every run:
// "--cleanup" makes a run that purges and does nothing else.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "workdir/directory_hold.h"
#include "workdir/host_side.h"

namespace {

using Names = std::vector<std::wstring>;

class PurgeRunTest : public ::testing::Test {
 protected:
  std::wstring Dir(const std::wstring& relative) {
    const std::wstring path = temp_ / relative;
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << test::Narrow(path);
    return path;
  }
  void File(const std::wstring& relative) { test::WriteFileBytes(temp_ / relative, "data"); }

  // Runs the plain stub with this test's temp directory as its own.
  test::ProcessResult RunCleanup() {
    const std::wstring stub = test::ModuleDirectory() + L"..\\stub.exe";
    return test::RunProcess(stub, L"\"" + stub + L"\" --cleanup",
                            {{L"TMP", temp_.path()}, {L"TEMP", temp_.path()}});
  }

  test::ScratchDirectory temp_{L"purgerun"};
  test::ScratchDirectory outside_{L"outside"};
};

// A work directory held the way a live run holds its own stays whole, its
// archive included, while the stale ones of both prefixes go; so does a
// link named like a work directory, and what it points to.
TEST_F(PurgeRunTest, RunLeavesADirectoryInUseWholeAndPurgesTheStaleOnes) {
  const std::wstring live = Dir(L"TV_1A2B3.tmp");
  File(L"TV_1A2B3.tmp\\tarvel.7z");
  Dir(L"TV_1A2B3.tmp\\sub");
  File(L"TV_1A2B3.tmp\\sub\\setup.exe");
  Dir(L"TV_0FFFF.tmp");
  File(L"TV_0FFFF.tmp\\tarvel.7z");
  Dir(L"TV_0FFFF.tmp\\sub");
  File(L"TV_0FFFF.tmp\\sub\\setup.exe");
  Dir(L"tarvel_old");
  File(L"tarvel_old\\.config");
  File(L"TV_note.txt");
  const std::wstring target = outside_ / L"target";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  test::WriteFileBytes(target + L"\\keep.txt", "keep");
  test::UnixSymlink link(target, temp_ / L"TV_link");
  ASSERT_TRUE(link.made());

  DirectoryHold hold;
  ASSERT_TRUE(hold.Acquire(live.c_str())) << GetLastError();
  test::ProcessResult run = RunCleanup();
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_EQ(run.exit_code, 0u);

  EXPECT_EQ(test::ListDirectory(temp_.path()),
            (Names{L"TV_1A2B3.tmp", L"TV_link", L"TV_note.txt"}));
  EXPECT_EQ(test::ListDirectory(live), (Names{L"sub", L"tarvel.7z"}));
  EXPECT_EQ(test::ReadFileBytes(live + L"\\tarvel.7z"), "data");
  EXPECT_EQ(test::ListDirectory(live + L"\\sub"), (Names{L"setup.exe"}));
  EXPECT_EQ(test::ListDirectory(target), (Names{L"keep.txt"}));

  // The run it belonged to has ended (or crashed): the next run purges it.
  hold.Release();
  run = RunCleanup();
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(test::ListDirectory(temp_.path()), (Names{L"TV_link", L"TV_note.txt"}));
  EXPECT_EQ(test::ListDirectory(target), (Names{L"keep.txt"}));
}

}  // namespace
