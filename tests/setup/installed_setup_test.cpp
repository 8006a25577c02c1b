// FindInstalledSetup against client-state keys of a test-only application
// identifier, so it never meets the keys that real runs use.
#include "setup/installed_setup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace {

// Each test runs in its own process, several at once: each gets its own key.
const std::wstring kTestAppId =
    L"{5A0E3C1D-TEST-INSTALLED-" + std::to_wstring(GetCurrentProcessId()) + L"}";

// The text is held without its terminator; the test adds that when it stores the value.
struct StoredValue {
  DWORD type;
  std::wstring text;
};

// One lookup: the state of the key, the version to look for and the outcome wanted. A case with
// key_exists false and no value leaves the registry without the key.
struct LookupCase {
  std::string description;
  bool key_exists;
  std::optional<StoredValue> uninstall_string;
  // An empty string is a separate case from null, yet it also passes without a search.
  const wchar_t* previous_version;  // null: the payload carries none
  ExitOutcome expected;
  std::wstring expected_path = L"";  // checked on success only
};

// Each case starts from a key path of this process alone, and the member names the same path under
// the user root for cleaning up.
class FindInstalledSetupTest : public ::testing::TestWithParam<LookupCase> {
 protected:
  test::ScopedRegistryCleanup user_{HKEY_CURRENT_USER, test::ClientStatePath(kTestAppId)};
};

// The table follows the order of the lookup: the value is read, the version is searched for in the
// text as stored, and only then are the outer quotes taken off. The version case ending in a quote
// mark passes only in that order, because unquoting first would remove the character it has to
// match.
TEST_P(FindInstalledSetupTest, ReadsChecksAndUnquotes) {
  const LookupCase& c = GetParam();
  const std::wstring key = test::ClientStatePath(kTestAppId);
  if (c.key_exists) test::CreateRegistryKey(HKEY_CURRENT_USER, key);
  if (c.uninstall_string) {
    const StoredValue& value = *c.uninstall_string;
    // The size is in bytes and includes the terminator, so the text of 300 units is stored as 602
    // bytes.
    test::SetRegistryValue(HKEY_CURRENT_USER, key, L"UninstallString", value.type,
                           value.text.c_str(),
                           static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t)));
  }

  PathBuffer path;
  ExitOutcome outcome = FindInstalledSetup(false, kTestAppId.c_str(), c.previous_version, path);
  EXPECT_EQ(outcome.exit_code, c.expected.exit_code);
  EXPECT_EQ(outcome.extra_code, c.expected.extra_code);
  // After a failure the contents of the buffer are left open, so nothing is asserted about them.
  if (c.expected.exit_code == 0) EXPECT_EQ(std::wstring(path.Get()), c.expected_path);
}

// On success the path loses one pair of quotes, and only when the text both begins and ends with
// one. A lone quote, an unclosed one or a quoted path followed by arguments therefore comes back
// as read, while two quotes give an empty path.
constexpr ExitOutcome kFound{0, 0};
// A missing key and a missing value give the same pair. Other read failures keep 110 but carry
// their own system error: ERROR_NOT_SUPPORTED for a wrong type, ERROR_MORE_DATA for text that is
// too long.
constexpr ExitOutcome kNotFound{110, ERROR_FILE_NOT_FOUND};
// The value was read, but the version was not found in it as a whole, so there is no system error
// to pass on.
constexpr ExitOutcome kMismatch{111, 0};

