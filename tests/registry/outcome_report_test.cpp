/*
 * Runs AppendFullSuffix and ReportInstallOutcome against real registry keys and checks which
 * values they leave behind. Each test takes its key path from one fixture, creates the key where
 * the case needs it, seeds values as raw bytes, makes the call through OptionsFor and reads the
 * values back. Two tables drive the cases for the "ap" text and for the three Installer values,
 * and a further suite makes a chosen RegSetValueExW call fail. The key has to exist before a call
 * that should write, since neither function creates it.
 */
#include "registry/outcome_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "payload/import_patch.h"
#include "support/test_support.h"

namespace {

// CTest runs each test in its own process, side by side: every test gets a
// client-state key of its own.
std::wstring TestAppId() {
  // GoogleTest returns null here when no test is running, so this may be called from a fixture's
  // construction onwards but not from a global initialiser.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return test::Widen(std::string("{ort-") + info->test_suite_name() + "." + info->name() + "}");
}

// Registry data is sized in bytes and a wide character takes two: L"-full" gives 12 bytes with its
// terminator and 10 without.
std::string Bytes(const std::wstring& text, bool terminated = true) {
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  if (terminated) bytes.append(2, '\0');
  return bytes;
}

// Copies the four bytes in memory order, the layout of REG_DWORD data, so 7 becomes 07 00 00 00.
std::string DwordBytes(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

// The run's options, pointed at this test's own client-state key.
class OptionsFor {
 public:
  OptionsFor(const std::wstring& app_id, bool system_level) {
    options.app_id = app_id.c_str();
    options.system_level = system_level;
  }
  LaunchOptions options;
};

// Raw bytes rather than text, so that a case can describe a string without a terminator or a
// REG_DWORD of only two bytes.
struct StoredValue {
  DWORD type;
  std::string data;
};

class ClientStateFixture : public ::testing::Test {
 protected:
  // Both initialisers read path_, which is built by then only because it is declared above the two
  // members, and after app_id_, from which it is made. Keep that order of declaration.
  ClientStateFixture()
      : user_(HKEY_CURRENT_USER, path_), machine_(HKEY_LOCAL_MACHINE, path_) {}

  void CreateKey(HKEY root = HKEY_CURRENT_USER) { test::CreateRegistryKey(root, path_); }
  // RegSetValueExW counts a string's terminator in when the unit just past
  // the data is zero; a non-zero pad keeps unterminated data as given.
  void Set(const wchar_t* name, const StoredValue& value, HKEY root = HKEY_CURRENT_USER) {
    // The size passed below is that of the data alone, so the pad is there to be looked at but is
    // not stored: an unterminated L"beta" goes in as 8 bytes.
    const std::string padded = value.data + "\x7f\x7f";
    test::SetRegistryValue(root, path_, name, value.type, padded.data(),
                           static_cast<DWORD>(value.data.size()));
  }
  std::optional<test::RegistryValue> Get(const wchar_t* name, HKEY root = HKEY_CURRENT_USER) {
    return test::GetRegistryValue(root, path_, name);
  }
  std::optional<uint32_t> Dword(const wchar_t* name, HKEY root = HKEY_CURRENT_USER) {
    return test::GetRegistryDword(root, path_, name);
  }

  const std::wstring app_id_ = TestAppId();
  const std::wstring path_ = test::ClientStatePath(app_id_);
  test::ScopedRegistryCleanup user_;
  test::ScopedRegistryCleanup machine_;
};

struct FullSuffixCase {
  std::string description;
  std::optional<StoredValue> before;  // nullopt: no "ap" value
  StoredValue after;
};

class AppendFullSuffixTest : public ClientStateFixture,
                             public ::testing::WithParamInterface<FullSuffixCase> {};

TEST_P(AppendFullSuffixTest, LeavesApAsExpected) {
  const FullSuffixCase& c = GetParam();
  CreateKey();
  if (c.before) Set(L"ap", *c.before);

  OptionsFor run(app_id_, false);
  AppendFullSuffix(run.options);

  auto ap = Get(L"ap");
  // A missing value must end the test here, because the next lines dereference it. They compare
  // type and raw bytes, so an added or lost terminator counts as a difference.
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->type, c.after.type);
  EXPECT_EQ(ap->data, c.after.data);
}

// Lengths around the limit for the result: 122 units plus the 5 of "-full" make 127, which is
// still written, while 123 would make 128 and is left alone. These strings must stay above the
// table, which copies them during the same start-up initialisation.
const std::wstring k122(122, L'a');
const std::wstring k123(123, L'a');
const std::wstring k127(127, L'a');

// Only a REG_SZ or a missing value gains the suffix; other types keep both type and bytes. The
// suffix counts as present only at the very end, in any letter case, so "-full-x" still becomes
// "-full-x-full".
const FullSuffixCase kFullSuffixCases[] = {
    {"NoValueIsCreated", std::nullopt, {REG_SZ, Bytes(L"-full")}},
    {"EmptyBecomesFull", StoredValue{REG_SZ, Bytes(L"")}, {REG_SZ, Bytes(L"-full")}},
    {"TextGetsSuffix", StoredValue{REG_SZ, Bytes(L"x64-beta")}, {REG_SZ, Bytes(L"x64-beta-full")}},
    // Stored without a terminator: a rewrite would add one, so equal bytes
    // show that nothing was written.
    {"AlreadyFullIsNotRewritten", StoredValue{REG_SZ, Bytes(L"beta-full", false)},
     {REG_SZ, Bytes(L"beta-full", false)}},
    {"SuffixInAnyCase", StoredValue{REG_SZ, Bytes(L"beta-FuLL", false)},
     {REG_SZ, Bytes(L"beta-FuLL", false)}},
    {"SuffixInsideIsNotAtTheEnd", StoredValue{REG_SZ, Bytes(L"-full-x")},
     {REG_SZ, Bytes(L"-full-x-full")}},
    {"UnterminatedGetsSuffix", StoredValue{REG_SZ, Bytes(L"beta", false)},
     {REG_SZ, Bytes(L"beta-full")}},
    {"Units122Reach127", StoredValue{REG_SZ, Bytes(k122)}, {REG_SZ, Bytes(k122 + L"-full")}},
    {"Units123StayUnchanged", StoredValue{REG_SZ, Bytes(k123)}, {REG_SZ, Bytes(k123)}},
    {"Units127StayUnchanged", StoredValue{REG_SZ, Bytes(k127)}, {REG_SZ, Bytes(k127)}},
    {"TooLongToReadStaysUnchanged", StoredValue{REG_SZ, Bytes(k127 + L"bb")},
     {REG_SZ, Bytes(k127 + L"bb")}},
    {"ExpandStringStaysUnchanged", StoredValue{REG_EXPAND_SZ, Bytes(L"beta")},
     {REG_EXPAND_SZ, Bytes(L"beta")}},
    {"DwordStaysUnchanged", StoredValue{REG_DWORD, DwordBytes(7)}, {REG_DWORD, DwordBytes(7)}},
};

// The description becomes part of the test name, so it must be unique and made of letters, digits
// or underscores. It also ends up in the key name through TestAppId.
INSTANTIATE_TEST_SUITE_P(Cases, AppendFullSuffixTest, ::testing::ValuesIn(kFullSuffixCases),
                         [](const auto& info) { return info.param.description; });

TEST_F(ClientStateFixture, AppendFullSuffixWithoutKeyCreatesNothing) {
  OptionsFor run(app_id_, false);
  AppendFullSuffix(run.options);
  EXPECT_FALSE(test::RegistryKeyExists(HKEY_CURRENT_USER, path_));
}

// Both roots hold the key, so a write to the wrong one would succeed and be seen by the last two
// checks instead of being lost for want of a key.
TEST_F(ClientStateFixture, SystemLevelRunsUseTheMachineKey) {
  CreateKey(HKEY_CURRENT_USER);
  CreateKey(HKEY_LOCAL_MACHINE);
  OptionsFor run(app_id_, true);
  AppendFullSuffix(run.options);
  ReportInstallOutcome(run.options, MakeOutcome(ExitCode::ArchiveExtractionFailed, 5));

  EXPECT_EQ(test::GetRegistryString(HKEY_LOCAL_MACHINE, path_, L"ap"), L"-full");
  EXPECT_EQ(Dword(L"InstallerError", HKEY_LOCAL_MACHINE), 112u);
  EXPECT_FALSE(Get(L"ap", HKEY_CURRENT_USER));
  EXPECT_FALSE(Get(L"InstallerError", HKEY_CURRENT_USER));
}

// In the three "after" fields nullopt means that no readable DWORD may be there once the call is
// done.
struct ReportCase {
  std::string description;
  std::optional<StoredValue> result_before;  // "InstallerResult" before the run
  ExitOutcome outcome;
  std::optional<uint32_t> result_after;
  std::optional<uint32_t> error_after;
  std::optional<uint32_t> extra_after;
};

class ReportInstallOutcomeTest : public ClientStateFixture,
                                 public ::testing::WithParamInterface<ReportCase> {};

// "InstallerError" and "InstallerExtraCode1" start as 77 and 88, as an
// earlier run would have left them.
TEST_P(ReportInstallOutcomeTest, RecordsTheOutcome) {
  const ReportCase& c = GetParam();
  CreateKey();
  if (c.result_before) Set(L"InstallerResult", *c.result_before);
  Set(L"InstallerError", {REG_DWORD, DwordBytes(77)});
  Set(L"InstallerExtraCode1", {REG_DWORD, DwordBytes(88)});

  OptionsFor run(app_id_, false);
  ReportInstallOutcome(run.options, c.outcome);

  EXPECT_EQ(Dword(L"InstallerResult"), c.result_after);
  EXPECT_EQ(Dword(L"InstallerError"), c.error_after);
  EXPECT_EQ(Dword(L"InstallerExtraCode1"), c.extra_after);
}

// A failure writes 1, its exit code and its extra code, unless "InstallerResult" already holds a
// non-zero DWORD: with 2 stored, 77 and 88 survive. Zero, a string or a two-byte DWORD does not
// count as a recorded result. A success touches only the extra code, replacing 88 with
// kSuccessExtraCode whatever extra code the outcome carries.
const ReportCase kReportCases[] = {
    {"FailureWithoutResult", std::nullopt, {112, 15106}, 1, 112, 15106},
    {"FailureOverZeroResult", StoredValue{REG_DWORD, DwordBytes(0)}, {3, 0}, 1, 3, 0},
    {"FailureKeepsRecordedResult", StoredValue{REG_DWORD, DwordBytes(2)}, {3, 9}, 2, 77, 88},
    {"FailureOverStringResult", StoredValue{REG_SZ, Bytes(L"1")}, {124, 5}, 1, 124, 5},
    {"FailureOverShortResult", StoredValue{REG_DWORD, std::string("\1\0", 2)}, {122, 2}, 1, 122,
     2},
    {"ChildCodeAboveSignedRange", std::nullopt, {0xC0000005u, 0}, 1, 0xC0000005u, 0},
    {"SuccessLeavesMarkerOnly", StoredValue{REG_DWORD, DwordBytes(1)}, {0, 0}, 1, 77,
     kSuccessExtraCode},
    {"SuccessIgnoresExtraCode", std::nullopt, {0, 1234}, std::nullopt, 77, kSuccessExtraCode},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReportInstallOutcomeTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return info.param.description; });

