/*
 * Checks how LaunchOptions is filled from the command line, an environment variable, a registry
 * value and a module's version resource, and how ReadRegistryString treats types and lengths. Most
 * tests are tables: a case struct holds input and expected result, one TEST_P body runs it, and
 * the description becomes part of the test's name. The fixtures for the options share OptionsTest,
 * which clears the process-wide variable around each test so that no case sees the setting of
 * another.
 */
#include "driver/launch_options.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/registry_string.h"
#include "support/test_support.h"

namespace {

// These must spell the names the options read. With a wrong name, the cases that set something
// would fail, but those that expect the default would still pass.
constexpr wchar_t kMachineVariable[] = L"BrivelUpdateIsMachine";
constexpr wchar_t kCleanupKey[] = L"Software\\Brivel";
constexpr wchar_t kCleanupValue[] = L"TarvelInstallerCleanup";

// Every test starts without the environment variable and the registry
// preference that the options read.
class OptionsTest : public testing::Test {
 protected:
  // A null value deletes the variable, which is not the same as setting it to an empty string.
  void SetUp() override { SetEnvironmentVariableW(kMachineVariable, nullptr); }
  void TearDown() override { SetEnvironmentVariableW(kMachineVariable, nullptr); }

  // Built with the fixture, before SetUp, and destroyed after TearDown, so it spans the whole test
  // body.
  test::ScopedRegistryValueCleanup cleanup_{HKEY_CURRENT_USER, kCleanupKey, kCleanupValue, 0};
};

// The initializers are the results expected when no switch applies, so a case lists fields only up
// to the last one that differs. {"NoArguments", L"stub.exe"} thus expects the stable id, no system
// level and Install.
struct SwitchCase {
  const char* description;
  std::wstring command_line;
  const wchar_t* app_id = kStableAppId;
  bool system_level = false;
  Operation operation = Operation::Install;
  bool frame_switch_seen = false;
};

class SwitchTest : public OptionsTest, public testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, AppliesSwitches) {
  const SwitchCase& c = GetParam();
  LaunchOptions options;
  ASSERT_TRUE(options.ParseCommandLine(c.command_line.c_str()));
  // Compares pointers, not text: the options keep the caller's string rather than a copy, so that
  // string has to outlive them.
  EXPECT_EQ(options.command_line, c.command_line.c_str());
  EXPECT_STREQ(options.app_id, c.app_id);
  EXPECT_EQ(options.system_level, c.system_level);
  EXPECT_EQ(options.operation, c.operation);
  EXPECT_EQ(options.frame_switch_seen, c.frame_switch_seen);
  EXPECT_NE(options.arguments, nullptr);
}

// The last app switch wins, case is ignored, and a switch has to match the whole argument:
// --system-level=1 and --system both leave the defaults. Argument zero is the program's name even
// when it looks like a switch. The descriptions must be unique and made of letters, digits or
// underscores, as GoogleTest requires of test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchTest,
    testing::ValuesIn(std::vector<SwitchCase>{
        {"NoArguments", L"stub.exe"},
        {"BetaInCapitals", L"stub.exe --TARVEL-BETA", kBetaAppId},
        {"DevThenBetaGivesBeta", L"stub.exe --tarvel-dev --tarvel-beta", kBetaAppId},
        {"BetaThenDevGivesDev", L"stub.exe --tarvel-beta --tarvel-dev", kDevAppId},
        {"Sxs", L"stub.exe --tarvel-sxs", kSxsAppId},
        {"SystemLevel", L"\"C:\\dl\\stub.exe\" --system-level", kStableAppId, true},
        {"Cleanup", L"stub.exe --Cleanup", kStableAppId, false, Operation::Cleanup},
        {"FrameAndCleanup", L"stub.exe --cleanup --tarvel-frame", kStableAppId, false,
         Operation::Cleanup, true},
        {"RepeatedSwitchChangesNothing", L"stub.exe --cleanup --cleanup", kStableAppId, false,
         Operation::Cleanup},
        {"ArgumentZeroIsNeverASwitch", L"--cleanup", kStableAppId},
        {"ArgumentZeroSkippedOthersRead", L"--tarvel-frame --tarvel-dev", kDevAppId},
        {"SwitchTakesNoValue", L"stub.exe --system-level=1 --tarvel-beta=yes --cleanup=1"},
        {"SwitchPrefixIsNotASwitch", L"stub.exe --tarvel-bet --system"},
        {"QuotedSwitchIsASwitch", L"stub.exe \"--tarvel-sxs\"", kSxsAppId},
        {"UnknownArgumentsIgnored", L"stub.exe --verbose --tarvel-dev x", kDevAppId},
    }),
    [](const auto& info) { return std::string(info.param.description); });

