// Whole installers run the way an updater runs them: started by a Windows
// parent that reads the full exit code, with their own TMP/TEMP, the
// client-state key prepared beforehand, and stand-ins for the product's
// setup programs. Every test checks the exit code, the registry values and
// the files left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver/app_ids.h"
#include "setup/stand_in_record.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kSuccessMarker = 0x20000;

// What an updater reads back from a client-state key.
struct ClientState {
  std::optional<std::wstring> ap;
  std::optional<uint32_t> result;
  std::optional<uint32_t> error;
  std::optional<uint32_t> extra_code;
};

ClientState ReadClientState(HKEY root, const wchar_t* app_id) {
  const std::wstring key = test::ClientStatePath(app_id);
  return ClientState{test::GetRegistryString(root, key, L"ap"),
                     test::GetRegistryDword(root, key, L"InstallerResult"),
                     test::GetRegistryDword(root, key, L"InstallerError"),
                     test::GetRegistryDword(root, key, L"InstallerExtraCode1")};
}

void ExpectClientState(HKEY root, const wchar_t* app_id, const ClientState& expected) {
  const ClientState actual = ReadClientState(root, app_id);
  EXPECT_EQ(actual.ap, expected.ap) << "ap";
  EXPECT_EQ(actual.result, expected.result) << "InstallerResult";
  EXPECT_EQ(actual.error, expected.error) << "InstallerError";
  EXPECT_EQ(actual.extra_code, expected.extra_code) << "InstallerExtraCode1";
}

// The bytes of a payload resource of a packed installer.
std::string ResourceBytes(const std::wstring& image, const wchar_t* type, const wchar_t* name) {
  HMODULE module = LoadLibraryExW(image.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return {};
  std::string bytes;
  if (HRSRC resource = FindResourceW(module, name, type)) {
    bytes.assign(static_cast<const char*>(LockResource(LoadResource(module, resource))),
                 SizeofResource(module, resource));
  }
  FreeLibrary(module);
  return bytes;
}

// The size of the certificate table behind an image: 0 when it is unsigned.
DWORD CertificateTableSize(const std::wstring& image) {
  std::ifstream in(std::filesystem::path(image), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) return 0;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
  if (bytes.size() < dos->e_lfanew + sizeof(IMAGE_NT_HEADERS64)) return 0;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
  return nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size;
}

std::wstring ParentOf(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

bool IsWorkDirName(const std::wstring& name) {
  return std::regex_match(test::Narrow(name), std::regex("TV_[0-9A-F]{5}\\.tmp"));
}

class InstallerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater's key exists before it starts an installer.
    for (const wchar_t* app_id : {kStableAppId, kBetaAppId}) {
      test::SetRegistryString(HKEY_CURRENT_USER, test::ClientStatePath(app_id), L"ap", L"x64-stable");
      test::SetRegistryString(HKEY_LOCAL_MACHINE, test::ClientStatePath(app_id), L"ap",
                              L"x64-stable");
    }
  }

  // A copy of a packed installer in the application folder, where the run
  // makes its work directory.
  std::wstring Place(const std::wstring& fixture, const std::wstring& folder) {
    const std::wstring path = folder + L"installer.exe";
    EXPECT_TRUE(CopyFileW(test::FixturePath(fixture).c_str(), path.c_str(), FALSE))
        << test::Narrow(fixture);
    return path;
  }
  std::wstring Place(const std::wstring& fixture) { return Place(fixture, app_.path()); }

  test::EnvironmentChanges Environment(const test::EnvironmentChanges& extra = {}) const {
    test::EnvironmentChanges environment = {
        {L"TMP", temp_.path()},
        {L"TEMP", temp_.path()},
        {L"BrivelUpdateIsMachine", std::nullopt},
        {L"STAND_IN_RECORD", setup_record_},
        {L"STAND_IN_PATCH_RECORD", patch_record_},
    };
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
  }

  // Runs an installer with the arguments behind its quoted path; the full
  // 32-bit exit code.
  DWORD Run(const std::wstring& installer, const std::wstring& arguments = L"",
            const test::EnvironmentChanges& extra = {}) {
    test::ProcessResult result = test::RunProcess(
        installer, L"\"" + installer + L"\"" + arguments, Environment(extra));
    EXPECT_TRUE(result.started) << "start error " << result.start_error;
    return result.exit_code;
  }

  std::optional<test::StandInRecord> SetupRecord() const {
    return test::ReadStandInRecord(setup_record_);
  }
  std::optional<test::StandInRecord> PatchRecord() const {
    return test::ReadStandInRecord(patch_record_);
  }

  // The work directory the setup program ran in, from where it ran.
  std::wstring WorkDirOf(const test::StandInRecord& record) {
    const std::wstring work_dir = ParentOf(test::Widen(record.at("program")));
    const std::wstring trimmed = work_dir.substr(0, work_dir.size() - 1);
    EXPECT_TRUE(IsWorkDirName(trimmed.substr(trimmed.find_last_of(L'\\') + 1)))
        << test::Narrow(work_dir);
    return work_dir;
  }

  test::ScopedRegistryValueCleanup cleanup_preference_{
      HKEY_CURRENT_USER, L"Software\\Brivel", L"TarvelInstallerCleanup", 0};
  test::ScopedRegistryCleanup user_stable_{HKEY_CURRENT_USER, test::ClientStatePath(kStableAppId)};
  test::ScopedRegistryCleanup user_beta_{HKEY_CURRENT_USER, test::ClientStatePath(kBetaAppId)};
  test::ScopedRegistryCleanup machine_stable_{HKEY_LOCAL_MACHINE,
                                              test::ClientStatePath(kStableAppId)};
  test::ScopedRegistryCleanup machine_beta_{HKEY_LOCAL_MACHINE, test::ClientStatePath(kBetaAppId)};
  test::ScratchDirectory temp_{L"e2e-temp"};
  test::ScratchDirectory app_{L"e2e-app"};
  test::ScratchDirectory records_{L"e2e-records"};
  const std::wstring setup_record_ = records_ / L"setup.txt";
  const std::wstring patch_record_ = records_ / L"patch.txt";
};

