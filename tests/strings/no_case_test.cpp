/*
 * Checks prefix, suffix and substring matching that ignores the case of ASCII letters, and a
 * search that accepts only whole version numbers. The prefix and suffix suites share AffixCase and
 * Name, and both search suites turn a returned pointer into a position through ExpectFoundAt. Null
 * arguments do not mean the same everywhere: a null prefix or suffix never matches, but a null
 * pattern is found at position 0 like an empty one.
 */
#include "strings/no_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct AffixCase {
  const char* description;
  const wchar_t* text;
  const wchar_t* affix;
  bool expected;
};

// GoogleTest builds test names from this, so descriptions must be unique within a suite and use
// only letters, digits and underscores.
std::string Name(const testing::TestParamInfo<AffixCase>& info) {
  return info.param.description;
}

class EndsWithNoCaseTest : public testing::TestWithParam<AffixCase> {};

TEST_P(EndsWithNoCaseTest, Matches) {
  EXPECT_EQ(EndsWithNoCase(GetParam().text, GetParam().affix), GetParam().expected);
}

// "beta-FULL" has 9 units and the suffix 5, so the comparison covers units 4 to 8. A text shorter
// than the suffix must be refused before that start is computed, as it would lie ahead of the
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndsWithNoCaseTest,
    testing::ValuesIn(std::vector<AffixCase>{
        {"UpperCaseSuffix", L"beta-FULL", L"-full", true},
        {"Equal", L"-full", L"-full", true},
        {"EmptySuffix", L"anything", L"", true},
        {"EmptyBoth", L"", L"", true},
        {"TextShorterThanSuffix", L"ull", L"-full", false},
        {"Mismatch", L"beta-fuls", L"-full", false},
        {"SuffixInMiddle", L"-full-x", L"-full", false},
        {"NullText", nullptr, L"-full", false},
        {"NullSuffix", L"x", nullptr, false},
    }),
    Name);

class StartsWithNoCaseTest : public testing::TestWithParam<AffixCase> {};

TEST_P(StartsWithNoCaseTest, Matches) {
  EXPECT_EQ(StartsWithNoCase(GetParam().text, GetParam().affix), GetParam().expected);
}

// A null text fails even with an empty prefix, although an empty text matches it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartsWithNoCaseTest,
    testing::ValuesIn(std::vector<AffixCase>{
        {"UpperCaseText", L"SETUP.EX_", L"setup", true},
        {"LowerCaseText", L"tarvel.packed.7z", L"tarvel", true},
        {"TextShorterThanPrefix", L"set", L"setup", false},
        {"EmptyPrefixEmptyText", L"", L"", true},
        {"EmptyPrefix", L"abc", L"", true},
        {"NullTextEmptyPrefix", nullptr, L"", false},
        {"NullPrefix", L"abc", nullptr, false},
        {"Mismatch", L"sETUq", L"setup", false},
    }),
    Name);

TEST(StartsWithNoCaseTest, StopsReadingAtFirstMismatch) {
  // The text is not terminated after its mismatching unit: reading on would
  // run past the array.
  const wchar_t text[2] = {L'x', L'y'};
  // The units differ at index 0, so nothing further may be read; measuring the text's length first
  // would already run past the array.
  EXPECT_FALSE(StartsWithNoCase(text, L"ab"));
}

struct FindCase {
  const char* description;
  const wchar_t* text;
  const wchar_t* pattern;
  int expected;  // position, or -1 for no match
};

void ExpectFoundAt(const FindCase& c, const wchar_t* found) {
  if (c.expected < 0) {
    EXPECT_EQ(found, nullptr);
  } else {
    // The fatal check leaves this helper before a null pointer reaches the subtraction below.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found - c.text, c.expected);
  }
}

class FindNoCaseTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindNoCaseTest, FindsLeftmost) {
  ExpectFoundAt(GetParam(), FindNoCase(GetParam().text, GetParam().pattern));
}

// In "aab" the attempt at unit 0 fails on its second unit, and the search must start again at unit
// 1 to find "ab". A plain search also finds "1.2.3" inside "1.2.30", which the version search
// below refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindNoCaseTest,
    testing::ValuesIn(std::vector<FindCase>{
        {"EmptyPattern", L"abc", L"", 0},
        {"EmptyPatternEmptyText", L"", L"", 0},
        {"NullPattern", L"abc", nullptr, 0},
        {"PatternInEmptyText", L"", L"a", -1},
        {"FoldedMatch", L"xAbC", L"abc", 1},
        {"TextTooShort", L"ab", L"abc", -1},
        {"RestartAfterPartialMatch", L"aab", L"ab", 1},
        {"LeftmostWins", L"1.2.3 and 1.2.3", L"1.2.3", 0},
        {"SubstringOfLongerVersion", L"C:\\app\\1.2.30\\setup.exe", L"1.2.3", 7},
        {"ShorterVersionAbsent", L"C:\\app\\1.2\\setup.exe", L"1.2.3", -1},
    }),
    [](const auto& info) { return std::string(info.param.description); });

