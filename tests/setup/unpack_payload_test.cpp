// UnpackPayload on packed images loaded as resource images: both payload
// forms, every outcome, and which files each outcome leaves behind.
#include "payload/unpack_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/stand_in_record.h"
#include "support/test_support.h"

namespace {

// Each test runs in its own process, several at once: each gets its own key.
const std::wstring kTestAppId =
    L"{5A0E3C1D-TEST-UNPACK-" + std::to_wstring(GetCurrentProcessId()) + L"}";

HMODULE LoadPayloadImage(const std::wstring& name) {
  // Loaded once and kept for the process: resources stay mapped.
  HMODULE module = LoadLibraryExW(test::FixturePath(name).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  EXPECT_NE(module, nullptr) << "cannot load " << test::Narrow(name);
  return module;
}

std::string StandInSetupBytes() {
  return test::ReadFileBytes(test::TestProgramPath(L"stand_in_setup.exe")).value_or("");
}

class UnpackPayloadTest : public ::testing::Test {
 protected:
  ExitOutcome Unpack(const std::wstring& fixture, const std::wstring& work_dir) {
    PathBuffer work;
    EXPECT_TRUE(CopyInto(work, work_dir.c_str()));
    return UnpackPayload(options_, LoadPayloadImage(fixture), work, archive_path_, setup_path_);
  }
  ExitOutcome Unpack(const std::wstring& fixture) { return Unpack(fixture, work_dir_); }

  test::ScratchDirectory work_{L"unpack"};
  const std::wstring work_dir_ = work_.path();
  LaunchOptions options_;
  PathBuffer archive_path_;
  PathBuffer setup_path_;
};

struct FullCase {
  std::string description;
  std::wstring fixture;
  ExitOutcome expected;
  std::wstring archive_name;  // empty: the archive path stays empty
  std::wstring setup_name;    // empty: the setup path stays empty
  std::vector<std::wstring> files_left;
};

class UnpackFullPayloadTest : public UnpackPayloadTest,
                              public ::testing::WithParamInterface<FullCase> {};

TEST_P(UnpackFullPayloadTest, OutcomePathsAndFilesLeft) {
  const FullCase& c = GetParam();
  ExitOutcome outcome = Unpack(c.fixture);
  EXPECT_EQ(outcome.exit_code, c.expected.exit_code);
  EXPECT_EQ(outcome.extra_code, c.expected.extra_code);
  EXPECT_EQ(std::wstring(archive_path_.Get()),
            c.archive_name.empty() ? L"" : work_dir_ + c.archive_name);
  EXPECT_EQ(std::wstring(setup_path_.Get()), c.setup_name.empty() ? L"" : work_dir_ + c.setup_name);
  EXPECT_EQ(test::ListDirectory(work_dir_), c.files_left);
}

constexpr ExitOutcome kUserStop112{112, 0};

const FullCase kFullCases[] = {
    {"FullPayload", L"unpack_full.exe", {0, 0}, L"TARVEL.PACKED.7Z", L"setup.exe",
     {L"TARVEL.PACKED.7Z", L"setup.exe"}},
    {"NoArchiveResourceType", L"unpack_nothing.exe", {112, ERROR_RESOURCE_TYPE_NOT_FOUND}, L"",
     L"", {}},
    {"NoCabinetResourceType", L"unpack_archive_only.exe", {116, ERROR_RESOURCE_TYPE_NOT_FOUND},
     L"TARVEL.PACKED.7Z", L"", {L"TARVEL.PACKED.7Z"}},
    {"StrayArchiveNameBeforeTheArchive", L"unpack_stray_before.exe", kUserStop112, L"", L"", {}},
    {"StrayArchiveNameAfterTheArchive", L"unpack_stray_after.exe", kUserStop112,
     L"TARVEL.PACKED.7Z", L"", {L"TARVEL.PACKED.7Z"}},
    {"SecondArchiveStops", L"unpack_two_archives.exe", kUserStop112, L"TARVEL.A.7Z", L"",
     {L"TARVEL.A.7Z"}},
    {"CabinetNotNamedSetup", L"unpack_cabinet_misnamed.exe", {116, 0}, L"TARVEL.PACKED.7Z", L"",
     {L"TARVEL.PACKED.7Z"}},
    {"StrayCabinetAfterTheSetupCabinet", L"unpack_cabinet_then_stray.exe", {116, 0},
     L"TARVEL.PACKED.7Z", L"SETUP.EX_", {L"SETUP.EX_", L"TARVEL.PACKED.7Z"}},
    // The compressed file is gone whatever the expansion gave; the path
    // keeps naming it.
    {"BrokenCabinet", L"unpack_broken_cabinet.exe", {115, 0}, L"TARVEL.PACKED.7Z", L"SETUP.EX_",
     {L"TARVEL.PACKED.7Z"}},
};

INSTANTIATE_TEST_SUITE_P(Forms, UnpackFullPayloadTest, ::testing::ValuesIn(kFullCases),
                         [](const auto& info) { return info.param.description; });

TEST_F(UnpackPayloadTest, FullPayloadExpandsTheSetupProgramAndTheArchiveWhole) {
  ASSERT_EQ(Unpack(L"unpack_full.exe").exit_code, 0u);
  HMODULE image = LoadPayloadImage(L"unpack_full.exe");
  HRSRC archive = FindResourceW(image, L"TARVEL.PACKED.7Z", L"B7");
  ASSERT_NE(archive, nullptr);
  const std::string archive_bytes(static_cast<const char*>(LockResource(LoadResource(image, archive))),
                                  SizeofResource(image, archive));
  EXPECT_EQ(test::ReadFileBytes(archive_path_.Get()), archive_bytes);
  EXPECT_EQ(test::ReadFileBytes(setup_path_.Get()), StandInSetupBytes());
}

// A failed write is the one stop that carries an error: the write's own.
TEST_F(UnpackPayloadTest, ArchiveThatCannotBeWrittenGivesTheWriteError) {
  ExitOutcome outcome = Unpack(L"unpack_full.exe", work_dir_ + L"missing\\");
  EXPECT_EQ(outcome.exit_code, 112u);
  EXPECT_EQ(outcome.extra_code, static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(BoundedLength(archive_path_), 0u);
}

// "setup.exe" behind a work directory of 250 units makes 259: it fits, and
// the unpacking goes on to the resources (whose own longer paths then do not
// fit, a stop without error). One unit more and nothing is touched.
TEST_F(UnpackPayloadTest, NewSetupPathBoundary) {
  const std::wstring base = L"C:\\";
  const std::wstring fits = base + std::wstring(250 - base.size() - 1, L'd') + L"\\";
  ASSERT_EQ(fits.size(), 250u);
  ExitOutcome outcome = Unpack(L"unpack_full.exe", fits);
  EXPECT_EQ(outcome.exit_code, 112u);
  EXPECT_EQ(outcome.extra_code, 0u);

  const std::wstring too_long = base + std::wstring(251 - base.size() - 1, L'd') + L"\\";
  outcome = Unpack(L"unpack_full.exe", too_long);
  EXPECT_EQ(outcome.exit_code, 108u);
  EXPECT_EQ(outcome.extra_code, 0u);
  EXPECT_EQ(BoundedLength(archive_path_), 0u);
  EXPECT_EQ(BoundedLength(setup_path_), 0u);
}

// ---------------------------------------------------------------------------
// Differential payload: the installed setup program turns the patch into the
// new setup program.

class UnpackDifferentialTest : public UnpackPayloadTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(installed_dir_.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(test::TestProgramPath(L"stand_in_installed_setup.exe").c_str(),
                          installed_setup_.c_str(), FALSE));
    options_.app_id = kTestAppId.c_str();
    options_.previous_version = L"1.2.3";
    options_.command_line = raw_command_line_.c_str();
  }
  void RegisterInstalled(const std::wstring& uninstall_string) {
    test::SetRegistryString(HKEY_CURRENT_USER, key_, L"UninstallString", uninstall_string);
  }
  std::optional<test::StandInRecord> PatchRecord() const {
    return test::ReadStandInRecord(record_file_);
  }

  test::ScratchDirectory installed_{L"installed"};
  const std::wstring installed_dir_ = installed_ / L"1.2.3";
  const std::wstring installed_setup_ = installed_dir_ + L"\\setup.exe";
  const std::wstring key_ = test::ClientStatePath(kTestAppId);
  test::ScopedRegistryCleanup cleanup_{HKEY_CURRENT_USER, key_};
  const std::wstring record_file_ = installed_ / L"patch-record.txt";
  test::ScopedEnvironmentVariable record_{L"STAND_IN_PATCH_RECORD", record_file_};
  std::wstring raw_command_line_ = L"\"C:\\Downloads\\update.exe\" --tarvel-beta  --x=\"a b\"";
};

TEST_F(UnpackDifferentialTest, InstalledSetupWritesTheNewSetupAndThePatchStays) {
  RegisterInstalled(L"\"" + installed_setup_ + L"\"");
  ExitOutcome outcome = Unpack(L"unpack_differential.exe");
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.extra_code, 0u);
  EXPECT_EQ(std::wstring(archive_path_.Get()), work_dir_ + L"TARVEL.PACKED.7Z");
  EXPECT_EQ(std::wstring(setup_path_.Get()), work_dir_ + L"setup.exe");
  EXPECT_EQ(test::ListDirectory(work_dir_),
            (std::vector<std::wstring>{L"SETUP.PATCH", L"TARVEL.PACKED.7Z", L"setup.exe"}));
  EXPECT_EQ(test::ReadFileBytes(setup_path_.Get()), StandInSetupBytes());

