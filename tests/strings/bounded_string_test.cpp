/*
 * Checks bounded length, copy and append, both on raw buffers and on BoundedString. The table
 * tests build a buffer with WithText, make one call on it, and compare the return value and the
 * remaining text; copies and appends also look at the unit just past the capacity. Capacity counts
 * the terminator, so the longest text that fits has capacity - 1 units. A copy that does not fit
 * leaves an empty text, while a failed append keeps the old text as far as BoundedLength counts
 * it.
 */
#include "strings/bounded_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Units a test buffer starts with, so writes past a text show up.
constexpr wchar_t kFill = 0xFEFE;

std::vector<wchar_t> Filled(size_t units) { return std::vector<wchar_t>(units, kFill); }

// The text must not be longer than units, since the loop writes without a bounds check. A text of
// exactly units gets no terminator; a shorter one gets a zero, and the units behind it stay kFill.
std::vector<wchar_t> WithText(const std::wstring& text, size_t units) {
  std::vector<wchar_t> buffer = Filled(units);
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
  if (text.size() < units) buffer[text.size()] = 0;
  return buffer;
}

// Reads up to the first zero, so the buffer must hold a terminator.
std::wstring TextOf(const std::vector<wchar_t>& buffer) { return std::wstring(buffer.data()); }

TEST(BoundedStringTest, ConstructionTerminatesBothEnds) {
  PathBuffer path;
  EXPECT_EQ(path.Get()[0], 0);
  // Index 260 equals the capacity: the array holds one unit more than the operations are told
  // about.
  EXPECT_EQ(path.Get()[260], 0);
  EXPECT_EQ(BoundedLength(path), 0u);
  EXPECT_EQ(PathBuffer::Capacity(), 260u);
  EXPECT_EQ(CommandLineBuffer::Capacity(), 1040u);
}

TEST(BoundedStringTest, FullBufferKeepsItsLastUnitZero) {
  BoundedString<4> text;
  // Fill every unit an operation may write; unit N stays the terminator.
  for (size_t i = 0; i < 4; ++i) text.Get()[i] = L'x';
  // With capacity 4 and no zero in units 0 to 2 the text counts as full, so even one more unit is
  // refused and the length is reported as 3.
  EXPECT_FALSE(AppendTo(text, L"y"));
  EXPECT_EQ(text.Get()[4], 0);
  EXPECT_EQ(BoundedLength(text), 3u);
}

struct LengthCase {
  const char* description;
  std::wstring content;  // written without terminator when it fills the buffer
  // Passed to the call as it stands; the real buffer is sized from content, so the two can differ.
  size_t capacity;
  size_t expected;
};

class BoundedLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(BoundedLengthTest, CountsUnitsBeforeTerminator) {
  const LengthCase& c = GetParam();
  // The zero lands at content.size(). For "abcd" with capacity 4 that is unit 4, outside the units
  // 0 to 2 that the call may look at, so 3 is expected.
  std::vector<wchar_t> buffer = WithText(c.content, c.content.size() + 1);
  EXPECT_EQ(BoundedLength(buffer.data(), c.capacity), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedLengthTest,
    testing::ValuesIn(std::vector<LengthCase>{
        {"ShortText", L"abc", 10, 3},
        {"Empty", L"", 10, 0},
        {"UnterminatedCountsCapacityLessOne", L"abcd", 4, 3},
        {"TextExactlyCapacityLessOne", L"abc", 4, 3},
        {"CapacityOneReadsNothing", L"abc", 1, 0},
        {"CapacityZero", L"abc", 0, 0},
    }),
    [](const auto& info) { return std::string(info.param.description); });

TEST(BoundedLengthTest, NullBufferIsEmpty) { EXPECT_EQ(BoundedLength(nullptr, 10), 0u); }

TEST(BoundedLengthTest, NeverReadsLastUnit) {
  // The unit at capacity - 1 is outside what the call may read; a text that
  // fills capacity - 1 units is reported whole.
  wchar_t buffer[3] = {L'a', L'b', L'c'};
  EXPECT_EQ(BoundedLength(buffer, 3), 2u);
}

struct CopyCase {
  const char* description;
  std::wstring before;
  size_t capacity;
  std::wstring source;
  bool fits;
  std::wstring after;
};

class CopyIntoTest : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyIntoTest, CopiesWholeOrEmpties) {
  const CopyCase& c = GetParam();
  // The extra unit at index capacity is a guard that the call must leave alone.
  std::vector<wchar_t> buffer = WithText(c.before, c.capacity + 1);
  EXPECT_EQ(CopyInto(buffer.data(), c.capacity, c.source.c_str()), c.fits);
  // For a source that does not fit, this holds only if the call cleared the old text, as "old"
  // would still be there otherwise.
  EXPECT_EQ(TextOf(buffer), c.after);
  // A before text of exactly capacity units would put its own terminator on the guard unit, so
  // zero is expected there instead of kFill.
  EXPECT_EQ(buffer[c.capacity], c.before.size() == c.capacity ? 0 : kFill)
      << "wrote past the capacity";
}

// With capacity 4, "abc" takes 3 units plus the terminator and fits, while "abcd" would need 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyIntoTest,
    testing::ValuesIn(std::vector<CopyCase>{
        {"Fits", L"old", 10, L"new", true, L"new"},
        {"EmptySource", L"old", 10, L"", true, L""},
        {"ExactlyCapacityLessOne", L"", 4, L"abc", true, L"abc"},
        {"OneTooLongLeavesEmpty", L"old", 4, L"abcd", false, L""},
        {"MuchTooLongLeavesEmpty", L"old", 4, L"abcdefgh", false, L""},
    }),
    [](const auto& info) { return std::string(info.param.description); });

