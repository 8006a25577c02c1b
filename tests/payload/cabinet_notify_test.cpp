/*
 * Exercises the callbacks that the cabinet library uses to report files and to do its file I/O,
 * without a cabinet or the library itself. The notification tests share one CabinetCopyContext,
 * handed over in each notification's pv field, and read the outcome from it: completion flag, kept
 * attributes and output handle. The open tests need no context; they check which later reads,
 * writes and seeks a given set of open flags allows.
 */
#include "payload/cabinet_notify.h"

#include <gtest/gtest.h>

#include <string>

#include "held_file.h"
#include "payload/cabinet_callbacks.h"
#include "support/test_support.h"

namespace {

using test::FileExists;
using test::Narrow;
using test::ReadFileBytes;
using test::ScratchDirectory;
using test::WriteFileBytes;

// Drives CabNotify as the library would: announce a file, write through the
// handle it gives, close.
class CabNotifyTest : public testing::Test {
 protected:
  CabNotifyTest() : destination_(dir_ / L"setup.exe") {
    copy_.destination_path = destination_.c_str();
    copy_.announced_size = 0;
    copy_.file_completed = false;
    copy_.stored_attributes = 0;
  }

  // The size goes in as cb, the length that the bytes written are later measured against. The
  // stored name differs from the destination's, so a file created under it would show.
  INT_PTR Announce(long size) {
    FDINOTIFICATION notification = Notification();
    notification.cb = size;
    notification.psz1 = const_cast<char*>("stored-name.bin");
    return CabNotify(fdintCOPY_FILE, &notification);
  }

  INT_PTR Close(INT_PTR handle, USHORT attributes = 0) {
    FDINOTIFICATION notification = Notification();
    notification.hf = handle;
    notification.attribs = attributes;
    // Packed DOS date and time: 41 years after 1980, month 3, day 4 give 0x5264. Seconds count in
    // twos, so the 4 below means 05:06:08.
    notification.date = ((2021 - 1980) << 9) | (3 << 5) | 4;
    notification.time = (5 << 11) | (6 << 5) | 4;
    return CabNotify(fdintCLOSE_FILE_INFO, &notification);
  }

  // ASSERT_EQ needs a void function, and a failure leaves only this helper, not the calling test.
  static void Write(INT_PTR handle, const std::string& bytes) {
    ASSERT_EQ(CabWrite(handle, const_cast<char*>(bytes.data()),
                       static_cast<UINT>(bytes.size())),
              bytes.size());
  }

  FDINOTIFICATION Notification() {
    FDINOTIFICATION notification = {};
    notification.pv = &copy_;
    return notification;
  }