struct MachineCase {
  const char* description;
  const wchar_t* variable;  // null: not set
  const wchar_t* command_line;
  bool system_level;
};

class MachineVariableTest : public OptionsTest,
                            public testing::WithParamInterface<MachineCase> {};

TEST_P(MachineVariableTest, OnlyExactlyOneMakesTheRunSystemLevel) {
  const MachineCase& c = GetParam();
  // The Unset case relies on SetUp having deleted the variable; the Empty case creates one that
  // exists but has no text.
  if (c.variable != nullptr) ASSERT_TRUE(SetEnvironmentVariableW(kMachineVariable, c.variable));
  LaunchOptions options;
  ASSERT_TRUE(options.ParseCommandLine(c.command_line));
  EXPECT_EQ(options.system_level, c.system_level);
}

// Eleven rules out a prefix match and OneWithSpace rules out trimming. In the last case the
// variable says 0 and the switch still applies, so the variable can turn system level on but not
// off.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineVariableTest,
    testing::ValuesIn(std::vector<MachineCase>{
        {"One", L"1", L"stub.exe", true},
        {"Unset", nullptr, L"stub.exe", false},
        {"Empty", L"", L"stub.exe", false},
        {"Zero", L"0", L"stub.exe", false},
        {"Eleven", L"11", L"stub.exe", false},
        {"OneWithSpace", L"1 ", L"stub.exe", false},
        {"Letter", L"y", L"stub.exe", false},
        {"SwitchWinsOverZero", L"0", L"stub.exe --system-level", true},
    }),
    [](const auto& info) { return std::string(info.param.description); });

struct CleanupCase {
  const char* description;
  // 0 is also the number of REG_NONE, so this table cannot describe a stored value of that type.
  DWORD type;  // 0: no value at all
  // Raw bytes rather than text, so that a case can leave out the terminator or store no data.
  std::string data;
  bool delete_extracted_files;
};

// Copies exactly the units the string counts and adds no terminator. Utf16(L"0") is 2 bytes, while
// Utf16(std::wstring(L"0", 2)) is 4, the last two being the terminator.
std::string Utf16(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// The stub's own packed image, for the resource-dependent options.
class PlainModule {
 public:
  // Loading can fail and leave module_ null, so each test asserts get() before using it.
  PlainModule()
      : module_(LoadLibraryExW(test::FixturePath(L"plain.exe").c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE)) {}
  ~PlainModule() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

class CleanupPreferenceTest : public OptionsTest,
                              public testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupPreferenceTest, OnlyStringZeroKeepsFiles) {
  const CleanupCase& c = GetParam();
  if (c.type != 0) {
    test::SetRegistryValue(HKEY_CURRENT_USER, kCleanupKey, kCleanupValue, c.type, c.data.data(),
                           static_cast<DWORD>(c.data.size()), 0);
  }
  PlainModule module;
  ASSERT_NE(module.get(), nullptr);
  LaunchOptions options;
  // Initialize reads the registry preference, which ParseCommandLine alone is not asked to do
  // here, so the value must be stored before this call.
  ASSERT_TRUE(options.Initialize(module.get()));
  EXPECT_EQ(options.delete_extracted_files, c.delete_extracted_files);
}

// Only a REG_SZ value whose text is exactly "0" keeps the files, with or without a stored
// terminator. Type counts as much as content: a DWORD of 0, or "0" stored as an expandable or
// multi-string, leaves deletion on, as does a missing value.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupPreferenceTest,
    testing::ValuesIn(std::vector<CleanupCase>{
        {"StringZero", REG_SZ, Utf16(std::wstring(L"0", 2)), false},
        {"StringZeroWithoutTerminator", REG_SZ, Utf16(L"0"), false},
        {"Absent", 0, "", true},
        {"TwoZeros", REG_SZ, Utf16(std::wstring(L"00", 3)), true},
        {"One", REG_SZ, Utf16(std::wstring(L"1", 2)), true},
        {"Word", REG_SZ, Utf16(std::wstring(L"off", 4)), true},
        {"EmptyString", REG_SZ, Utf16(std::wstring(L"", 1)), true},
        {"NoData", REG_SZ, "", true},
        {"DwordZero", REG_DWORD, std::string(4, '\0'), true},
        {"ExpandStringZero", REG_EXPAND_SZ, Utf16(std::wstring(L"0", 2)), true},
        {"MultiStringZero", REG_MULTI_SZ, Utf16(std::wstring(L"0\0", 3)), true},
    }),
    [](const auto& info) { return std::string(info.param.description); });

