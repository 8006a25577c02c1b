// LaunchSetup with the stand-in setup program as "setup.exe": the command
// line it composes, the codes of a failed start, and the room on the line.
#include "setup/launch_setup.h"

#include <gtest/gtest.h>

#include <string>

#include "setup/stand_in_record.h"
#include "support/test_support.h"

namespace {

const std::string kArchiveBytes = std::string("7z\xBC\xAF\x27\x1C", 6) + "archive body";

// A work directory as the unpacking leaves it: "setup.exe" and the archive.
class LaunchSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(work_dir_.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(test::TestProgramPath(L"stand_in_setup.exe").c_str(),
                          setup_.c_str(), FALSE));
    test::WriteFileBytes(archive_, kArchiveBytes);
    CopyInto(setup_path_, setup_.c_str());
    CopyInto(archive_path_, archive_.c_str());
  }

  // The part that LaunchSetup always composes.
  std::wstring InstallPart() const {
    return L"\"" + setup_ + L"\" --install-archive=\"" + archive_ + L"\"";
  }
  std::optional<test::StandInRecord> Record() const {
    return test::ReadStandInRecord(record_file_);
  }

  test::ScratchDirectory scratch_{L"setup"};
  const std::wstring work_dir_ = scratch_ / L"TV_1A2B3.tmp";
  const std::wstring setup_ = work_dir_ + L"\\setup.exe";
  const std::wstring archive_ = work_dir_ + L"\\TARVEL.PACKED.7Z";
  const std::wstring record_file_ = scratch_ / L"record.txt";
  test::ScopedEnvironmentVariable record_{L"STAND_IN_RECORD", record_file_};
  PathBuffer setup_path_;
  PathBuffer archive_path_;
  LaunchOptions options_;
};

struct CommandLineCase {
  std::string description;
  const wchar_t* previous_version;
  std::wstring raw_command_line;
  std::wstring expected_tail;  // what follows the install-archive switch
};

class LaunchSetupCommandLineTest : public LaunchSetupTest,
                                   public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(LaunchSetupCommandLineTest, SetupReceivesExactlyThisLine) {
  const CommandLineCase& c = GetParam();
  options_.previous_version = c.previous_version;
  options_.command_line = c.raw_command_line.c_str();

  ExitOutcome outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.extra_code, 0u);
  auto record = Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["command_line"], test::Narrow(InstallPart() + c.expected_tail));
  EXPECT_EQ((*record)["archive_check"], "ok");
  EXPECT_EQ((*record)["archive_hash"], test::StandInHash(kArchiveBytes));
}

const CommandLineCase kCommandLineCases[] = {
    {"NoVersionNoArguments", nullptr, L"\"C:\\dl\\installer.exe\"", L""},
    {"NoCommandLineAtAll", nullptr, L"", L""},
    {"PreviousVersion", L"1.2.3.4", L"\"C:\\dl\\installer.exe\"",
     L" --previous-version=\"1.2.3.4\""},
    {"EmptyPreviousVersionKeepsTheSwitch", L"", L"C:\\dl\\installer.exe",
     L" --previous-version=\"\""},
    {"SwitchesForwardedWithTheirWhitespace", nullptr,
     L"\"C:\\dl\\installer.exe\"  --system-level\t--tarvel-beta",
     L"  --system-level\t--tarvel-beta"},
    {"VersionThenForwardedSwitches", L"9.8", L"\"C:\\dl\\installer.exe\" --tarvel-sxs --x=\"a b\"",
     L" --previous-version=\"9.8\" --tarvel-sxs --x=\"a b\""},
    {"InsertedSpaceBeforeTextBehindTheQuote", nullptr, L"\"C:\\dl\\installer.exe\"--system-level",
     L" --system-level"},
};

INSTANTIATE_TEST_SUITE_P(Composition, LaunchSetupCommandLineTest,
                         ::testing::ValuesIn(kCommandLineCases),
                         [](const auto& info) { return info.param.description; });

TEST_F(LaunchSetupTest, SetupExitCodeIsTheOutcome) {
  test::ScopedEnvironmentVariable code(L"STAND_IN_EXIT_CODE", L"3");
  ExitOutcome outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 3u);
  EXPECT_EQ(outcome.extra_code, 0u);
}

TEST_F(LaunchSetupTest, MissingSetupGivesSetupFileNotFound) {
  ASSERT_TRUE(DeleteFileW(setup_.c_str()));
  ExitOutcome outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 122u);
  EXPECT_EQ(outcome.extra_code, INVALID_FILE_ATTRIBUTES);
}

TEST_F(LaunchSetupTest, MissingWorkDirectoryGivesSetupPathNotFound) {
  CopyInto(setup_path_, (scratch_ / L"gone\\setup.exe").c_str());
  ExitOutcome outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 123u);
  EXPECT_EQ(outcome.extra_code, INVALID_FILE_ATTRIBUTES);
}

TEST_F(LaunchSetupTest, SetupThatIsNoProgramGivesSetupLaunchFailed) {
  test::WriteFileBytes(setup_, std::string(4096, 'x'));
  ExitOutcome outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 124u);
  EXPECT_EQ(outcome.extra_code, static_cast<uint32_t>(ERROR_BAD_EXE_FORMAT));
}

// The program path, the archive path and the version may together take 994
// units: the composed line is then 1039 units, the longest that fits.
TEST_F(LaunchSetupTest, VersionThatFillsTheLineExactlyStillStarts) {
  const size_t room = 994 - setup_.size() - archive_.size();
  const std::wstring version(room, L'7');
  options_.previous_version = version.c_str();
  ExitOutcome outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 0u);
  auto record = Record();
  ASSERT_TRUE(record.has_value());
  const std::wstring expected = InstallPart() + L" --previous-version=\"" + version + L"\"";
  EXPECT_EQ(expected.size(), 1039u);
  EXPECT_EQ((*record)["command_line"], test::Narrow(expected));
}

TEST_F(LaunchSetupTest, VersionOneUnitTooLongStartsNothing) {
  const size_t room = 994 - setup_.size() - archive_.size();
  const std::wstring version(room + 1, L'7');
  options_.previous_version = version.c_str();
  ExitOutcome outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 105u);
  EXPECT_EQ(outcome.extra_code, 0u);
  EXPECT_FALSE(Record().has_value()) << "setup was started";
}

// The stub's own arguments either all reach setup or setup does not run: a
// setup started without "--system-level" would install for the wrong scope.
TEST_F(LaunchSetupTest, ArgumentsThatDoNotFitStartNothing) {
  const std::wstring stub = L"\"C:\\dl\\installer.exe\"";
  // A tail whose last switch is the one that matters.
  auto tail_of_length = [](size_t length) {
    const std::wstring last = L" --system-level";
    return L" --" + std::wstring(length - 3 - last.size(), L'x') + last;
  };
  const size_t room = 1039 - InstallPart().size();

  const std::wstring too_long = stub + tail_of_length(room + 1);
  options_.command_line = too_long.c_str();
  ExitOutcome outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 105u);
  EXPECT_EQ(outcome.extra_code, 0u);
  EXPECT_FALSE(Record().has_value()) << "setup was started without its arguments";

  // One unit less and the whole tail goes through.
  const std::wstring fitting_tail = tail_of_length(room);
  const std::wstring fitting = stub + fitting_tail;
  options_.command_line = fitting.c_str();
  outcome = LaunchSetup(options_, archive_path_, setup_path_);
  EXPECT_EQ(outcome.exit_code, 0u);
  auto record = Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["command_line"], test::Narrow(InstallPart() + fitting_tail));
}

}  // namespace
