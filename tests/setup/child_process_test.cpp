// LaunchAndWait and AppendForwardedArguments against real child processes:
// the stand-in setup program records the command line it received.
#include "setup/child_process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/forwarded_arguments.h"
#include "setup/stand_in_record.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kFileNotFound = 201;
constexpr uint32_t kPathNotFound = 202;
constexpr uint32_t kLaunchFailed = 203;

std::wstring StandInSetup() { return test::TestProgramPath(L"stand_in_setup.exe"); }

void Fill(CommandLineBuffer& buffer, const std::wstring& text) {
  ASSERT_TRUE(CopyInto(buffer, text.c_str())) << "test text does not fit";
}

ExitOutcome Launch(const std::wstring& program, const std::wstring& command_line) {
  CommandLineBuffer buffer;
  Fill(buffer, command_line);
  return LaunchAndWait(program.c_str(), buffer, kFileNotFound, kPathNotFound, kLaunchFailed);
}

// A launch of the stand-in with its record in a scratch directory.
class ChildLaunchTest : public ::testing::Test {
 protected:
  std::wstring RecordPath() const { return scratch_ / L"record.txt"; }
  test::StandInRecord ReadRecord() const {
    auto record = test::ReadStandInRecord(RecordPath());
    EXPECT_TRUE(record.has_value()) << "the child wrote no record";
    return record.value_or(test::StandInRecord{});
  }

  test::ScratchDirectory scratch_{L"launch"};
  test::ScopedEnvironmentVariable record_{L"STAND_IN_RECORD", RecordPath()};
};

struct ExitCodeCase {
  std::string description;
  uint32_t child_exit_code;
};

class ChildExitCodeTest : public ChildLaunchTest,
                          public ::testing::WithParamInterface<ExitCodeCase> {};

// Whatever the child exits with is the outcome, extra code 0, even when it
// equals one of the stub's own codes or lies above 0x7FFFFFFF.
TEST_P(ChildExitCodeTest, PassesTheChildsExitCodeWhole) {
  const ExitCodeCase& c = GetParam();
  test::ScopedEnvironmentVariable code(L"STAND_IN_EXIT_CODE",
                                       std::to_wstring(c.child_exit_code));
  ExitOutcome outcome = Launch(StandInSetup(), L"\"" + StandInSetup() + L"\"");
  EXPECT_EQ(outcome.exit_code, c.child_exit_code);
  EXPECT_EQ(outcome.extra_code, 0u);
  EXPECT_EQ(ReadRecord()["exit_code"], std::to_string(c.child_exit_code));
}

const ExitCodeCase kExitCodeCases[] = {
    {"Success", 0},
    {"Three", 3},
    {"SameAsProcessWaitFailed", 107},
    {"SameAsRejectedSwitch", 118},
    {"HighBitSet", 0x80000000u},
    {"AllBitsSet", 0xFFFFFFFFu},
};

INSTANTIATE_TEST_SUITE_P(ExitCodes, ChildExitCodeTest, ::testing::ValuesIn(kExitCodeCases),
                         [](const auto& info) { return info.param.description; });

// The child gets exactly the buffer's command line, the stub's environment
// and current directory, no startup flags and none of the stub's handles,
// even inheritable ones.
TEST_F(ChildLaunchTest, ChildInheritsEnvironmentAndDirectoryButNoHandles) {
  // An inheritable handle at a value far above any that a fresh process
  // holds, so that finding it open in the child means it was inherited.
  HANDLE original = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(original, nullptr);
  std::vector<HANDLE> fillers(4000);
  for (HANDLE& filler : fillers) {
    DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &filler, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  }
  HANDLE event = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &event, 0,
                              TRUE, DUPLICATE_SAME_ACCESS));
  for (HANDLE filler : fillers) CloseHandle(filler);
  CloseHandle(original);
  test::ScopedEnvironmentVariable probe(
      L"STAND_IN_PROBE_HANDLE", std::to_wstring(reinterpret_cast<uintptr_t>(event)));
  wchar_t old_directory[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old_directory);
  ASSERT_TRUE(SetCurrentDirectoryW(scratch_.path().c_str()));

  const std::wstring command_line = L"\"" + StandInSetup() + L"\" --x=\"a b\"  \ttail";
  ExitOutcome outcome = Launch(StandInSetup(), command_line);
  SetCurrentDirectoryW(old_directory);
  CloseHandle(event);

  EXPECT_EQ(outcome.exit_code, 0u);
  test::StandInRecord record = ReadRecord();
  EXPECT_EQ(record["command_line"], test::Narrow(command_line));
  std::wstring expected_directory = scratch_.path();
  expected_directory.pop_back();  // the current directory carries no trailing backslash
  EXPECT_EQ(record["current_directory"], test::Narrow(expected_directory));
  EXPECT_EQ(record["startup_flags"], "0");
  EXPECT_EQ(record["probe_handle"], "closed");
}