// RegSetValueExW steered through the test program's imports: one call, the
// n-th, fails without writing; every call's value name is recorded.
class FailedWriteTest : public ClientStateFixture,
                        public ::testing::WithParamInterface<int> {
 protected:
  // The counters are static and outlive the fixture object, so they are set afresh before each
  // test and cleared after it.
  FailedWriteTest() { Reset(GetParam()); }
  ~FailedWriteTest() override { Reset(0); }

  // Zero makes no call fail, because the count compared with it is at least 1 by then.
  static void Reset(int failing_call) {
    failing_call_ = failing_call;
    calls_.clear();
  }
  static LSTATUS WINAPI FailingSetValue(HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                                        const BYTE* data, DWORD size) {
    // Recorded before the decision to fail, so the refused call appears in the list too and calls
    // are numbered from 1.
    calls_.push_back(name);
    if (static_cast<int>(calls_.size()) == failing_call_) return ERROR_ACCESS_DENIED;
    // Looked up in the DLL itself: while the patch is in place, a plain call to RegSetValueExW
    // from this program would come back to this function.
    static const auto real =
        test::SystemFunction<decltype(&RegSetValueExW)>(L"advapi32.dll", "RegSetValueExW");
    return real(key, name, reserved, type, data, size);
  }

  // Static because the replacement is a bare function pointer with the API's signature and has no
  // object to reach its state through.
  static inline int failing_call_ = 0;
  static inline std::vector<std::wstring> calls_;
};