const ClientState kInstalled{L"x64-stable-full", std::nullopt, std::nullopt, kSuccessMarker};
ClientState Failed(uint32_t error, uint32_t extra_code) {
  return ClientState{L"x64-stable-full", 1u, error, extra_code};
}

// A full payload with an archive of tens of megabytes: setup gets the whole
// archive, the run exits 0 with the success marker, nothing is left.
TEST_F(InstallerRunTest, LargeFullPayloadInstalls) {
  const std::wstring installer = Place(L"e2e_full_large.exe");
  const std::string archive = ResourceBytes(installer, L"B7", L"TARVEL.PACKED.7Z");
  ASSERT_GT(archive.size(), 30u * 1024 * 1024);

  EXPECT_EQ(Run(installer, L" --custom=\"a b\""), 0u);

  ExpectClientState(HKEY_CURRENT_USER, kStableAppId, kInstalled);
  auto record = SetupRecord();
  ASSERT_TRUE(record.has_value()) << "setup did not run";
  const std::wstring work_dir = WorkDirOf(*record);
  EXPECT_EQ(ParentOf(work_dir.substr(0, work_dir.size() - 1)), app_.path());
  EXPECT_EQ((*record)["command_line"],
            test::Narrow(L"\"" + work_dir + L"setup.exe\" --install-archive=\"" + work_dir +
                         L"TARVEL.PACKED.7Z\" --custom=\"a b\""));
  EXPECT_EQ((*record)["archive_check"], "ok");
  EXPECT_EQ((*record)["archive_size"], std::to_string(archive.size()));
  EXPECT_EQ((*record)["archive_hash"], test::StandInHash(archive));
  EXPECT_EQ((*record)["machine"], "(unset)");

  EXPECT_EQ(test::ListDirectory(app_.path()), std::vector<std::wstring>{L"installer.exe"});
  EXPECT_TRUE(test::ListDirectory(temp_.path()).empty());
}

// An installer that tools/pack signed as its last step runs as an unsigned
// one does: the certificate table behind the image changes nothing.
TEST_F(InstallerRunTest, SignedFullPayloadInstalls) {
  const std::wstring installer = Place(L"e2e_full_signed.exe");
  ASSERT_GT(CertificateTableSize(installer), 0u) << "the fixture is not signed";
  const std::string archive = ResourceBytes(installer, L"B7", L"TARVEL.PACKED.7Z");
  ASSERT_FALSE(archive.empty());

  EXPECT_EQ(Run(installer), 0u);

  ExpectClientState(HKEY_CURRENT_USER, kStableAppId, kInstalled);
  auto record = SetupRecord();
  ASSERT_TRUE(record.has_value()) << "setup did not run";
  EXPECT_EQ((*record)["archive_check"], "ok");
  EXPECT_EQ((*record)["archive_hash"], test::StandInHash(archive));
  EXPECT_EQ(test::ListDirectory(app_.path()), std::vector<std::wstring>{L"installer.exe"});
  EXPECT_TRUE(test::ListDirectory(temp_.path()).empty());
}