// The program path alone selects the program: a command line whose first
// token names another program changes nothing.
TEST_F(ChildLaunchTest, ProgramPathAloneSelectsTheProgram) {
  ExitOutcome outcome = Launch(StandInSetup(), L"\"C:\\nowhere\\other.exe\" --a");
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(ReadRecord()["command_line"], "\"C:\\nowhere\\other.exe\" --a");
}

TEST_F(ChildLaunchTest, MissingFileGivesFileNotFoundWithInvalidAttributes) {
  const std::wstring program = scratch_ / L"missing.exe";
  ExitOutcome outcome = Launch(program, L"\"" + program + L"\"");
  EXPECT_EQ(outcome.exit_code, kFileNotFound);
  EXPECT_EQ(outcome.extra_code, INVALID_FILE_ATTRIBUTES);
}

TEST_F(ChildLaunchTest, MissingDirectoryGivesPathNotFoundWithInvalidAttributes) {
  const std::wstring program = scratch_ / L"no-such-dir\\setup.exe";
  ExitOutcome outcome = Launch(program, L"\"" + program + L"\"");
  EXPECT_EQ(outcome.exit_code, kPathNotFound);
  EXPECT_EQ(outcome.extra_code, INVALID_FILE_ATTRIBUTES);
}

// A file that is there but no executable: the system's own error, never one
// of the not-found codes.
TEST_F(ChildLaunchTest, FileThatIsNoExecutableGivesLaunchFailedWithTheSystemError) {
  const std::wstring program = scratch_ / L"setup.exe";
  test::WriteFileBytes(program, std::string(4096, 'x'));
  ExitOutcome outcome = Launch(program, L"\"" + program + L"\"");
  EXPECT_EQ(outcome.exit_code, kLaunchFailed);
  EXPECT_EQ(outcome.extra_code, static_cast<uint32_t>(ERROR_BAD_EXE_FORMAT));
}

// ---------------------------------------------------------------------------
// Forwarded arguments: the raw command line's tail reaches a real child.

struct ForwardCase {
  std::string description;
  std::wstring raw;         // the stub's own command line
  std::wstring forwarded;   // what must follow the caller's part
};

class ForwardedArgumentsTest : public ChildLaunchTest,
                               public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardedArgumentsTest, ChildReceivesTheTailUnchanged) {
  const ForwardCase& c = GetParam();
  const std::wstring own_part = L"\"" + StandInSetup() + L"\" --own-switch=\"C:\\a b.7z\"";
  CommandLineBuffer buffer;
  Fill(buffer, own_part);
  ASSERT_TRUE(AppendForwardedArguments(buffer, c.raw.c_str()));
  EXPECT_EQ(std::wstring(buffer.Get()), own_part + c.forwarded);

  ExitOutcome outcome =
      LaunchAndWait(StandInSetup().c_str(), buffer, kFileNotFound, kPathNotFound, kLaunchFailed);
  ASSERT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(ReadRecord()["command_line"], test::Narrow(own_part + c.forwarded));
}