  auto record = PatchRecord();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["command_line"],
            test::Narrow(L"\"" + installed_setup_ + L"\" --update-setup-exe=\"" + work_dir_ +
                         L"SETUP.PATCH\" --new-setup-exe=\"" + work_dir_ +
                         L"setup.exe\" --tarvel-beta  --x=\"a b\""));
  EXPECT_EQ((*record)["patch_check"], "ok");
}

// Exit code 0 is taken on trust: the stub does not look for the new file.
TEST_F(UnpackDifferentialTest, ExitCodeZeroIsTrustedWithoutANewFile) {
  RegisterInstalled(installed_setup_);
  // The plain setup stand-in exits 0 and writes nothing.
  ASSERT_TRUE(CopyFileW(test::TestProgramPath(L"stand_in_setup.exe").c_str(),
                        installed_setup_.c_str(), FALSE));
  ExitOutcome outcome = Unpack(L"unpack_differential.exe");
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(std::wstring(setup_path_.Get()), work_dir_ + L"setup.exe");
  EXPECT_EQ(test::ListDirectory(work_dir_),
            (std::vector<std::wstring>{L"SETUP.PATCH", L"TARVEL.PACKED.7Z"}));
}

// A differential payload without an archive ends before the patch step:
// setup would otherwise be started with an empty archive path.
TEST_F(UnpackDifferentialTest, PatchWithoutAnArchiveNeverStartsThePatchStep) {
  RegisterInstalled(installed_setup_);
  ExitOutcome outcome = Unpack(L"unpack_patch_only.exe");
  EXPECT_EQ(outcome.exit_code, 112u);
  EXPECT_EQ(std::wstring(archive_path_.Get()), L"");
  EXPECT_EQ(std::wstring(setup_path_.Get()), work_dir_ + L"SETUP.PATCH");
  EXPECT_EQ(test::ListDirectory(work_dir_), std::vector<std::wstring>{L"SETUP.PATCH"});
  EXPECT_FALSE(PatchRecord().has_value()) << "the installed setup program was started";
}