// "TarvelInstallerCleanup" "0": the work directory keeps the archive and
// "setup.exe" after a successful run.
TEST_F(InstallerRunTest, CleanupPreferenceZeroKeepsTheFiles) {
  test::SetRegistryString(HKEY_CURRENT_USER, L"Software\\Brivel", L"TarvelInstallerCleanup",
                          L"0", 0);
  const std::wstring installer = Place(L"e2e_full.exe");
  EXPECT_EQ(Run(installer), 0u);

  ExpectClientState(HKEY_CURRENT_USER, kStableAppId, kInstalled);
  auto record = SetupRecord();
  ASSERT_TRUE(record.has_value());
  const std::wstring work_dir = WorkDirOf(*record);
  EXPECT_EQ(test::ListDirectory(work_dir),
            (std::vector<std::wstring>{L"TARVEL.PACKED.7Z", L"setup.exe"}));
  EXPECT_EQ(test::ReadFileBytes(work_dir + L"TARVEL.PACKED.7Z"),
            ResourceBytes(installer, L"B7", L"TARVEL.PACKED.7Z"));
  EXPECT_EQ(test::ListDirectory(app_.path()).size(), 2u);  // the installer and the work dir
}

// A cabinet that stores "setup.exe" read-only: setup runs from a read-only
// file, and the run still removes it and its work directory afterwards. The
// same when an earlier file of the cabinet is stored read-only: the later
// file, setup, replaces it.
TEST_F(InstallerRunTest, ReadOnlySetupFromItsCabinetIsStillRemoved) {
  for (const wchar_t* fixture :
       {L"e2e_full_read_only_setup.exe", L"e2e_full_read_only_first.exe"}) {
    SCOPED_TRACE(test::Narrow(fixture));
    const std::wstring installer = Place(fixture);
    EXPECT_EQ(Run(installer), 0u);

    ExpectClientState(HKEY_CURRENT_USER, kStableAppId, kInstalled);
    auto record = SetupRecord();
    ASSERT_TRUE(record.has_value()) << "setup did not run";
    EXPECT_EQ((*record)["archive_check"], "ok");
    EXPECT_EQ(test::ListDirectory(app_.path()), std::vector<std::wstring>{L"installer.exe"});
    DeleteFileW(installer.c_str());
  }
}

// A cabinet whose first file is stored read-only and whose setup program
// cannot be expanded, with the cleanup preference keeping the files: the
// archive stays, and nothing that failed to expand is left as setup.exe.
TEST_F(InstallerRunTest, FailedExpansionLeavesNoSetupWhenFilesAreKept) {
  test::SetRegistryString(HKEY_CURRENT_USER, L"Software\\Brivel", L"TarvelInstallerCleanup",
                          L"0", 0);
  const std::wstring installer = Place(L"e2e_full_read_only_first_broken.exe");
  EXPECT_EQ(Run(installer), 115u);

  ExpectClientState(HKEY_CURRENT_USER, kStableAppId, Failed(115, 0));
  EXPECT_FALSE(SetupRecord().has_value());
  std::vector<std::wstring> left = test::ListDirectory(app_.path());
  ASSERT_EQ(left.size(), 2u) << "the installer and the work directory";
  const std::wstring work_dir = app_.path() + (left[0] == L"installer.exe" ? left[1] : left[0]);
  EXPECT_EQ(test::ListDirectory(work_dir), std::vector<std::wstring>{L"TARVEL.PACKED.7Z"});
}

// ---------------------------------------------------------------------------
// Differential payloads: the installed setup program, registered in
// "UninstallString", builds the new setup program from the patch.

struct DifferentialCase {
  std::string description;
  bool quoted;
  // Where the updater registered the installed setup program, and what
  // makes the run use that scope.
  HKEY root = HKEY_CURRENT_USER;
  std::wstring arguments = L" --tarvel-x";
  std::optional<std::wstring> machine_variable = std::nullopt;
};

