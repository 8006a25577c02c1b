#include "payload/cabinet_expansion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cabinet_fixtures.h"
#include "held_file.h"
#include "import_patch.h"
#include "support/test_support.h"

namespace {

using test::CabinetPath;
using test::ExpectedContent;
using test::FileExists;
using test::ReadFileBytes;
using test::ScratchDirectory;
using test::Widen;
using test::WriteFileBytes;

// What the destination holds after the expansion.
enum class Destination {
  Expanded,   // the cabinet's file: NAME.expected
  Absent,     // no file at all, even where one was before
  Untouched,  // never opened: a file there before stays as it was
};

struct CabinetCase {
  const char* description;
  const wchar_t* cabinet;
  bool expected;
  Destination destination;
};

class ExpandCabinetTest : public testing::TestWithParam<CabinetCase> {};

TEST_P(ExpandCabinetTest, ExpandsOnlyCompleteFiles) {
  const CabinetCase& c = GetParam();
  ScratchDirectory dir;
  const std::wstring destination = dir / L"setup.exe";
  const std::optional<std::string> expected = ExpectedContent(c.cabinet);
  if (c.destination == Destination::Expanded) ASSERT_TRUE(expected.has_value());

  // Into an empty directory first, then over an earlier file.
  for (bool earlier_file : {false, true}) {
    SCOPED_TRACE(earlier_file ? "over an earlier file" : "into an empty directory");
    if (earlier_file) WriteFileBytes(destination, "earlier file");
    EXPECT_EQ(ExpandCabinet(CabinetPath(c.cabinet).c_str(), destination.c_str()), c.expected);
    const std::optional<std::string> content = ReadFileBytes(destination);
    switch (c.destination) {
      case Destination::Expanded:
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(content->size(), expected->size());
        EXPECT_TRUE(*content == *expected) << "content differs";
        break;
      case Destination::Absent:
        EXPECT_FALSE(FileExists(destination));
        break;
      case Destination::Untouched:
        if (earlier_file) {
          EXPECT_EQ(content, "earlier file");
        } else {
          EXPECT_FALSE(FileExists(destination));
        }
        break;
    }
    // Only the destination is ever written: never the stored name.
    std::vector<std::wstring> left = test::ListDirectory(dir.path());
    EXPECT_TRUE(left.empty() || left == std::vector<std::wstring>{L"setup.exe"});
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandCabinetTest,
    testing::ValuesIn(std::vector<CabinetCase>{
        {"SingleFileMszip", L"single_mszip", true, Destination::Expanded},
        {"SingleFileStored", L"single_stored", true, Destination::Expanded},
        {"StoredUnderAnotherName", L"renamed", true, Destination::Expanded},
        // The second file replaces the first at the destination.
        {"TwoFiles", L"two_files", true, Destination::Expanded},
        {"TwoFilesFirstStoredReadOnly", L"two_files_first_read_only", true,
         Destination::Expanded},
        {"NoFiles", L"empty", false, Destination::Untouched},
        {"NotACabinet", L"not_a_cabinet", false, Destination::Untouched},
        // Files listed, but no folder: a library that reads the missing
        // folder would crash the process.
        {"FilesWithoutAFolder", L"no_folder", false, Destination::Untouched},
        {"CutOffInTheOnlyFile", L"truncated", false, Destination::Absent},
        {"DamagedBlockInTheOnlyFile", L"damaged_only", false, Destination::Absent},
        // The first file was complete; the later one that replaced it is not.
        {"DamagedBlockInTheSecondFile", L"damaged_second", false, Destination::Absent},
        {"DamagedSecondFileAfterAReadOnlyFirst", L"damaged_second_first_read_only", false,
         Destination::Absent},
        // LZX cabinets of the project's own writer: each window's extremes,
        // the call translation, a frame and one byte, uncompressed blocks.
        {"LzxSmallestWindow", L"lzx15", true, Destination::Expanded},
        {"LzxX86Translated", L"lzx18_x86", true, Destination::Expanded},
        {"LzxLargestWindow", L"lzx21", true, Destination::Expanded},
        {"LzxLongestDistance", L"lzx_longest_distance", true, Destination::Expanded},
        {"LzxFrameAndOneByte", L"lzx_frame_and_one", true, Destination::Expanded},
        {"LzxOneByte", L"lzx_one_byte", true, Destination::Expanded},
        {"LzxIncompressible", L"lzx_incompressible", true, Destination::Expanded},
    }),
    [](const testing::TestParamInfo<CabinetCase>& info) { return info.param.description; });

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

TEST(ExpandCabinetDetailsTest, StoredReadOnlyAndArchiveAttributesCarryOver) {
  ScratchDirectory dir;
  const std::wstring destination = dir / L"setup.exe";
  ASSERT_TRUE(ExpandCabinet(CabinetPath(L"attributes_21").c_str(), destination.c_str()));
  const DWORD attributes = Attributes(destination);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << std::hex << attributes;
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_ARCHIVE) << std::hex << attributes;
  EXPECT_EQ(ReadFileBytes(destination), ExpectedContent(L"attributes_21"));
  SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ExpandCabinetDetailsTest, NoStoredAttributesLeaveTheSystemsOwn) {
  ScratchDirectory dir;
  const std::wstring destination = dir / L"setup.exe";
  WriteFileBytes(dir / L"plain.bin", "x");
  ASSERT_TRUE(ExpandCabinet(CabinetPath(L"attributes_00").c_str(), destination.c_str()));
  EXPECT_EQ(Attributes(destination), Attributes(dir / L"plain.bin"));
}

uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether files in dir keep a creation time that is set on them (Wine keeps
// none on a Linux file system).
bool KeepsCreationTimes(const ScratchDirectory& dir) {
  const std::wstring probe = dir / L"probe.bin";
  WriteFileBytes(probe, "x");
  HANDLE file = CreateFileW(probe.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, 0,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME time = {0x12340000, 0x01D00000};
  SetFileTime(file, &time, nullptr, nullptr);
  CloseHandle(file);
  WIN32_FILE_ATTRIBUTE_DATA data;
  GetFileAttributesExW(probe.c_str(), GetFileExInfoStandard, &data);
  DeleteFileW(probe.c_str());
  return data.ftCreationTime.dwLowDateTime == time.dwLowDateTime &&
         data.ftCreationTime.dwHighDateTime == time.dwHighDateTime;
}

// Every FILE_BASIC_INFO that the code under test hands to
// SetFileInformationByHandle, recorded before the call goes on.
std::vector<FILE_BASIC_INFO> basic_info_calls;

BOOL WINAPI RecordingSetInformation(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                    DWORD size) {
  if (kind == FileBasicInfo && size == sizeof(FILE_BASIC_INFO)) {
    basic_info_calls.push_back(*static_cast<const FILE_BASIC_INFO*>(info));
  }
  static const auto real = test::SystemFunction<decltype(&SetFileInformationByHandle)>(
      L"kernel32.dll", "SetFileInformationByHandle");
  return real(file, kind, info, size);
}

// The stored time is local time; the creation time handed to the system is
// its UTC form, and no other time is set (zero leaves the file's own).
// Checked on the call itself, since this file system (Wine on Linux) keeps
// no creation time; and on the file where the file system keeps one.
TEST(ExpandCabinetDetailsTest, CreationTimeIsTheStoredLocalTime) {
  ScratchDirectory dir;
  const bool keeps_creation_times = KeepsCreationTimes(dir);
  const std::wstring destination = dir / L"setup.exe";
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  basic_info_calls.clear();
  {
    test::ScopedImportPatch patch{"kernel32.dll", "SetFileInformationByHandle",
                                  reinterpret_cast<void*>(&RecordingSetInformation)};
    ASSERT_TRUE(patch.patched());
    ASSERT_TRUE(ExpandCabinet(CabinetPath(L"single_mszip").c_str(), destination.c_str()));
  }

  // make_cabinets.py stores 2021-03-04 05:06:08, local time.
  SYSTEMTIME stored = {};
  stored.wYear = 2021;
  stored.wMonth = 3;
  stored.wDay = 4;
  stored.wHour = 5;
  stored.wMinute = 6;
  stored.wSecond = 8;
  FILETIME local;
  FILETIME expected;
  ASSERT_TRUE(SystemTimeToFileTime(&stored, &local));
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &expected));

  std::vector<FILE_BASIC_INFO> timed;
  for (const FILE_BASIC_INFO& info : basic_info_calls) {
    EXPECT_EQ(info.LastAccessTime.QuadPart, 0);
    EXPECT_EQ(info.LastWriteTime.QuadPart, 0) << "the last write is the time of writing";
    EXPECT_EQ(info.ChangeTime.QuadPart, 0);
    if (info.CreationTime.QuadPart != 0) timed.push_back(info);
  }
  ASSERT_EQ(timed.size(), 1u) << "one creation time, set once";
  EXPECT_EQ(static_cast<uint64_t>(timed[0].CreationTime.QuadPart), Ticks(expected));
  EXPECT_EQ(timed[0].FileAttributes, 0u) << "the attributes wait for the accepted expansion";

  if (!keeps_creation_times) return;  // nothing more to see on this file system
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(destination.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(Ticks(data.ftCreationTime), Ticks(expected));
  EXPECT_GE(Ticks(data.ftLastWriteTime) + 20000000, Ticks(before));
}

TEST(ExpandCabinetPathTest, NonAsciiCabinetPathIsOpened) {
  ScratchDirectory dir;
  const std::wstring folder = dir / Widen("K\xC3\xBCrbis \xE7\x9B\xAE\xE5\xBD\x95 \xF0\x9F\x93\xA6");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring source = folder + L"\\SETUP.EX_";
  ASSERT_TRUE(CopyFileW(CabinetPath(L"single_mszip").c_str(), source.c_str(), FALSE));
  // The destination, never converted, carries characters outside ASCII too.
  const std::wstring destination = folder + Widen("\\s\xC3\xA9tup.exe");
  EXPECT_TRUE(ExpandCabinet(source.c_str(), destination.c_str()));
  EXPECT_EQ(ReadFileBytes(destination), ExpectedContent(L"single_mszip"));
}

struct SourcePathCase {
  const char* description;
  const wchar_t* source;
};

class ExpandCabinetSourcePathTest : public testing::TestWithParam<SourcePathCase> {};

TEST_P(ExpandCabinetSourcePathTest, Fails) {
  ScratchDirectory dir;
  const std::wstring destination = dir / L"setup.exe";
  EXPECT_FALSE(ExpandCabinet(GetParam().source, destination.c_str()));
  EXPECT_FALSE(FileExists(destination));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandCabinetSourcePathTest,
    testing::ValuesIn(std::vector<SourcePathCase>{
        {"Empty", L""},
        {"NoBackslash", L"SETUP.EX_"},
        {"OnlyBackslashFirst", L"\\SETUP.EX_"},
        {"EndsWithBackslash", L"C:\\windows\\"},
        {"MissingFile", L"C:\\no such directory\\SETUP.EX_"},
    }),
    [](const testing::TestParamInfo<SourcePathCase>& info) { return info.param.description; });

TEST(ExpandCabinetPathTest, DestinationThatCannotBeCreated) {
  ScratchDirectory dir;
  EXPECT_FALSE(ExpandCabinet(CabinetPath(L"single_mszip").c_str(),
                             (dir / L"missing\\setup.exe").c_str()));

  // A file in use stays as it was.
  const std::wstring destination = dir / L"setup.exe";
  test::HeldFile in_use(destination, "in use");
  ASSERT_TRUE(in_use.held());
  EXPECT_FALSE(ExpandCabinet(CabinetPath(L"single_mszip").c_str(), destination.c_str()));
  in_use.Release();
  EXPECT_EQ(ReadFileBytes(destination), "in use");
}

}  // namespace
