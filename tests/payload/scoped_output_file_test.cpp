/*
 * Checks an object that owns one output file: how it opens, shares, closes and deletes the file,
 * and what state a failure leaves behind. The helpers write through its handle and probe the path
 * as an outside reader would. Several tests first set the last error to an arbitrary number;
 * finding that number again afterwards shows that a call returned without the system reporting an
 * error.
 */
#include "payload/scoped_output_file.h"

#include <gtest/gtest.h>

#include <string>

#include "held_file.h"
#include "support/test_support.h"

namespace {

using test::FileExists;
using test::ReadFileBytes;
using test::ScratchDirectory;
using test::WriteFileBytes;

// A failed ASSERT in here ends only this helper; the calling test carries on.
void WriteThrough(HANDLE handle, const std::string& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                        nullptr));
  ASSERT_EQ(written, bytes.size());
}

// Opens path for reading, as another program would; returns the error.
DWORD OpenForReadingError(const std::wstring& path) {
  // This open allows every kind of sharing, so a sharing violation comes from the share mode of
  // the handle that already has the file.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                            FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  return ERROR_SUCCESS;
}

TEST(ScopedOutputFileTest, StartsClosed) {
  ScopedOutputFile file;
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetHandle(), INVALID_HANDLE_VALUE);
  EXPECT_STREQ(file.Path(), L"");
}

TEST(ScopedOutputFileTest, OpenReplacesExistingFileAndKeepsWrittenBytes) {
  ScratchDirectory dir;
  const std::wstring path = dir / L"out.bin";
  // Longer than the new content on purpose: without truncation its tail would still follow the
  // three new bytes.
  WriteFileBytes(path, "old content that must go");
  {
    ScopedOutputFile file;
    ASSERT_TRUE(file.Open(path.c_str()));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Path(), path);
    EXPECT_EQ(ReadFileBytes(path), std::nullopt) << "no one else may read it while open";
    WriteThrough(file.GetHandle(), "new");
  }
  // No Close was called; the destructor closed the file at the end of the scope, and the file
  // stays because it was not marked for deletion.
  EXPECT_EQ(ReadFileBytes(path), "new");
}