// A copy of the installed setup stand-in under a version folder, and its
// registration in the user's client-state key.
class InstalledSetupTest : public InstallerRunTest {
 protected:
  void PlaceInstalledSetup(const std::wstring& version_dir) {
    const std::wstring dir = installed_ / version_dir;
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    installed_setup_ = dir + L"\\setup.exe";
    ASSERT_TRUE(CopyFileW(test::TestProgramPath(L"stand_in_installed_setup.exe").c_str(),
                          installed_setup_.c_str(), FALSE));
  }
  void Register(const std::wstring& uninstall_string, HKEY root = HKEY_CURRENT_USER) {
    test::SetRegistryString(root, test::ClientStatePath(kStableAppId), L"UninstallString",
                            uninstall_string);
  }

  test::ScratchDirectory installed_{L"e2e-installed app"};
  std::wstring installed_setup_;
};

class DifferentialRunTest : public InstalledSetupTest,
                            public ::testing::WithParamInterface<DifferentialCase> {};

TEST_P(DifferentialRunTest, InstalledSetupPatchesThenSetupInstalls) {
  const DifferentialCase& c = GetParam();
  PlaceInstalledSetup(L"1.2.3");
  Register(c.quoted ? L"\"" + installed_setup_ + L"\"" : installed_setup_, c.root);
  const std::wstring installer = Place(L"e2e_differential.exe");

  EXPECT_EQ(Run(installer, c.arguments, {{L"BrivelUpdateIsMachine", c.machine_variable}}), 0u);

  ExpectClientState(c.root, kStableAppId, kInstalled);
  auto patch = PatchRecord();
  ASSERT_TRUE(patch.has_value()) << "the installed setup program did not run";
  auto setup = SetupRecord();
  ASSERT_TRUE(setup.has_value()) << "the new setup program did not run";
  const std::wstring work_dir = WorkDirOf(*setup);
  EXPECT_EQ((*patch)["command_line"],
            test::Narrow(L"\"" + installed_setup_ + L"\" --update-setup-exe=\"" + work_dir +
                         L"SETUP.PATCH\" --new-setup-exe=\"" + work_dir +
                         L"setup.exe\"" + c.arguments));
  EXPECT_EQ((*patch)["write"], "ok");
  EXPECT_EQ((*setup)["command_line"],
            test::Narrow(L"\"" + work_dir + L"setup.exe\" --install-archive=\"" + work_dir +
                         L"TARVEL.PACKED.7Z\" --previous-version=\"1.2.3\"" + c.arguments));
  EXPECT_EQ((*setup)["archive_check"], "ok");
  // The patch stays, so the work directory does too.
  EXPECT_EQ(test::ListDirectory(work_dir), std::vector<std::wstring>{L"SETUP.PATCH"});
  EXPECT_TRUE(test::FileExists(installed_setup_));
}

INSTANTIATE_TEST_SUITE_P(UninstallStrings, DifferentialRunTest,
                         ::testing::Values(
                             DifferentialCase{"Quoted", true}, DifferentialCase{"Bare", false},
                             // A machine-wide run finds the installed setup program
                             // under HKLM, in the 32-bit view, and only there.
                             DifferentialCase{"MachineBySwitch", true, HKEY_LOCAL_MACHINE,
                                              L" --tarvel-x --system-level"},
                             DifferentialCase{"MachineByEnvironment", false, HKEY_LOCAL_MACHINE,
                                              L" --tarvel-x", L"1"}),
                         [](const auto& info) { return info.param.description; });

// ---------------------------------------------------------------------------
// Failures: each gives its exit code and failure values, and the run leaves
// nothing behind (the cleanup preference is on).

enum class Installed { None, Matching, OtherVersion, Missing };

struct FailureCase {
  std::string description;
  std::wstring fixture;
  Installed installed;
  test::EnvironmentChanges environment;
  uint32_t exit_code;
  ClientState client_state;
  bool setup_ran;
};

class FailedRunTest : public InstalledSetupTest,
                      public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedRunTest, ExitCodeRegistryAndFiles) {
  const FailureCase& c = GetParam();
  switch (c.installed) {
    case Installed::None: break;
    case Installed::Matching: PlaceInstalledSetup(L"1.2.3"); Register(installed_setup_); break;
    case Installed::OtherVersion: PlaceInstalledSetup(L"2.0.0"); Register(installed_setup_); break;
    case Installed::Missing: Register((installed_ / L"1.2.3\\setup.exe")); break;
  }
  const std::wstring installer = Place(c.fixture);
  const std::wstring key = test::ClientStatePath(kStableAppId);

  EXPECT_EQ(Run(installer, L"", c.environment), c.exit_code);

  ExpectClientState(HKEY_CURRENT_USER, kStableAppId, c.client_state);
  EXPECT_EQ(SetupRecord().has_value(), c.setup_ran);
  EXPECT_EQ(test::ListDirectory(app_.path()), std::vector<std::wstring>{L"installer.exe"});
  EXPECT_TRUE(test::ListDirectory(temp_.path()).empty());
}