struct VersionCase {
  const char* description;
  const wchar_t* fixture;
  // Null and L"" are different results: a resource holding just a terminator gives an empty
  // version, not a missing one.
  const wchar_t* expected;  // null: no previous version
};

class PreviousVersionTest : public OptionsTest,
                            public testing::WithParamInterface<VersionCase> {};

TEST_P(PreviousVersionTest, TakenOnlyWhenEvenSizedAndTerminated) {
  const VersionCase& c = GetParam();
  HMODULE module = LoadLibraryExW(test::FixturePath(c.fixture).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << test::Narrow(c.fixture);
  {
    // The inner scope destroys the options before FreeLibrary, so they never outlive the module
    // whose resource they were read from.
    LaunchOptions options;
    ASSERT_TRUE(options.Initialize(module));
    if (c.expected == nullptr) {
      EXPECT_EQ(options.previous_version, nullptr);
    } else {
      ASSERT_NE(options.previous_version, nullptr);
      EXPECT_STREQ(options.previous_version, c.expected);
    }
  }
  FreeLibrary(module);
}

// An odd size cannot be a whole number of two-byte units, and without a final zero unit the text
// would have no end within the resource; both count as no previous version.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreviousVersionTest,
    testing::ValuesIn(std::vector<VersionCase>{
        {"VersionWithTerminator", L"version_good.exe", L"1.2.3"},
        {"TerminatorOnly", L"version_terminator_only.exe", L""},
        {"OddSize", L"version_odd_size.exe", nullptr},
        {"LastUnitNotZero", L"version_unterminated.exe", nullptr},
        {"ZeroSize", L"version_empty.exe", nullptr},
        {"NoResource", L"plain.exe", nullptr},
    }),
    [](const auto& info) { return std::string(info.param.description); });

TEST_F(OptionsTest, SecondInitializeStartsFromDefaults) {
  PlainModule module;
  ASSERT_NE(module.get(), nullptr);
  LaunchOptions options;
  // Moves the options away from their defaults first, so that a field Initialize failed to restore
  // would show up below.
  ASSERT_TRUE(options.ParseCommandLine(
      L"stub.exe --tarvel-beta --system-level --cleanup --tarvel-frame a b c"));
  options.delete_extracted_files = false;
  // The program name, four switches and a, b, c make 8.
  ASSERT_EQ(options.argument_count, 8);

  // The test program's own command line carries no stub switches.
  ASSERT_TRUE(options.Initialize(module.get()));
  EXPECT_STREQ(options.app_id, kStableAppId);
  EXPECT_FALSE(options.system_level);
  EXPECT_EQ(options.operation, Operation::Install);
  EXPECT_FALSE(options.frame_switch_seen);
  EXPECT_TRUE(options.delete_extracted_files);
  EXPECT_EQ(options.previous_version, nullptr);
  EXPECT_EQ(options.command_line, GetCommandLineW());
  int count = 0;
  // Only the count is wanted, so the argument block is freed at once. The count comes from the
  // same splitting rules that the options are expected to follow.
  LocalFree(CommandLineToArgvW(GetCommandLineW(), &count));
  EXPECT_EQ(options.argument_count, count);
}