  // Order matters: destination_ is built from dir_, and copy_ is destroyed before both.
  ScratchDirectory dir_;
  std::wstring destination_;
  CabinetCopyContext copy_;
};

TEST_F(CabNotifyTest, FileHoldingTheAnnouncedBytesIsComplete) {
  const INT_PTR handle = Announce(10);
  ASSERT_NE(handle, -1);
  EXPECT_FALSE(FileExists(dir_ / L"stored-name.bin"));
  Write(handle, "0123456789");
  // The result is -1 even for a complete file, so file_completed carries the verdict. Of the
  // attributes 0x41, only the read-only bit 0x01 is kept.
  EXPECT_EQ(Close(handle, FILE_ATTRIBUTE_READONLY | 0x40), -1);
  EXPECT_TRUE(copy_.file_completed);
  // The attributes wait until the expansion is accepted; only those that
  // carry over are kept.
  EXPECT_FALSE(GetFileAttributesW(destination_.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(copy_.stored_attributes, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  ApplyStoredAttributes(copy_);
  copy_.output.Close();
  EXPECT_EQ(ReadFileBytes(destination_), "0123456789");
  EXPECT_TRUE(GetFileAttributesW(destination_.c_str()) & FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(destination_.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(CabNotifyTest, ShortOrLongFileIsNotComplete) {
  // 5, 12 and 0 bytes against 10 announced. The context is not reset between passes, so each one
  // also starts from what the last left behind.
  for (const std::string bytes : {"01234", "0123456789AB", ""}) {
    SCOPED_TRACE(bytes);
    const INT_PTR handle = Announce(10);
    ASSERT_NE(handle, -1);
    if (!bytes.empty()) Write(handle, bytes);
    Close(handle, FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(copy_.file_completed);
    // A short file gets no stored details: read-only would block its removal.
    ApplyStoredAttributes(copy_);
    EXPECT_FALSE(GetFileAttributesW(destination_.c_str()) & FILE_ATTRIBUTE_READONLY);
  }
}

TEST_F(CabNotifyTest, FurtherFileStartsIncomplete) {
  INT_PTR handle = Announce(3);
  Write(handle, "one");
  Close(handle);
  ASSERT_TRUE(copy_.file_completed);

  // Announcing has to clear the flag left by the first file. Otherwise the 2 of 5 bytes written
  // below would still count as complete.
  handle = Announce(5);
  ASSERT_NE(handle, -1);
  EXPECT_FALSE(copy_.file_completed) << "the second file is not written yet";
  Write(handle, "tw");
  // The library gives up here: no close notification comes.
  CabClose(handle);
  EXPECT_FALSE(copy_.file_completed);
}

TEST_F(CabNotifyTest, UnsupportedNotificationsAbandonTheCopy) {
  FDINOTIFICATION notification = Notification();
  EXPECT_EQ(CabNotify(fdintCABINET_INFO, &notification), 0);
  EXPECT_EQ(CabNotify(fdintENUMERATE, &notification), 0);
  EXPECT_EQ(CabNotify(fdintPARTIAL_FILE, &notification), -1);
  EXPECT_EQ(CabNotify(fdintNEXT_CABINET, &notification), -1);
  // 6 lies just past the last notification type, fdintENUMERATE (5), so this covers unknown
  // values.
  EXPECT_EQ(CabNotify(static_cast<FDINOTIFICATIONTYPE>(6), &notification), -1);
  EXPECT_FALSE(copy_.output.IsOpen());
  EXPECT_FALSE(FileExists(destination_));
}

TEST_F(CabNotifyTest, DestinationThatCannotBeCreatedRefusesTheFile) {
  test::HeldFile in_use(destination_, "in use");
  ASSERT_TRUE(in_use.held());
  // -1 aborts the copy; 0 would tell the library to skip the file and go on.
  EXPECT_EQ(Announce(10), -1);
  EXPECT_FALSE(copy_.output.IsOpen());
  EXPECT_FALSE(copy_.file_completed);
}

struct OpenCase {
  const char* description;
  int flags;
  bool exists_before;
  bool opens;
  bool readable;
  bool writable;
  long size_after;  // the file's size after reading 3 bytes and writing 2
};

class CabOpenTest : public testing::TestWithParam<OpenCase> {};

TEST_P(CabOpenTest, MapsTheFlags) {
  const OpenCase& c = GetParam();
  ScratchDirectory dir;
  // A name outside ASCII arrives as UTF-8.
  const std::wstring path = dir / test::Widen("d\xC3\xA1ta \xE6\x96\x87.bin");
  if (c.exists_before) WriteFileBytes(path, "abc");
  std::string name = Narrow(path);
  const INT_PTR file = CabOpen(name.data(), c.flags, 0);
  ASSERT_EQ(file != -1, c.opens);
  if (!c.opens) return;
  char buffer[8];
  // Readable means no error: a newly created file yields 0 bytes, which still counts.
  EXPECT_EQ(CabRead(file, buffer, 3) != static_cast<UINT>(-1), c.readable);
  EXPECT_EQ(CabWrite(file, const_cast<char*>("xy"), 2) == 2, c.writable);
  // For CreateWriteOnlyReplaces, "abc" must be emptied on opening: writing "xy" then gives 2
  // bytes, where an overwrite in place would leave 3.
  EXPECT_EQ(CabSeek(file, 0, SEEK_END), c.size_after);
  EXPECT_EQ(CabSeek(file, 1, SEEK_SET), 1);
  EXPECT_EQ(CabClose(file), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CabOpenTest,
    testing::ValuesIn(std::vector<OpenCase>{
        {"ReadExisting", 0x0000, true, true, true, false, 3},
        {"ReadMissing", 0x0000, false, false, false, false, 0},
        {"CreateReadWrite", 0x0102, false, true, true, true, 2},
        {"CreateWriteOnlyReplaces", 0x0101, true, true, false, true, 2},
    }),
    [](const testing::TestParamInfo<OpenCase>& info) { return info.param.description; });

}  // namespace