const std::wstring kOwnResultKey =
    L"HKCU\\Software\\Brivel\\Update\\ClientState\\" + std::wstring(kStableAppId);

const FailureCase kFailureCases[] = {
    {"NoCabinetResource", L"e2e_no_cabinet.exe", Installed::None, {}, 116,
     Failed(116, ERROR_RESOURCE_TYPE_NOT_FOUND), false},
    {"BrokenCabinet", L"e2e_broken_cabinet.exe", Installed::None, {}, 115, Failed(115, 0), false},
    {"ReadOnlyFirstFileThenABrokenSetup", L"e2e_full_read_only_first_broken.exe",
     Installed::None, {}, 115, Failed(115, 0), false},
    {"NotInstalled", L"e2e_differential.exe", Installed::None, {}, 110,
     Failed(110, ERROR_FILE_NOT_FOUND), false},
    {"InstalledVersionDiffers", L"e2e_differential.exe", Installed::OtherVersion, {}, 111,
     Failed(111, 0), false},
    {"InstalledSetupMissing", L"e2e_differential.exe", Installed::Missing, {}, 120,
     Failed(120, INVALID_FILE_ATTRIBUTES), false},
    {"PatchStepExitsWithSeven", L"e2e_differential.exe", Installed::Matching,
     {{L"STAND_IN_PATCH_EXIT_CODE", L"7"}}, 7, Failed(7, 0), false},
    {"SetupExitsWithFive", L"e2e_full.exe", Installed::None, {{L"STAND_IN_EXIT_CODE", L"5"}}, 5,
     Failed(5, 0), true},
    {"SetupExitCodeWithHighBit", L"e2e_full.exe", Installed::None,
     {{L"STAND_IN_EXIT_CODE", L"0x80070005"}}, 0x80070005u, Failed(0x80070005u, 0), true},
    // Setup recorded its own result: the stub leaves it standing.
    {"SetupRecordsItsOwnResult", L"e2e_full.exe", Installed::None,
     {{L"STAND_IN_EXIT_CODE", L"9"},
      {L"STAND_IN_RESULT_KEY", kOwnResultKey},
      {L"STAND_IN_RESULT", L"2"},
      {L"STAND_IN_ERROR", L"77"}},
     9, ClientState{L"x64-stable-full", 2u, 77u, std::nullopt}, true},
};

INSTANTIATE_TEST_SUITE_P(Failures, FailedRunTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return info.param.description; });

// ---------------------------------------------------------------------------
// Scope and channel: a machine-wide run uses HKLM in the 32-bit view, and
// the user's key stays untouched; the switches reach setup as well.

struct ScopeCase {
  std::string description;
  std::wstring arguments;
  std::optional<std::wstring> machine_variable;
  HKEY root;
  const wchar_t* app_id;
  std::string recorded_machine;
};

class ScopeRunTest : public InstallerRunTest, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(ScopeRunTest, ValuesLandInTheRunsKeyOnly) {
  const ScopeCase& c = GetParam();
  const std::wstring installer = Place(L"e2e_full.exe");
  EXPECT_EQ(Run(installer, c.arguments, {{L"BrivelUpdateIsMachine", c.machine_variable}}), 0u);

  const ClientState untouched{L"x64-stable", std::nullopt, std::nullopt, std::nullopt};
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const wchar_t* app_id : {kStableAppId, kBetaAppId}) {
      SCOPED_TRACE(test::Narrow(std::wstring(root == HKEY_CURRENT_USER ? L"HKCU " : L"HKLM ") +
                                app_id));
      ExpectClientState(root, app_id, root == c.root && app_id == c.app_id ? kInstalled : untouched);
    }
  }
  // Nothing went to the 64-bit view of the machine's key.
  EXPECT_FALSE(test::RegistryKeyExists(HKEY_LOCAL_MACHINE, test::ClientStatePath(c.app_id),
                                       KEY_WOW64_64KEY));
  auto record = SetupRecord();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["machine"], c.recorded_machine);
  const std::string& command_line = (*record)["command_line"];
  EXPECT_EQ(command_line.substr(command_line.size() - c.arguments.size()),
            test::Narrow(c.arguments));
  EXPECT_EQ(test::ListDirectory(app_.path()), std::vector<std::wstring>{L"installer.exe"});
}