TEST(ScopedOutputFileTest, OpenedFileIsSharedForDeletionOnly) {
  ScratchDirectory dir;
  const std::wstring path = dir / L"out.bin";
  ScopedOutputFile file;
  ASSERT_TRUE(file.Open(path.c_str()));
  EXPECT_EQ(OpenForReadingError(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Asks for DELETE access and nothing else. The owner's handle shares deletion but not reading,
  // so this open works where the one above is refused.
  HANDLE deleter = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                               FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(deleter, INVALID_HANDLE_VALUE) << "opening for deletion alone is shared";
  if (deleter != INVALID_HANDLE_VALUE) CloseHandle(deleter);
}

TEST(ScopedOutputFileTest, SecondOpenClosesAndKeepsTheFirstFile) {
  ScratchDirectory dir;
  ScopedOutputFile file;
  ASSERT_TRUE(file.Open((dir / L"first.bin").c_str()));
  WriteThrough(file.GetHandle(), "first");
  // Opening again closes the first file without deleting it: first.bin becomes readable, while
  // second.bin is now the one that refuses readers.
  ASSERT_TRUE(file.Open((dir / L"second.bin").c_str()));
  EXPECT_EQ(ReadFileBytes(dir / L"first.bin"), "first");
  EXPECT_EQ(file.Path(), dir / L"second.bin");
  EXPECT_EQ(OpenForReadingError(dir / L"second.bin"),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(ScopedOutputFileTest, PathLengthLimit) {
  ScratchDirectory dir;
  // The 259-unit path reaches the system: its directory does not exist, so
  // the error is the system's. The 260-unit one never gets there.
  std::wstring base = dir.path() + L"missing\\";
  // Pads the path to 259 units, the longest that still leaves room for a terminator in MAX_PATH;
  // base must be shorter than that.
  const std::wstring fits = base + std::wstring(259 - base.size(), L'a');
  const std::wstring too_long = fits + L"a";
  ASSERT_EQ(fits.size(), 259u);

  ScopedOutputFile file;
  SetLastError(12345);
  EXPECT_FALSE(file.Open(fits.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // A file is opened first so that the failing call has something to let go of: even a path
  // refused for its length closes the current file and clears the stored path.
  ASSERT_TRUE(file.Open((dir / L"open.bin").c_str()));
  SetLastError(12345);
  EXPECT_FALSE(file.Open(too_long.c_str()));
  EXPECT_EQ(GetLastError(), 12345u) << "no system call for a path that does not fit";
  EXPECT_FALSE(file.IsOpen());
  EXPECT_STREQ(file.Path(), L"");
  EXPECT_TRUE(FileExists(dir / L"open.bin")) << "the file open before is kept";
}

TEST(ScopedOutputFileTest, FailedOpenLeavesAnEmptyClosedObject) {
  ScratchDirectory dir;
  const std::wstring path = dir / L"in-use.bin";
  test::HeldFile in_use(path, "keep");
  ASSERT_TRUE(in_use.held());

  ScopedOutputFile file;
  EXPECT_FALSE(file.Open(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetHandle(), INVALID_HANDLE_VALUE);
  EXPECT_STREQ(file.Path(), L"");
  in_use.Release();
  EXPECT_EQ(ReadFileBytes(path), "keep");

  // The object is closed from here on, so there is no file to mark, no handle to duplicate and
  // nothing to close, and the marker must survive all four calls.
  SetLastError(777);
  EXPECT_FALSE(file.MarkDeleteOnClose());
  EXPECT_EQ(file.Duplicate(), INVALID_HANDLE_VALUE);
  file.Close();
  file.Close();
  EXPECT_EQ(GetLastError(), 777u) << "nothing was called on a closed object";
}

TEST(ScopedOutputFileTest, MarkDeleteOnCloseRemovesTheFile) {
  ScratchDirectory dir;
  const std::wstring path = dir / L"doomed.bin";
  ScopedOutputFile file;
  ASSERT_TRUE(file.Open(path.c_str()));
  WriteThrough(file.GetHandle(), "partial");
  // The mark takes effect when the last handle closes, not at once, so the file is looked for only
  // after Close.
  EXPECT_TRUE(file.MarkDeleteOnClose());
  file.Close();
  EXPECT_FALSE(FileExists(path));
  EXPECT_FALSE(file.IsOpen());
}

TEST(ScopedOutputFileTest, DuplicateKeepsAMarkedFileUntilItCloses) {
  ScratchDirectory dir;
  const std::wstring path = dir / L"shared.bin";
  ScopedOutputFile file;
  ASSERT_TRUE(file.Open(path.c_str()));
  // The duplicate belongs to the caller, who must close it with CloseHandle; closing the object
  // does not do so.
  HANDLE duplicate = file.Duplicate();
  ASSERT_NE(duplicate, INVALID_HANDLE_VALUE);
  // The mark applies to the file and not just to the owner's handle: closing the owner leaves the
  // file in place, and closing the duplicate, by then the last handle, deletes it.
  ASSERT_TRUE(file.MarkDeleteOnClose());
  file.Close();
  EXPECT_TRUE(FileExists(path)) << "the duplicate still holds it";
  CloseHandle(duplicate);
  EXPECT_FALSE(FileExists(path));
}

TEST(ScopedOutputFileTest, DataWrittenThroughTheDuplicateStays) {
  ScratchDirectory dir;
  const std::wstring path = dir / L"lent.bin";
  ScopedOutputFile file;
  ASSERT_TRUE(file.Open(path.c_str()));
  HANDLE duplicate = file.Duplicate();
  ASSERT_NE(duplicate, INVALID_HANDLE_VALUE);
  WriteThrough(duplicate, "through the duplicate");
  ASSERT_TRUE(CloseHandle(duplicate));
  // The owner's handle is still valid and writes on where the duplicate
  // stopped: both share one open file and its position.
  WriteThrough(file.GetHandle(), ", then the owner");
  file.Close();
  EXPECT_EQ(ReadFileBytes(path), "through the duplicate, then the owner");
}

TEST(ScopedOutputFileTest, CloseOfAClosedObjectLeavesTheLastError) {
  ScratchDirectory dir;
  ScopedOutputFile file;
  ASSERT_TRUE(file.Open((dir / L"x.bin").c_str()));
  file.Close();
  SetLastError(4242);
  // The first Close did the work; this one finds nothing open and must leave the marker alone.
  file.Close();
  EXPECT_EQ(GetLastError(), 4242u);
}

}  // namespace