// Each of a failure's three writes is made whatever the one before returned.
TEST_P(FailedWriteTest, TheOtherWritesAreStillMade) {
  CreateKey();
  {
    // The key is made before the patch goes in, and the patch covers this block only, so calls_
    // holds nothing but the writes of the report.
    test::ScopedImportPatch set_value{"advapi32.dll", "RegSetValueExW",
                                      reinterpret_cast<void*>(&FailingSetValue)};
    ASSERT_TRUE(set_value.patched());
    OptionsFor run(app_id_, false);
    ReportInstallOutcome(run.options, {112, 15106});
  }
  // The order matters as well as the names, since the parameter picks the failing write by its
  // position.
  EXPECT_EQ(calls_, (std::vector<std::wstring>{L"InstallerResult", L"InstallerError",
                                               L"InstallerExtraCode1"}));
  const int failed = GetParam();
  // The key started empty, so the refused value is absent while the other two hold what was
  // reported.
  EXPECT_EQ(Dword(L"InstallerResult"), failed == 1 ? std::nullopt : std::optional(1u));
  EXPECT_EQ(Dword(L"InstallerError"), failed == 2 ? std::nullopt : std::optional(112u));
  EXPECT_EQ(Dword(L"InstallerExtraCode1"), failed == 3 ? std::nullopt : std::optional(15106u));
}