enum class Registration { None, Installed, MissingFile, MissingDirectory, NotAProgram };

struct PatchFailureCase {
  std::string description;
  Registration registration;
  const wchar_t* previous_version;
  const wchar_t* installed_exit_code;  // null: the stand-in's default
  ExitOutcome expected;
  bool installed_started;
  bool long_arguments = false;
  bool writes_part = false;  // the installed setup program leaves half a new one
};

class UnpackPatchFailureTest : public UnpackDifferentialTest,
                               public ::testing::WithParamInterface<PatchFailureCase> {};

// Every failure of the patch step deletes the patch and keeps the archive;
// the setup path keeps naming the deleted patch.
TEST_P(UnpackPatchFailureTest, PatchIsDeletedAndTheOutcomeStands) {
  const PatchFailureCase& c = GetParam();
  switch (c.registration) {
    case Registration::None: break;
    case Registration::Installed: RegisterInstalled(installed_setup_); break;
    case Registration::MissingFile: RegisterInstalled(installed_dir_ + L"\\gone.exe"); break;
    case Registration::MissingDirectory:
      RegisterInstalled(installed_.path() + L"1.2.3-gone\\setup.exe");
      break;
    case Registration::NotAProgram:
      test::WriteFileBytes(installed_setup_, std::string(4096, 'x'));
      RegisterInstalled(installed_setup_);
      break;
  }
  options_.previous_version = c.previous_version;
  if (c.long_arguments) {
    raw_command_line_ = L"\"C:\\Downloads\\update.exe\" --" + std::wstring(1000, L'x') +
                        L" --system-level";
    options_.command_line = raw_command_line_.c_str();
  }
  test::ScopedEnvironmentVariable code(
      L"STAND_IN_PATCH_EXIT_CODE",
      c.installed_exit_code ? std::optional<std::wstring>(c.installed_exit_code) : std::nullopt);
  test::ScopedEnvironmentVariable partial(
      L"STAND_IN_PATCH_PARTIAL", c.writes_part ? std::optional<std::wstring>(L"1") : std::nullopt);

  ExitOutcome outcome = Unpack(L"unpack_differential.exe");
  EXPECT_EQ(outcome.exit_code, c.expected.exit_code);
  EXPECT_EQ(outcome.extra_code, c.expected.extra_code);
  EXPECT_EQ(std::wstring(archive_path_.Get()), work_dir_ + L"TARVEL.PACKED.7Z");
  EXPECT_EQ(std::wstring(setup_path_.Get()), work_dir_ + L"SETUP.PATCH");
  EXPECT_EQ(test::ListDirectory(work_dir_), std::vector<std::wstring>{L"TARVEL.PACKED.7Z"});
  auto record = PatchRecord();
  EXPECT_EQ(record.has_value(), c.installed_started);
  if (c.writes_part && record) EXPECT_EQ((*record)["write"], "partial");
}

