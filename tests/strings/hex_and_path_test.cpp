/*
 * Checks hex encoding, the search for the last path component and byte filling, each on plain
 * memory. Guard values around the target show writes outside the permitted range, and the refused
 * encodings must leave the buffer untouched.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strings/fill_bytes.h"
#include "strings/hex_encode.h"
#include "strings/path_component.h"

namespace {

constexpr wchar_t kFill = 0xFEFE;

TEST(HexEncodeTest, UpperCaseHighDigitFirst) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  wchar_t buffer[6] = {kFill, kFill, kFill, kFill, kFill, kFill};
  // Two bytes need four digits and a terminator, so 5 is the smallest capacity that works; unit 5
  // is a guard.
  ASSERT_TRUE(HexEncode(bytes, 2, buffer, 5));
  EXPECT_EQ(std::wstring(buffer), L"0AFF");
  EXPECT_EQ(buffer[5], kFill);
}

TEST(HexEncodeTest, NoRoomForTerminatorWritesNothing) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  wchar_t buffer[5] = {kFill, kFill, kFill, kFill, kFill};
  // Capacity 4 would hold the digits but not the terminator. No digit may appear either, so the
  // size has to be checked before writing.
  EXPECT_FALSE(HexEncode(bytes, 2, buffer, 4));
  for (wchar_t unit : buffer) EXPECT_EQ(unit, kFill);
}

TEST(HexEncodeTest, ZeroBytes) {
  wchar_t buffer[1] = {kFill};
  // A null source is allowed when there are no bytes to read, but the terminator still needs one
  // unit.
  EXPECT_TRUE(HexEncode(nullptr, 0, buffer, 1));
  EXPECT_EQ(buffer[0], 0);
  buffer[0] = kFill;
  EXPECT_FALSE(HexEncode(nullptr, 0, buffer, 0));
  EXPECT_EQ(buffer[0], kFill);
}

TEST(HexEncodeTest, AllDigits) {
  const unsigned char bytes[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  wchar_t buffer[17];
  ASSERT_TRUE(HexEncode(bytes, 8, buffer, 17));
  EXPECT_EQ(std::wstring(buffer), L"0123456789ABCDEF");
}

struct ComponentCase {
  const char* description;
  std::wstring path;
  size_t length;
  size_t expected;  // position of the result
};

class FindLastComponentTest : public testing::TestWithParam<ComponentCase> {};

TEST_P(FindLastComponentTest, PointsJustAfterLastBackslash) {
  // One local string serves both pointers below, since they can be subtracted only within the same
  // array.
  std::wstring path = GetParam().path;
  EXPECT_EQ(FindLastComponent(path.data(), GetParam().length) - path.data(),
            static_cast<ptrdiff_t>(GetParam().expected));
}

// In "C:\a\b" length 4 ends before the backslash at unit 4, so the one at unit 2 decides and the
// result is 3. After a trailing backslash the result equals the length, an empty component.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindLastComponentTest,
    testing::ValuesIn(std::vector<ComponentCase>{
        {"FileInDirectory", L"C:\\dir\\setup.exe", 16, 7},
        {"TrailingBackslash", L"C:\\dir\\", 7, 7},
        {"NoBackslash", L"setup.exe", 9, 0},
        {"LeadingBackslashOnly", L"\\x", 2, 1},
        {"ZeroLength", L"C:\\dir\\setup.exe", 0, 0},
        {"LengthCutsOffLaterBackslash", L"C:\\a\\b", 4, 3},
    }),
    [](const auto& info) { return std::string(info.param.description); });

TEST(FillBytesTest, FillsExactlyCount) {
  std::vector<unsigned char> bytes(600, 0xAA);
  // Starting at 4, 592 bytes end at 596, which leaves four guard bytes on either side; the return
  // value is the destination.
  EXPECT_EQ(FillBytes(bytes.data() + 4, 0, 592), bytes.data() + 4);
  for (size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], (i >= 4 && i < 596) ? 0 : 0xAA) << "byte " << i;
  }
  FillBytes(bytes.data(), 0x55, 0);
  EXPECT_EQ(bytes[0], 0xAA);
}

}  // namespace