TEST(CopyIntoTest, PathBufferBoundary) {
  PathBuffer path;
  // 259 units and the terminator use all 260; the copy of 260 units below would need 261 and
  // empties the path instead.
  EXPECT_TRUE(CopyInto(path, std::wstring(259, L'p').c_str()));
  EXPECT_EQ(BoundedLength(path), 259u);
  EXPECT_FALSE(CopyInto(path, std::wstring(260, L'q').c_str()));
  EXPECT_EQ(path.Get()[0], 0);
  EXPECT_EQ(path.Get()[260], 0);
}

TEST(CopyIntoTest, NullOrZeroCapacityWritesNothing) {
  std::vector<wchar_t> buffer = WithText(L"keep", 8);
  EXPECT_FALSE(CopyInto(nullptr, 8, L"x"));
  // Capacity 0 leaves no unit that may be written, so unlike a copy that is too long this failure
  // cannot clear the old text.
  EXPECT_FALSE(CopyInto(buffer.data(), 0, L"x"));
  EXPECT_EQ(TextOf(buffer), L"keep");
}

TEST(CopyIntoTest, ShiftsLeftInPlace) {
  // Dropping a leading quotation mark: the source starts at unit 1 of the
  // destination's own array.
  PathBuffer path;
  ASSERT_TRUE(CopyInto(path, L"\"C:\\Program Files\\setup.exe\""));
  // Source and destination overlap by all but one unit. Each unit has to be read before the write
  // that lands on it, which copying upwards from unit 0 gives; clearing the destination first
  // would destroy the source.
  EXPECT_TRUE(CopyInto(path.Get(), PathBuffer::Capacity(), path.Get() + 1));
  EXPECT_EQ(std::wstring(path.Get()), L"C:\\Program Files\\setup.exe\"");
}

struct AppendCase {
  const char* description;
  std::wstring before;  // written without terminator when it is capacity long
  size_t capacity;
  std::wstring source;
  bool fits;
  std::wstring after;
};

class AppendToTest : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendToTest, AppendsWholeOrKeepsOldText) {
  const AppendCase& c = GetParam();
  std::vector<wchar_t> buffer = WithText(c.before, c.capacity + 1);
  EXPECT_EQ(AppendTo(buffer.data(), c.capacity, c.source.c_str()), c.fits);
  // The length is bounded by the capacity because a before text that fills it has its zero only at
  // index capacity, where TextOf would read too far if the call wrote no terminator.
  EXPECT_EQ(std::wstring(buffer.data(), BoundedLength(buffer.data(), c.capacity)), c.after);
  // The guard is checked only when WithText has not already put the terminator there.
  if (c.before.size() < c.capacity) {
    EXPECT_EQ(buffer[c.capacity], kFill) << "wrote past the capacity";
  }
}

// With capacity 5, "ab" and "cd" need 4 units plus the terminator and fit; "ab" and "cde" need 6
// and fail. The unterminated "xyzw" loses its last unit to the terminator, even when the empty
// append succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppendToTest,
    testing::ValuesIn(std::vector<AppendCase>{
        {"Fits", L"ab", 10, L"cd", true, L"abcd"},
        {"EmptyToEmpty", L"", 10, L"", true, L""},
        {"FillsToCapacityLessOne", L"ab", 5, L"cd", true, L"abcd"},
        {"OneTooManyKeepsOld", L"ab", 5, L"cde", false, L"ab"},
        {"EmptyIntoUnterminated", L"xyzw", 4, L"", true, L"xyz"},
        {"TextIntoUnterminated", L"xyzw", 4, L"x", false, L"xyz"},
    }),
    [](const auto& info) { return std::string(info.param.description); });

TEST(AppendToTest, UnterminatedBufferGetsTerminatorAtLastUnit) {
  // No terminator among the first capacity - 1 units: the buffer counts as
  // full, and both a fitting and a failing append leave unit 3 zero.
  for (const wchar_t* source : {L"", L"x"}) {
    wchar_t buffer[5] = {L'a', L'b', L'c', L'd', kFill};
    // The result is ignored because it differs between the two sources; only the units written
    // matter here.
    AppendTo(buffer, 4, source);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(buffer[4], kFill);
  }
}

TEST(AppendToTest, PathBufferBoundary) {
  const std::wstring base(250, L'b');
  PathBuffer fits;
  ASSERT_TRUE(CopyInto(fits, base.c_str()));
  // 250 + 9 units and the terminator make exactly 260; the ten-unit source below would need 261.
  EXPECT_TRUE(AppendTo(fits, L"123456789"));
  EXPECT_EQ(BoundedLength(fits), 259u);

  PathBuffer too_long;
  ASSERT_TRUE(CopyInto(too_long, base.c_str()));
  EXPECT_FALSE(AppendTo(too_long, L"1234567890"));
  EXPECT_EQ(std::wstring(too_long.Get()), base);
}

TEST(AppendToTest, NullOrZeroCapacityWritesNothing) {
  std::vector<wchar_t> buffer = WithText(L"keep", 8);
  EXPECT_FALSE(AppendTo(nullptr, 8, L"x"));
  EXPECT_FALSE(AppendTo(buffer.data(), 0, L"x"));
  EXPECT_EQ(TextOf(buffer), L"keep");
}

}  // namespace