const PatchFailureCase kPatchFailureCases[] = {
    {"NotInstalled", Registration::None, L"1.2.3", nullptr, {110, ERROR_FILE_NOT_FOUND}, false},
    {"InstalledVersionDiffers", Registration::Installed, L"2.0", nullptr, {111, 0}, false},
    {"InstalledSetupExitsWithFive", Registration::Installed, L"1.2.3", L"5", {5, 0}, true},
    // What it wrote of the new setup program before failing goes too.
    {"InstalledSetupWritesPartThenExitsWithFive", Registration::Installed, L"1.2.3", L"5",
     {5, 0}, true, false, true},
    {"InstalledSetupFileMissing", Registration::MissingFile, L"1.2.3", nullptr,
     {119, INVALID_FILE_ATTRIBUTES}, false},
    {"InstalledSetupDirectoryMissing", Registration::MissingDirectory, L"1.2.3", nullptr,
     {120, INVALID_FILE_ATTRIBUTES}, false},
    {"InstalledSetupIsNoProgram", Registration::NotAProgram, L"1.2.3", nullptr,
     {121, ERROR_BAD_EXE_FORMAT}, false},
    // Never patch without the arguments the stub was given.
    {"ArgumentsDoNotFit", Registration::Installed, L"1.2.3", nullptr, {105, 0}, false, true},
};

INSTANTIATE_TEST_SUITE_P(PatchStep, UnpackPatchFailureTest,
                         ::testing::ValuesIn(kPatchFailureCases),
                         [](const auto& info) { return info.param.description; });

}  // namespace