TEST_F(OptionsTest, ResetReleasesAndRestores) {
  LaunchOptions options;
  ASSERT_TRUE(options.ParseCommandLine(L"stub.exe --tarvel-dev --system-level"));
  // Reset restores defaults rather than clearing every field: app_id returns to the stable id,
  // while the argument array and the command line become null.
  options.Reset();
  EXPECT_EQ(options.arguments, nullptr);
  EXPECT_EQ(options.argument_count, 0);
  EXPECT_EQ(options.command_line, nullptr);
  EXPECT_STREQ(options.app_id, kStableAppId);
  EXPECT_FALSE(options.system_level);
  options.Reset();  // nothing held: harmless
  EXPECT_EQ(options.arguments, nullptr);
}

// ReadRegistryString's own termination rules, on a key of the test's own.
class ReadRegistryStringTest : public testing::Test {
 protected:
  static constexpr wchar_t kKey[] = L"Software\\StubTest\\ReadRegistryString";
  test::ScopedRegistryCleanup cleanup_{HKEY_CURRENT_USER, kKey, 0};

  // The size is passed in bytes, so a case can end in the middle of a UTF-16 unit.
  void Store(DWORD type, const std::string& data) {
    test::SetRegistryValue(HKEY_CURRENT_USER, kKey, L"v", type, data.data(),
                           static_cast<DWORD>(data.size()), 0);
  }
};

TEST_F(ReadRegistryStringTest, TerminationByByteCount) {
  struct Case {
    const char* description;
    std::string data;
    bool ok;
    std::wstring text;
  };
  // The capacity passed below is 4 units, or 8 bytes. "abc" with its terminator fills it exactly;
  // "abc" without one takes 6 bytes and leaves a unit for the terminator to be added; "abcd" takes
  // all 8 and is refused. A trailing odd byte is dropped, so 5 bytes give "ab" and 1 byte gives an
  // empty string.
  const Case cases[] = {
      {"TerminatedFits", Utf16(std::wstring(L"abc", 4)), true, L"abc"},
      {"UnterminatedOneShortOfCapacity", Utf16(L"abc"), true, L"abc"},
      {"UnterminatedFillsCapacity", Utf16(L"abcd"), false, L""},
      {"ZeroBytes", "", true, L""},
      {"OneByte", "a", true, L""},
      {"OddByteCount", Utf16(L"ab") + "c", true, L"ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Store(REG_SZ, c.data);
    // The fifth unit is a guard beyond the stated capacity. A nonzero fill also keeps leftover
    // zeros from passing for a terminator that was never written.
    wchar_t buffer[5] = {0xFEFE, 0xFEFE, 0xFEFE, 0xFEFE, 0xFEFE};
    ASSERT_EQ(ReadRegistryString(HKEY_CURRENT_USER, kKey, L"v", buffer, 4), c.ok);
    // After a refusal the buffer's text is not checked, so the text field of such a case has no
    // effect.
    if (c.ok) EXPECT_EQ(std::wstring(buffer), c.text);
    EXPECT_EQ(buffer[4], 0xFEFE) << "wrote past the capacity";
  }
}

TEST_F(ReadRegistryStringTest, RefusesOtherTypesAndMissingValues) {
  wchar_t buffer[8] = {};
  // The data would be accepted as REG_SZ and fits the buffer, so the type alone causes the
  // refusal.
  Store(REG_EXPAND_SZ, Utf16(std::wstring(L"0", 2)));
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, kKey, L"v", buffer, 8));
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, kKey, L"missing", buffer, 8));
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, L"Software\\StubTest\\NoSuchKey", L"v",
                                  buffer, 8));
  // 22 characters and a terminator make 23 units against a capacity of 8: a value that is too long
  // is refused, not cut.
  Store(REG_SZ, Utf16(std::wstring(L"longer than the buffer", 23)));
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, kKey, L"v", buffer, 8));
}

}  // namespace
