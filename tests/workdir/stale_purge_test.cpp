#include "workdir/stale_purge.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "payload/import_patch.h"
#include "support/test_support.h"
#include "workdir/directory_hold.h"
#include "workdir/host_side.h"

namespace {

using Names = std::vector<std::wstring>;

// A scratch directory standing in for the temp directory, and one outside
// it that nothing may touch.
class StalePurgeTest : public ::testing::Test {
 protected:
  std::wstring Dir(const std::wstring& relative) {
    const std::wstring path = temp_ / relative;
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << test::Narrow(path);
    return path;
  }
  std::wstring File(const std::wstring& relative) {
    const std::wstring path = temp_ / relative;
    test::WriteFileBytes(path, "data");
    return path;
  }
  void Purge() {
    PurgeStaleWorkDirs(temp_.path().c_str(), L"TV_");
    PurgeStaleWorkDirs(temp_.path().c_str(), L"tarvel_");
  }
  // A directory outside the temp directory with content that must survive.
  std::wstring OutsideTarget() {
    const std::wstring target = outside_ / L"target";
    CreateDirectoryW(target.c_str(), nullptr);
    CreateDirectoryW((target + L"\\inner").c_str(), nullptr);
    test::WriteFileBytes(target + L"\\keep.txt", "keep");
    test::WriteFileBytes(target + L"\\inner\\keep.txt", "keep");
    return target;
  }
  void ExpectOutsideIntact(const std::wstring& target) {
    EXPECT_EQ(test::ListDirectory(target), (Names{L"inner", L"keep.txt"}));
    EXPECT_EQ(test::ReadFileBytes(target + L"\\inner\\keep.txt"), "keep");
  }