class FindVersionNoCaseTest : public testing::TestWithParam<FindCase> {};

TEST_P(FindVersionNoCaseTest, FindsOnlyAWholeVersion) {
  ExpectFoundAt(GetParam(), FindVersionNoCase(GetParam().text, GetParam().pattern));
}

// An occurrence counts only if neither neighbour is a digit or a dot; the ends of the text are
// fine. In "1.2.1.2.1" the occurrence at 0 is followed by a dot and the one at 4 preceded by one,
// so none counts. After a refusal the search has to go on one unit further, not behind the
// occurrence: in "\11-1-1\" the one at 2 is refused and the valid one starts at 4, inside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindVersionNoCaseTest,
    testing::ValuesIn(std::vector<FindCase>{
        {"EmptyVersion", L"abc", L"", 0},
        {"NullVersion", L"abc", nullptr, 0},
        {"WholeText", L"1.2.3", L"1.2.3", 0},
        {"BetweenBackslashes", L"C:\\app\\1.2.3\\setup.exe", L"1.2.3", 7},
        {"AfterADash", L"C:\\app-1.2.3\\setup.exe", L"1.2.3", 7},
        {"AfterALetter", L"C:\\v1.2.3\\setup.exe", L"1.2.3", 4},
        {"BeforeASuffix", L"C:\\1.2.3-beta\\setup.exe", L"1.2.3", 3},
        {"FoldedSuffix", L"C:\\1.2.3-BETA\\s.exe", L"1.2.3-beta", 3},
        {"DigitAfter", L"C:\\app\\1.2.30\\setup.exe", L"1.2.3", -1},
        {"DigitBefore", L"C:\\app\\11.2.3\\setup.exe", L"1.2.3", -1},
        {"DotAfter", L"C:\\app\\1.2.3.4\\setup.exe", L"1.2.3", -1},
        {"DotBefore", L"C:\\app\\0.1.2.3\\setup.exe", L"1.2.3", -1},
        {"NineAfter", L"C:\\app\\1.2.39\\setup.exe", L"1.2.3", -1},
        {"NineBefore", L"C:\\app\\91.2.3\\setup.exe", L"1.2.3", -1},
        // The units just below '0' and just above '9' end a version.
        {"SlashBefore", L"C:/1.2.3\\setup.exe", L"1.2.3", 3},
        {"ColonAfter", L"C:\\1.2.3:setup.exe", L"1.2.3", 3},
        {"SearchGoesOnPastALongerOne", L"C:\\1.2.30\\1.2.3\\setup.exe", L"1.2.3", 10},
        {"OverlappingOccurrences", L"1.2.1.2.1", L"1.2.1", -1},
        // The first occurrence follows a digit; the whole one begins inside it.
        {"WholeOneOverlapsARefusedOne", L"\\11-1-1\\", L"1-1", 4},
        {"ShorterVersionAbsent", L"C:\\app\\1.2\\setup.exe", L"1.2.3", -1},
    }),
    [](const auto& info) { return std::string(info.param.description); });

// Only A-Z fold: the neighbours of the ASCII letter ranges and accented
// letters compare exactly.
TEST(CaseFoldingTest, OnlyAsciiLettersFold) {
  // These pairs differ by 0x20, just like the two cases of an ASCII letter. Folding by that bit
  // without checking for the range A to Z would make them equal.
  EXPECT_FALSE(StartsWithNoCase(L"\x40", L"\x60"));  // @ and `
  EXPECT_FALSE(StartsWithNoCase(L"\x5B", L"\x7B"));  // [ and {
  EXPECT_FALSE(StartsWithNoCase(L"\x00C9", L"\x00E9"));  // E acute, both cases
  EXPECT_FALSE(EndsWithNoCase(L"x\x00C9", L"\x00E9"));
  EXPECT_EQ(FindNoCase(L"\x00C9", L"\x00E9"), nullptr);
  // A and Z are the ends of the folded range, so a bound that is off by one fails here.
  EXPECT_TRUE(StartsWithNoCase(L"AZ", L"az"));
  // Folding goes one way: lower-case units in the pattern match upper case
  // in the text and vice versa.
  EXPECT_TRUE(StartsWithNoCase(L"az", L"AZ"));
}

}  // namespace