const ForwardCase kForwardCases[] = {
    {"QuotedPathThenSwitches", L"\"C:\\x y\\stub.exe\" --system-level  --tarvel-beta \"q r\"",
     L" --system-level  --tarvel-beta \"q r\""},
    {"QuotedPathThenTab", L"\"C:\\x\\stub.exe\"\t--system-level", L"\t--system-level"},
    {"QuotedPathRunningIntoText", L"\"C:\\x\\stub.exe\"--system-level --a",
     L" --system-level --a"},
    {"EmptyQuotedPathRunningIntoText", L"\"\"--a", L" --a"},
    {"QuotedPathThenTrailingSpace", L"\"C:\\x\\stub.exe\" ", L" "},
    {"QuotedPathAlone", L"\"C:\\x\\stub.exe\"", L""},
    {"NoClosingQuote", L"\"C:\\x\\stub.exe --system-level", L""},
    {"EmptyLine", L"", L""},
    {"UnquotedPathAlone", L"C:\\x\\stub.exe", L""},
    {"UnquotedPathThenSwitch", L"C:\\x\\stub.exe --tarvel-dev", L" --tarvel-dev"},
    {"UnquotedPathThenTab", L"C:\\x\\stub.exe\t--tarvel-dev x", L"\t--tarvel-dev x"},
    {"UnquotedPathWithSpace", L"C:\\Program Files\\stub.exe --a", L" Files\\stub.exe --a"},
    {"LineBeginsWithSpace", L" --a  b", L" --a  b"},
    {"LineBeginsWithTab", L"\tstub.exe --a", L"\tstub.exe --a"},
};

INSTANTIATE_TEST_SUITE_P(RawCommandLines, ForwardedArgumentsTest,
                         ::testing::ValuesIn(kForwardCases),
                         [](const auto& info) { return info.param.description; });

TEST(ForwardedArgumentsNullTest, NullRawCommandLineForwardsNothing) {
  CommandLineBuffer buffer;
  CopyInto(buffer, L"\"a\"");
  EXPECT_TRUE(AppendForwardedArguments(buffer, nullptr));
  EXPECT_EQ(std::wstring(buffer.Get()), L"\"a\"");
}

// A tail must go whole or the child must not start at all: on overflow the
// routine reports false and the buffer holds exactly its old text. The
// buffer is filled so that the forwarded text overshoots the longest text a
// CommandLineBuffer holds (1039 units) by `overshoot` units.
struct RoomCase {
  std::string description;
  std::wstring raw;
  std::wstring forwarded;  // what the raw line forwards when there is room
  size_t overshoot;        // 0: fills the last unit exactly
};

class ForwardedArgumentsRoomTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(ForwardedArgumentsRoomTest, ForwardsAllOrNothing) {
  const RoomCase& c = GetParam();
  const size_t longest = CommandLineBuffer::Capacity() - 1;
  const std::wstring prefix(longest - c.forwarded.size() + c.overshoot, L'p');
  const bool fits = c.overshoot == 0;
  CommandLineBuffer buffer;
  Fill(buffer, prefix);
  EXPECT_EQ(AppendForwardedArguments(buffer, c.raw.c_str()), fits);
  EXPECT_EQ(std::wstring(buffer.Get()), fits ? prefix + c.forwarded : prefix);
  EXPECT_EQ(buffer.Get()[CommandLineBuffer::Capacity()], L'\0') << "unit N written";
}

const RoomCase kRoomCases[] = {
    {"TailFillsTheLastUnit", L"\"s\" --abcdefg ", L" --abcdefg ", 0},
    {"TailOneUnitTooLong", L"\"s\" --abcdefg ", L" --abcdefg ", 1},
    {"InsertedSpaceAndTailFillTheLastUnit", L"\"s\"--abcdefgh", L" --abcdefgh", 0},
    {"InsertedSpaceFitsButTailDoesNot", L"\"s\"--abcdefgh", L" --abcdefgh", 1},
    {"NoRoomEvenForTheInsertedSpace", L"\"s\"--a", L" --a", 4},
    {"FullBufferAndNothingToForward", L"\"s\"", L"", 0},
    {"UnquotedTailOneUnitTooLong", L"stub.exe\t--a", L"\t--a", 1},
};

INSTANTIATE_TEST_SUITE_P(Room, ForwardedArgumentsRoomTest, ::testing::ValuesIn(kRoomCases),
                         [](const auto& info) { return info.param.description; });

}  // namespace