const LookupCase kLookupCases[] = {
    {"NoClientStateKey", false, std::nullopt, nullptr, kNotFound},
    {"KeyWithoutUninstallString", true, std::nullopt, nullptr, kNotFound},
    {"ExpandStringIsNotAccepted", true, StoredValue{REG_EXPAND_SZ, L"C:\\p\\setup.exe"}, nullptr,
     ExitOutcome{110, ERROR_NOT_SUPPORTED}},
    {"ValueTooLongForAPath", true, StoredValue{REG_SZ, std::wstring(300, L'a')}, nullptr,
     ExitOutcome{110, ERROR_MORE_DATA}},
    {"BarePath", true, StoredValue{REG_SZ, L"C:\\Apps\\1.2.3\\setup.exe"}, nullptr, kFound,
     L"C:\\Apps\\1.2.3\\setup.exe"},
    {"QuotedPathWithSpaces", true, StoredValue{REG_SZ, L"\"C:\\My Apps\\1.2.3\\setup.exe\""},
     nullptr, kFound, L"C:\\My Apps\\1.2.3\\setup.exe"},
    {"OnlyTheOuterQuotesGo", true, StoredValue{REG_SZ, L"\"\"C:\\a \"b\"\\setup.exe\"\""},
     nullptr, kFound, L"\"C:\\a \"b\"\\setup.exe\""},
    {"QuotedPathFollowedByArguments", true,
     StoredValue{REG_SZ, L"\"C:\\Apps\\setup.exe\" --uninstall"}, nullptr, kFound,
     L"\"C:\\Apps\\setup.exe\" --uninstall"},
    {"TwoQuotesGiveAnEmptyPath", true, StoredValue{REG_SZ, L"\"\""}, nullptr, kFound, L""},
    {"OneQuoteStaysAsRead", true, StoredValue{REG_SZ, L"\""}, nullptr, kFound, L"\""},
    {"OpeningQuoteOnlyStaysAsRead", true, StoredValue{REG_SZ, L"\"C:\\a\\setup.exe"}, nullptr,
     kFound, L"\"C:\\a\\setup.exe"},
    {"LongestPathThatFits", true, StoredValue{REG_SZ, L"C:\\" + std::wstring(256, L'x')},
     nullptr, kFound, L"C:\\" + std::wstring(256, L'x')},
    {"VersionContained", true, StoredValue{REG_SZ, L"\"C:\\Apps\\1.2.3\\setup.exe\""},
     L"1.2.3", kFound, L"C:\\Apps\\1.2.3\\setup.exe"},
    {"VersionIsAPlainSubstring", true, StoredValue{REG_SZ, L"C:\\Apps\\1.2.30\\setup.exe"},
     L"1.2.3", kMismatch},
    {"VersionWithALeadingDigit", true, StoredValue{REG_SZ, L"C:\\Apps\\11.2.3\\setup.exe"},
     L"1.2.3", kMismatch},
    {"VersionWithAFourthPart", true, StoredValue{REG_SZ, L"C:\\Apps\\1.2.3.4\\setup.exe"},
     L"1.2.3", kMismatch},
    {"VersionAfterALetter", true, StoredValue{REG_SZ, L"C:\\Apps\\v1.2.3\\setup.exe"},
     L"1.2.3", kFound, L"C:\\Apps\\v1.2.3\\setup.exe"},
    {"VersionAfterALongerOne", true,
     StoredValue{REG_SZ, L"C:\\Apps\\1.2.30\\1.2.3-old\\setup.exe"}, L"1.2.3", kFound,
     L"C:\\Apps\\1.2.30\\1.2.3-old\\setup.exe"},
    {"VersionLongerThanTheInstalledOne", true, StoredValue{REG_SZ, L"C:\\Apps\\1.2\\setup.exe"},
     L"1.2.3", kMismatch},
    {"VersionDiffersInAsciiCaseOnly", true, StoredValue{REG_SZ, L"C:\\Apps\\1.2.3-BETA\\s.exe"},
     L"1.2.3-beta", kFound, L"C:\\Apps\\1.2.3-BETA\\s.exe"},
    {"VersionDiffersInNonAsciiCase", true, StoredValue{REG_SZ, L"C:\\Apps\\1.2.3-\u00c4\\s.exe"},
     L"1.2.3-\u00e4", kMismatch},
    {"EmptyVersionPassesWithoutSearch", true, StoredValue{REG_SZ, L"C:\\Apps\\setup.exe"}, L"",
     kFound, L"C:\\Apps\\setup.exe"},
    {"VersionCheckedBeforeAnyUnquoting", true, StoredValue{REG_SZ, L"\"C:\\Apps\\setup.exe\""},
     L"setup.exe\"", kFound, L"C:\\Apps\\setup.exe"},
};

INSTANTIATE_TEST_SUITE_P(UninstallStrings, FindInstalledSetupTest,
                         ::testing::ValuesIn(kLookupCases),
                         [](const auto& info) { return info.param.description; });

// The scope picks the root: a machine-wide run reads HKLM (32-bit view)
// and never the user's key, and the other way round.
TEST(FindInstalledSetupScopeTest, SystemLevelReadsTheMachineKeyOnly) {
  // No fixture here, so the test declares its own cleanup for both roots.
  const std::wstring key = test::ClientStatePath(kTestAppId);
  test::ScopedRegistryCleanup machine(HKEY_LOCAL_MACHINE, key);
  test::ScopedRegistryCleanup user(HKEY_CURRENT_USER, key);
  test::SetRegistryString(HKEY_LOCAL_MACHINE, key, L"UninstallString", L"C:\\machine\\setup.exe");

  PathBuffer path;
  ExitOutcome outcome = FindInstalledSetup(true, kTestAppId.c_str(), nullptr, path);
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(std::wstring(path.Get()), L"C:\\machine\\setup.exe");

  // The machine key still holds its value at this point, so a lookup that fell back to the other
  // root would succeed and fail this check.
  outcome = FindInstalledSetup(false, kTestAppId.c_str(), nullptr, path);
  EXPECT_EQ(outcome.exit_code, 110u);
  EXPECT_EQ(outcome.extra_code, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

  // A value in the 64-bit view is not the 32-bit view's value.
  test::DeleteRegistryTree(HKEY_LOCAL_MACHINE, key);
  // The 32-bit view was emptied just before, so a successful lookup now could only have read this
  // value.
  test::SetRegistryString(HKEY_LOCAL_MACHINE, key, L"UninstallString", L"C:\\x.exe",
                          KEY_WOW64_64KEY);
  outcome = FindInstalledSetup(true, kTestAppId.c_str(), nullptr, path);
  // Removed by hand with the same view flag, because the cleanup object above was set up without
  // one.
  test::DeleteRegistryTree(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY);
  EXPECT_EQ(outcome.exit_code, 110u);
}

}  // namespace