const ScopeCase kScopeCases[] = {
    {"MachineByEnvironment", L"", L"1", HKEY_LOCAL_MACHINE, kStableAppId, "1"},
    {"MachineBySwitch", L" --system-level", std::nullopt, HKEY_LOCAL_MACHINE, kStableAppId,
     "(unset)"},
    {"MachineBetaChannel", L" --tarvel-beta --system-level", L"0", HKEY_LOCAL_MACHINE, kBetaAppId,
     "0"},
    {"UserBetaChannel", L"  --tarvel-beta", L"11", HKEY_CURRENT_USER, kBetaAppId, "11"},
};

INSTANTIATE_TEST_SUITE_P(Scopes, ScopeRunTest, ::testing::ValuesIn(kScopeCases),
                         [](const auto& info) { return info.param.description; });

// ---------------------------------------------------------------------------
// Two real runs with the same temp directory. The first waits in its setup
// program while the second starts and purges that temp directory, in which
// the first run's work directory lies (both installers sit in it). The live
// run's directory must survive whole; a stale one beside it goes.
TEST_F(InstallerRunTest, SecondRunsPurgeLeavesALiveRunsWorkDirectoryWhole) {
  // The first installer lies in the temp directory itself, so its work
  // directory is one the second run's purge looks at.
  const std::wstring first = Place(L"e2e_full.exe", temp_.path());
  const std::wstring second = Place(L"e2e_full.exe", app_.path());
  const std::wstring started = records_ / L"first-started";
  const std::wstring release = records_ / L"first-release";
  const std::wstring first_record = records_ / L"first.txt";
  const std::wstring stale = temp_ / L"TV_0DEAD.tmp";
  ASSERT_TRUE(CreateDirectoryW(stale.c_str(), nullptr));
  test::WriteFileBytes(stale + L"\\left.bin", "left over");

  // The first run, in a thread of its own; released and joined on every
  // path out of this test.
  DWORD first_exit = 0xDEAD;
  std::thread first_run([&] {
    test::ProcessResult result = test::RunProcess(
        first, L"\"" + first + L"\"",
        Environment({{L"STAND_IN_RECORD", first_record},
                     {L"STAND_IN_STARTED", started},
                     {L"STAND_IN_RELEASE", release}}));
    first_exit = result.started ? result.exit_code : 0xBAD;
  });
  struct Release {
    const std::wstring& file;
    std::thread& run;
    ~Release() {
      if (!test::FileExists(file)) test::WriteFileBytes(file, "");
      if (run.joinable()) run.join();
    }
  } release_first{release, first_run};
  for (int i = 0; i < 3000 && !test::FileExists(started); ++i) Sleep(20);
  ASSERT_TRUE(test::FileExists(started)) << "the first run's setup never started";

  auto record = test::ReadStandInRecord(first_record);
  ASSERT_TRUE(record.has_value());
  const std::wstring first_work_dir = WorkDirOf(*record);
  EXPECT_EQ(ParentOf(first_work_dir.substr(0, first_work_dir.size() - 1)), temp_.path());
  const std::string archive = ResourceBytes(first, L"B7", L"TARVEL.PACKED.7Z");

  EXPECT_EQ(Run(second), 0u);

  // The second run purged the stale directory but not the live one.
  EXPECT_FALSE(test::DirectoryExists(stale));
  EXPECT_EQ(test::ListDirectory(first_work_dir),
            (std::vector<std::wstring>{L"TARVEL.PACKED.7Z", L"setup.exe"}));
  EXPECT_EQ(test::ReadFileBytes(first_work_dir + L"TARVEL.PACKED.7Z"), archive);

  test::WriteFileBytes(release, "");
  first_run.join();
  EXPECT_EQ(first_exit, 0u);
  EXPECT_EQ((*record)["archive_check"], "ok");
  ExpectClientState(HKEY_CURRENT_USER, kStableAppId, kInstalled);
  // Each run removed its own work directory at its end.
  EXPECT_FALSE(test::DirectoryExists(first_work_dir));
  EXPECT_EQ(test::ListDirectory(temp_.path()), std::vector<std::wstring>{L"installer.exe"});
  EXPECT_EQ(test::ListDirectory(app_.path()), std::vector<std::wstring>{L"installer.exe"});
}

}  // namespace