  test::ScratchDirectory temp_{L"purge"};
  test::ScratchDirectory outside_{L"outside"};
};

TEST_F(StalePurgeTest, RemovesMatchingDirectoryTreesOnly) {
  Dir(L"TV_ABCDE.tmp");
  File(L"TV_ABCDE.tmp\\setup.exe");
  File(L"TV_ABCDE.tmp\\.config");
  File(L"TV_ABCDE.tmp\\..x");
  Dir(L"TV_ABCDE.tmp\\.hidden");
  Dir(L"TV_ABCDE.tmp\\sub");
  Dir(L"TV_ABCDE.tmp\\sub\\deeper");
  File(L"TV_ABCDE.tmp\\sub\\deeper\\file");
  Dir(L"TV_");
  Dir(L"tarvel_1234");
  File(L"tarvel_1234\\archive.7z");
  File(L"TV_file.tmp");
  File(L"tarvel_file");
  Dir(L"other");
  File(L"other\\TV_inner");
  Dir(L"xTV_ABCDE.tmp");

  Purge();

  EXPECT_EQ(test::ListDirectory(temp_.path()),
            (Names{L"TV_file.tmp", L"other", L"tarvel_file", L"xTV_ABCDE.tmp"}));
  EXPECT_EQ(test::ListDirectory(temp_ / L"other"), (Names{L"TV_inner"}));
}

TEST_F(StalePurgeTest, ReadOnlyFileStaysWithItsDirectory) {
  Dir(L"TV_00001.tmp");
  const std::wstring locked = File(L"TV_00001.tmp\\locked.bin");
  File(L"TV_00001.tmp\\free.bin");
  Dir(L"TV_00001.tmp\\sub");
  File(L"TV_00001.tmp\\sub\\free.bin");
  ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  Dir(L"TV_00002.tmp");

  Purge();

  EXPECT_EQ(test::ListDirectory(temp_.path()), (Names{L"TV_00001.tmp"}));
  EXPECT_EQ(test::ListDirectory(temp_ / L"TV_00001.tmp"), (Names{L"locked.bin"}));
  SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Under Wine a Unix symbolic link is a reparse point: the search reports it
// as a directory with FILE_ATTRIBUTE_REPARSE_POINT.
TEST_F(StalePurgeTest, LinkNamedLikeAWorkDirectoryIsNeverEntered) {
  const std::wstring target = OutsideTarget();
  test::UnixSymlink link1(target, temp_ / L"TV_x");
  ASSERT_TRUE(link1.made());
  ASSERT_NE(GetFileAttributesW((temp_ / L"TV_x").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

  Purge();

  ExpectOutsideIntact(target);
  EXPECT_EQ(test::ListDirectory(temp_.path()), (Names{L"TV_x"}));
}

TEST_F(StalePurgeTest, LinkInsideAWorkDirectoryIsNeverEntered) {
  const std::wstring target = OutsideTarget();
  Dir(L"TV_12345.tmp");
  File(L"TV_12345.tmp\\file");
  test::UnixSymlink link2(target, temp_ / L"TV_12345.tmp\\link");
  ASSERT_TRUE(link2.made());

  Purge();

  ExpectOutsideIntact(target);
  EXPECT_FALSE(test::FileExists(temp_ / L"TV_12345.tmp\\file"));
}

// The entry was a plain directory when the search saw it and is a link by
// the time the walk gets to it: the walk judges what it opened, not what the
// search said.
TEST_F(StalePurgeTest, DirectorySwappedForALinkAfterTheSearchIsNotEntered) {
  const std::wstring target = OutsideTarget();
  test::UnixSymlink link3(target, temp_ / L"TV_swapped");
  ASSERT_TRUE(link3.made());
  PathBuffer path;
  ASSERT_TRUE(CopyInto(path, (temp_ / L"TV_swapped").c_str()));

  DeleteDirectoryTree(path);

  ExpectOutsideIntact(target);
  EXPECT_EQ(std::wstring(path.Get()), temp_ / L"TV_swapped");
}

// A live run holds its work directory without FILE_SHARE_DELETE from its
// creation on; the purge leaves such a directory whole.
TEST_F(StalePurgeTest, DirectoryHeldByALiveRunIsLeftWhole) {
  Dir(L"TV_LIVE0.tmp");
  File(L"TV_LIVE0.tmp\\archive.7z");
  Dir(L"TV_LIVE0.tmp\\sub");
  File(L"TV_LIVE0.tmp\\sub\\file");
  Dir(L"TV_STALE.tmp");
  File(L"TV_STALE.tmp\\archive.7z");
  DirectoryHold live;
  ASSERT_TRUE(live.Acquire((temp_ / L"TV_LIVE0.tmp").c_str())) << GetLastError();

  Purge();

  EXPECT_EQ(test::ListDirectory(temp_.path()), (Names{L"TV_LIVE0.tmp"}));
  EXPECT_EQ(test::ListDirectory(temp_ / L"TV_LIVE0.tmp"), (Names{L"archive.7z", L"sub"}));
  EXPECT_EQ(test::ListDirectory(temp_ / L"TV_LIVE0.tmp\\sub"), (Names{L"file"}));

  // Once the run has ended (or crashed), its directory is stale like any other.
  live.Release();
  Purge();
  EXPECT_EQ(test::ListDirectory(temp_.path()), Names{});
}

TEST_F(StalePurgeTest, HeldSubdirectoryIsLeftWholeWhileTheRestGoes) {
  Dir(L"TV_PARNT.tmp");
  File(L"TV_PARNT.tmp\\loose");
  Dir(L"TV_PARNT.tmp\\busy");
  File(L"TV_PARNT.tmp\\busy\\file");
  DirectoryHold hold;
  ASSERT_TRUE(hold.Acquire((temp_ / L"TV_PARNT.tmp\\busy").c_str()));

  Purge();

  EXPECT_EQ(test::ListDirectory(temp_ / L"TV_PARNT.tmp"), (Names{L"busy"}));
  EXPECT_EQ(test::ListDirectory(temp_ / L"TV_PARNT.tmp\\busy"), (Names{L"file"}));
}

// What the walk relies on, as the platform enforces it: while the walk
// holds a directory, nobody can rename, delete or re-open it for deletion,
// so it cannot be swapped for a link under the walk.
TEST_F(StalePurgeTest, DirectoryHeldByTheWalkCannotBeSwapped) {
  const std::wstring dir = Dir(L"TV_WALK0.tmp");
  DirectoryHold walk;
  ASSERT_TRUE(walk.AcquireForRemoval(dir.c_str())) << GetLastError();

  EXPECT_FALSE(MoveFileW(dir.c_str(), (temp_ / L"moved").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(RemoveDirectoryW(dir.c_str())) << "empty, but held";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE other = CreateFileW(dir.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                             FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  EXPECT_TRUE(test::DirectoryExists(dir));

  // A run that created this directory a moment ago cannot take its own hold
  // now: it gives the name up and tries another.
  DirectoryHold live;
  EXPECT_FALSE(live.Acquire(dir.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  // The walk itself removes it through its handle.
  walk.ReleaseAndRemove(dir.c_str());
  EXPECT_FALSE(walk.IsHeld());
  EXPECT_FALSE(test::DirectoryExists(dir));
}

// The same hold on a directory that still has entries removes nothing.
TEST_F(StalePurgeTest, WalkRemovesOnlyAnEmptyDirectory) {
  const std::wstring dir = Dir(L"TV_WALK1.tmp");
  File(L"TV_WALK1.tmp\\left");
  DirectoryHold walk;
  ASSERT_TRUE(walk.AcquireForRemoval(dir.c_str()));
  walk.ReleaseAndRemove(dir.c_str());
  EXPECT_EQ(test::ListDirectory(dir), (Names{L"left"}));
}

TEST_F(StalePurgeTest, HoldTakesOnlyPlainDirectories) {
  const std::wstring target = OutsideTarget();
  test::UnixSymlink link4(target, temp_ / L"TV_link");
  ASSERT_TRUE(link4.made());
  const std::wstring file = File(L"TV_file");
  DirectoryHold hold;
  EXPECT_FALSE(hold.Acquire((temp_ / L"TV_link").c_str()));
  EXPECT_FALSE(hold.AcquireForRemoval((temp_ / L"TV_link").c_str()));
  EXPECT_FALSE(hold.Acquire(file.c_str()));
  EXPECT_FALSE(hold.Acquire((temp_ / L"missing").c_str()));
  EXPECT_FALSE(hold.IsHeld());
  EXPECT_TRUE(hold.Acquire(Dir(L"plain").c_str()));
  EXPECT_TRUE(hold.IsHeld());
}

// More entries than one batch of the handle's listing holds: all go.
TEST_F(StalePurgeTest, DirectoryListedInSeveralBatchesGoesWhole) {
  Dir(L"TV_MANY.tmp");
  for (int i = 0; i < 40; ++i) {
    wchar_t name[32];
    swprintf(name, 32, L"TV_MANY.tmp\\file%03d.bin", i);
    File(name);
  }
  Purge();
  EXPECT_EQ(test::ListDirectory(temp_.path()), Names{});
}

// The walk's own open refused for a reason other than a live run's hold or
// a link: an empty directory still goes, a full one stays whole.
struct RefusedHoldCase {
  std::string description;
  DWORD error;
  bool empty_one_goes;
};

class RefusedHoldTest : public StalePurgeTest,
                        public ::testing::WithParamInterface<RefusedHoldCase> {
 protected:
  static HANDLE WINAPI RefusingCreateFile(LPCWSTR name, DWORD access, DWORD share,
                                          LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                          DWORD flags, HANDLE model) {
    if (wcsstr(name, L"\\TV_DENY") != nullptr) {
      SetLastError(refusal_);
      return INVALID_HANDLE_VALUE;
    }
    static const auto real =
        test::SystemFunction<decltype(&CreateFileW)>(L"kernel32.dll", "CreateFileW");
    return real(name, access, share, security, disposition, flags, model);
  }
  static inline DWORD refusal_ = 0;
};

TEST_P(RefusedHoldTest, OnlyAnEmptyDirectoryGoes) {
  Dir(L"TV_DENY1.tmp");
  Dir(L"TV_DENY2.tmp");
  File(L"TV_DENY2.tmp\\kept");
  refusal_ = GetParam().error;
  {
    test::ScopedImportPatch open{"kernel32.dll", "CreateFileW",
                                 reinterpret_cast<void*>(&RefusingCreateFile)};
    ASSERT_TRUE(open.patched());
    Purge();
  }
  EXPECT_EQ(test::DirectoryExists(temp_ / L"TV_DENY1.tmp"), !GetParam().empty_one_goes);
  EXPECT_EQ(test::ListDirectory(temp_ / L"TV_DENY2.tmp"), (Names{L"kept"}));
}

const RefusedHoldCase kRefusedHoldCases[] = {
    {"AccessDenied", ERROR_ACCESS_DENIED, true},
    {"NotFound", ERROR_FILE_NOT_FOUND, true},
    {"SharingViolationOfALiveRun", ERROR_SHARING_VIOLATION, false},
    {"NotAPlainDirectory", ERROR_DIRECTORY, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedHoldTest, ::testing::ValuesIn(kRefusedHoldCases),
                         [](const auto& info) { return info.param.description; });

// The walk's one buffer: the longest directory path that leaves room for
// "\*.*" is 255 units; a name that does not fit behind it is skipped. Names
// are 8.3-conformant where a skip is wanted: Wine makes up short names for
// the others, and the walk would use those.
TEST_F(StalePurgeTest, PathLengthLimitsSkipButNeverTruncate) {
  const std::wstring base = temp_.path();  // ends with a backslash
  ASSERT_LT(base.size() + 20, 200u);
  // A directory whose own path is 256 units: "\*.*" does not fit.
  const std::wstring too_long = base + std::wstring(256 - base.size(), L'a');
  ASSERT_TRUE(CreateDirectoryW(too_long.c_str(), nullptr));
  test::WriteFileBytes(too_long + L"\\f", "x");
  // A directory of 250 units: a 2-unit name fits (253), a 12-unit one not.
  const std::wstring fits = base + std::wstring(250 - base.size(), L'b');
  ASSERT_TRUE(CreateDirectoryW(fits.c_str(), nullptr));
  test::WriteFileBytes(fits + L"\\ab", "x");
  test::WriteFileBytes(fits + L"\\abcdefgh.ijk", "x");

  PathBuffer path;
  ASSERT_TRUE(CopyInto(path, too_long.c_str()));
  DeleteDirectoryTree(path);
  EXPECT_EQ(std::wstring(path.Get()), too_long) << "the buffer comes back as given";
  EXPECT_EQ(test::ListDirectory(too_long), (Names{L"f"}));

  ASSERT_TRUE(CopyInto(path, fits.c_str()));
  DeleteDirectoryTree(path);
  EXPECT_EQ(std::wstring(path.Get()), fits);
  EXPECT_EQ(test::ListDirectory(fits), (Names{L"abcdefgh.ijk"}));
}

TEST_F(StalePurgeTest, EntryTooLongForTheTempPathIsSkipped) {
  // A temp directory of 250 units: "TV_*.*" fits behind it, "TV_1" (254)
  // fits, "TV_12345.tmp" (262) not.
  const std::wstring base = temp_.path();
  const std::wstring long_temp = base + std::wstring(249 - base.size(), L'd') + L"\\";
  ASSERT_EQ(long_temp.size(), 250u);
  ASSERT_TRUE(CreateDirectoryW(long_temp.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((long_temp + L"TV_1").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((long_temp + L"TV_12345.tmp").c_str(), nullptr));

  PurgeStaleWorkDirs(long_temp.c_str(), L"TV_");

  EXPECT_EQ(test::ListDirectory(long_temp), (Names{L"TV_12345.tmp"}));
}

// Wine makes up short names for names that are not 8.3; the walk deletes
// through them, which reaches entries whose long names would not fit.
TEST_F(StalePurgeTest, ShortNameReachesAnEntryWhoseLongNameDoesNotFit) {
  const std::wstring base = temp_.path();
  const std::wstring long_name = L"TV_" + std::wstring(260 - base.size() - 3, L'c');
  const std::wstring dir = base + long_name;
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  WIN32_FIND_DATAW record;
  HANDLE find = FindFirstFileW(dir.c_str(), &record);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  if (record.cAlternateFileName[0] == 0) GTEST_SKIP() << "this file system has no short names";

  Purge();

  EXPECT_EQ(test::ListDirectory(base), Names{});
}

}  // namespace