// The parameters run from 1 to 3 and index the table directly; the empty entry fills the unused
// slot 0.
std::string FailedCallName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"", "ResultWriteFails", "ErrorWriteFails",
                                       "ExtraCodeWriteFails"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Calls, FailedWriteTest, ::testing::Values(1, 2, 3), FailedCallName);

TEST_F(ClientStateFixture, ReportWithoutKeyCreatesNothing) {
  OptionsFor run(app_id_, false);
  ReportInstallOutcome(run.options, MakeOutcome(ExitCode::SetupLaunchFailed, 5));
  ReportInstallOutcome(run.options, MakeOutcome(ExitCode::Success));
  EXPECT_FALSE(test::RegistryKeyExists(HKEY_CURRENT_USER, path_));
}

// Two reports on one key: the first stores 1, 115 and its extra code, the second replaces the
// extra code alone. The written-out 131072 pins the number itself, where the table above compares
// with the constant.
TEST_F(ClientStateFixture, SuccessAfterFailureKeepsTheFailureValues) {
  CreateKey();
  OptionsFor run(app_id_, false);
  ReportInstallOutcome(run.options, MakeOutcome(ExitCode::SetupExpansionFailed));
  ReportInstallOutcome(run.options, MakeOutcome(ExitCode::Success));
  EXPECT_EQ(Dword(L"InstallerResult"), 1u);
  EXPECT_EQ(Dword(L"InstallerError"), 115u);
  EXPECT_EQ(Dword(L"InstallerExtraCode1"), 131072u);
}

}  // namespace
