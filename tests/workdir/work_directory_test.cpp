/*
 * Checks how a uniquely named work directory is made, held open and given its access list, and how
 * its place is chosen between the executable's directory and the temp path. The fixtures build
 * their parents inside a scratch directory and compare the outcome codes, the returned path and
 * what is left on disk. Some tests swap imported system functions for static ones that share
 * static state, which is cleared before and after each test. Tests that need a read-only mount or
 * a FAT drive skip themselves where none can be made.
 */
#include "workdir/work_directory.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwchar>
#include <regex>
#include <string>
#include <vector>

#include "payload/import_patch.h"
#include "support/test_support.h"
#include "workdir/host_side.h"
#include "workdir/work_dir_security.h"

namespace {

using Names = std::vector<std::wstring>;

// The token's owner as a SID string, found here independently of the code
// under test.
std::wstring OwnerOfToken() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Holds the TOKEN_OWNER and the SID behind it. Owner points into this same block, so the block
  // has to live until the SID has been converted. A SID takes at most 68 bytes, so 256 is enough.
  std::vector<unsigned char> block(256);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenOwner, block.data(),
                                  static_cast<DWORD>(block.size()), &size));
  CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(block.data())->Owner, &text));
  std::wstring result = text;
  // The system allocated the string with LocalAlloc, so it is copied first and then given back
  // with LocalFree.
  LocalFree(text);
  return result;
}

// Asks for the access list alone, so owner and group never show in the text. If the conversion
// fails, text stays null and the result is an empty string.
std::wstring DaclText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring result = text ? text : L"";
  LocalFree(text);
  return result;
}

// Wine does not keep a directory's access list, so what is checked is the
// descriptor handed to CreateDirectoryW, converted back to text.
TEST(WorkDirSecurityTest, DescriptorAdmitsAdministratorsSystemAndTheOwnerOnly) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  PSECURITY_DESCRIPTOR descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
  ASSERT_TRUE(BuildWorkDirSecurity(temp, &descriptor));
  ASSERT_NE(descriptor, nullptr) << "this volume keeps access lists";

  // Administrators (BA) and the system (SY) each have two entries: FA for the directory itself,
  // and an inherit-only GA (OICIIO) for what is created inside. CO is inherit-only as well and
  // gives each new child's creator access to it, while the token's owner is named for the
  // directory itself. The comparison is textual, so the order of the entries counts too.
  EXPECT_EQ(DaclText(descriptor),
            L"D:PAI(A;;FA;;;BA)(A;OICIIO;GA;;;BA)(A;;FA;;;SY)(A;OICIIO;GA;;;SY)"
            L"(A;OICIIO;GA;;;CO)(A;;FA;;;" + OwnerOfToken() + L")");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the parent";
  EXPECT_TRUE(control & SE_DACL_PRESENT);
  LocalFree(descriptor);
}

TEST(WorkDirSecurityTest, OwnerSidStringIsTheTokensOwner) {
  wchar_t* sid = nullptr;
  ASSERT_TRUE(GetOwnerSidString(&sid));
  EXPECT_EQ(std::wstring(sid), OwnerOfToken());
  // The string belongs to the caller, who frees it with LocalFree.
  LocalFree(sid);
}

TEST(WorkDirSecurityTest, CreateDirectoryGetsAttributesOnlyWithADescriptor) {
  SECURITY_ATTRIBUTES record;
  // Length and inherit flag start out wrong, so the checks at the end can pass only if the
  // function sets both.
  record.nLength = 0;
  record.bInheritHandle = TRUE;
  record.lpSecurityDescriptor = nullptr;
  EXPECT_EQ(WorkDirCreationAttributes(record, nullptr), nullptr);

  // Only the address matters: it is compared as a pointer and never read as a descriptor.
  int stand_in = 0;
  SECURITY_ATTRIBUTES* given = WorkDirCreationAttributes(record, &stand_in);
  ASSERT_EQ(given, &record);
  EXPECT_EQ(given->nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(given->lpSecurityDescriptor, &stand_in);
  EXPECT_FALSE(given->bInheritHandle);
}

// A parent directory under a scratch directory of its own.
class WorkDirectoryTest : public ::testing::Test {
 protected:
  // Makes scratch\name\ and returns it, with the trailing backslash.
  std::wstring Parent(const std::wstring& name) {
    const std::wstring path = scratch_ / name;
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << test::Narrow(path);
    return path + L"\\";
  }
  // The parent must match exactly, and the whole rest must be one name such as TV_0A3F2.tmp with
  // its backslash. Lowercase digits, a missing backslash or a deeper path all fail.
  static bool IsWorkDirUnder(const std::wstring& parent, const std::wstring& work_dir) {
    if (work_dir.compare(0, parent.size(), parent) != 0) return false;
    static const std::wregex kName(L"TV_[0-9A-F]{5}\\.tmp\\\\");
    return std::regex_match(work_dir.substr(parent.size()), kName);
  }
  std::wstring Text(const PathBuffer& buffer) { return buffer.Get(); }

  // Destroyed with the fixture, so holds, mounts and drives that are locals of a test body have
  // ended before it goes.
  test::ScratchDirectory scratch_{L"workdir"};
};

TEST_F(WorkDirectoryTest, CreatesRandomlyNamedDirectoryAndHoldsIt) {
  const std::wstring parent = Parent(L"parent");
  PathBuffer work_dir;
  DirectoryHold hold;
  // Starts as a failure with extra code 7, so the two zeros below show that success clears both
  // fields.
  ExitOutcome outcome = MakeOutcome(ExitCode::InitializationFailed, 7);
  ASSERT_TRUE(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome));
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.extra_code, 0u);
  const std::wstring path = Text(work_dir);
  EXPECT_TRUE(IsWorkDirUnder(parent, path)) << test::Narrow(path);
  EXPECT_TRUE(test::DirectoryExists(path));
  EXPECT_TRUE(hold.IsHeld());

  // Until the run lets go, nobody renames or removes it, and another run's
  // purge cannot take it for its walk.
  const std::wstring bare = path.substr(0, path.size() - 1);
  EXPECT_FALSE(MoveFileW(bare.c_str(), (scratch_ / L"moved").c_str()));
  EXPECT_FALSE(RemoveDirectoryW(bare.c_str()));
  DirectoryHold purge;
  EXPECT_FALSE(purge.AcquireForRemoval(bare.c_str()));
  // The run itself still writes files into it.
  test::WriteFileBytes(path + L"setup.exe", "x");
  EXPECT_TRUE(DeleteFileW((path + L"setup.exe").c_str()));

  // Removal was refused a moment ago while the hold was in place. That it works now shows the hold
  // was what stood in the way.
  hold.Release();
  EXPECT_TRUE(RemoveDirectoryW(bare.c_str()));
}

TEST_F(WorkDirectoryTest, NamesDifferBetweenRuns) {
  const std::wstring parent = Parent(L"parent");
  std::vector<std::wstring> seen;
  // The directories are left in place between passes, so all eight can be counted at the end.
  for (int run = 0; run < 8; ++run) {
    PathBuffer work_dir;
    DirectoryHold hold;
    ExitOutcome outcome{};
    ASSERT_TRUE(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome));
    seen.push_back(Text(work_dir));
  }
  // std::unique drops only neighbouring duplicates, so the names have to be sorted first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(test::ListDirectory(parent).size(), 8u);
}

TEST_F(WorkDirectoryTest, ParentThatRefusesNewDirectoriesGivesUnavailable) {
  const std::wstring parent = Parent(L"readonly");
  test::ReadOnlyMount mount(parent);
  if (!mount.mounted()) GTEST_SKIP() << "no read-only mount here: " << mount.error();

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  EXPECT_FALSE(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome));
  // 109 is WorkDirUnavailable. The extra code stays 0 here, so the system's reason for refusing
  // the directory is not passed on.
  EXPECT_EQ(outcome.exit_code, 109u);
  EXPECT_EQ(outcome.extra_code, 0u);
  EXPECT_FALSE(hold.IsHeld());
  // The buffer keeps the last name tried, without the final backslash.
  static const std::wregex kLastTried(L"TV_[0-9A-F]{5}\\.tmp");
  EXPECT_TRUE(std::regex_match(Text(work_dir).substr(parent.size()), kLastTried));
  EXPECT_EQ(test::ListDirectory(parent), Names{});
}

// A drive that keeps no access lists: no descriptor, and the directory is
// made with the default security. The parent is the drive's root, as for an
// executable stored directly in a volume's root.
TEST_F(WorkDirectoryTest, VolumeWithoutAccessListsGetsNoDescriptor) {
  test::FatDrive drive(scratch_.path(), L'R');
  if (!drive.ready()) GTEST_SKIP() << "no FAT drive here: " << drive.error();
  DWORD flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(drive.root().c_str(), nullptr, 0, nullptr, nullptr, &flags,
                                    nullptr, 0));
  ASSERT_EQ(flags & FILE_PERSISTENT_ACLS, 0u) << "Wine reports this drive as FAT";

  // Starts as a non-null address, so the null expected below must have been written by the call.
  // Success with a null descriptor means that the volume keeps no access lists, which is different
  // from a failure.
  PSECURITY_DESCRIPTOR descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
  EXPECT_TRUE(BuildWorkDirSecurity(drive.root().c_str(), &descriptor));
  EXPECT_EQ(descriptor, nullptr);
  {
    PathBuffer work_dir;
    DirectoryHold hold;
    ExitOutcome outcome{};
    ASSERT_TRUE(CreateUniqueWorkDir(drive.root().c_str(), work_dir, hold, outcome));
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_TRUE(IsWorkDirUnder(drive.root(), Text(work_dir))) << test::Narrow(Text(work_dir));
    EXPECT_TRUE(test::DirectoryExists(Text(work_dir)));
    // The hold has to go first, as a held directory cannot be removed.
    hold.Release();
    EXPECT_TRUE(RemoveDirectoryW(Text(work_dir).c_str()));
  }
  // On a volume that does keep them, the same call makes one.
  EXPECT_TRUE(BuildWorkDirSecurity(scratch_.path().c_str(), &descriptor));
  EXPECT_NE(descriptor, nullptr);
  LocalFree(descriptor);
}

// Creation steered through the test program's imports: the random bytes
// are fixed, and the calls the code makes can be watched or refused.
class SteeredCreationTest : public WorkDirectoryTest {
 protected:
  // The replacement functions are plain function pointers without an object, so their state is
  // static and would carry over from one test to the next if it were not cleared here and in the
  // destructor.
  SteeredCreationTest() { Reset(); }
  ~SteeredCreationTest() override { Reset(); }

  // The names the random generator yields, in turn: "TV_" + the first five
  // hex digits of each value.
  static void QueueRandom(std::vector<std::array<unsigned char, 4>> values) {
    random_values_ = std::move(values);
  }
  // The value 12 34 56 78 prints as 12345678, and its first five digits give TV_12345.tmp. The low
  // half of the third byte and the whole fourth byte do not affect the name, so values that differ
  // only there collide.
  static std::wstring NameOf(const std::array<unsigned char, 4>& value) {
    wchar_t hex[9];
    swprintf(hex, 9, L"%02X%02X%02X%02X", value[0], value[1], value[2], value[3]);
    return L"TV_" + std::wstring(hex, 5) + L".tmp";
  }

  // Hands out the queued values from the front, one for each call. An empty queue reports failure
  // rather than repeating a value, so a test must queue one value for each name it expects to be
  // tried. At most four bytes are filled, even if more are asked for.
  static BOOLEAN WINAPI FixedRandom(PVOID buffer, ULONG length) {
    if (random_values_.empty()) return FALSE;
    const auto value = random_values_.front();
    random_values_.erase(random_values_.begin());
    memcpy(buffer, value.data(), std::min<size_t>(length, value.size()));
    return TRUE;
  }
  // Fails the first opens of a work directory (the hold) with failed_open_error_.
  static HANDLE WINAPI RefusingCreateFile(LPCWSTR name, DWORD access, DWORD share,
                                          LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                          DWORD flags, HANDLE model) {
    // Only paths with a component starting with TV_ are counted, so other opens in the process
    // neither fail nor use up a refusal.
    if (holds_to_refuse_ > 0 && wcsstr(name, L"\\TV_") != nullptr) {
      --holds_to_refuse_;
      SetLastError(failed_open_error_);
      return INVALID_HANDLE_VALUE;
    }
    // The real function is looked up in the system library. Calling CreateFileW directly would go
    // through the patched import and come straight back here.
    static const auto real = test::SystemFunction<decltype(&CreateFileW)>(L"kernel32.dll", "CreateFileW");
    return real(name, access, share, security, disposition, flags, model);
  }
  // Records, as text, the access list each new directory is given.
  static BOOL WINAPI RecordingCreateDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
    std::wstring text = L"(none)";
    if (security != nullptr && security->lpSecurityDescriptor != nullptr) {
      text = DaclText(security->lpSecurityDescriptor);
    }
    // Noted before the real call, so a creation that then fails is recorded too. "(none)" marks a
    // directory made with default security.
    created_with_.push_back(text);
    static const auto real = test::SystemFunction<decltype(&CreateDirectoryW)>(L"kernel32.dll",
                                                                    "CreateDirectoryW");
    return real(name, security);
  }
  // OwnerOfToken opens the token through the same import, so it cannot be used while this
  // replacement is in place.
  static BOOL WINAPI RefusingOpenProcessToken(HANDLE, DWORD, PHANDLE token) {
    *token = nullptr;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }

  static void Reset() {
    random_values_.clear();
    holds_to_refuse_ = 0;
    failed_open_error_ = ERROR_ACCESS_DENIED;
    created_with_.clear();
  }

  static inline std::vector<std::array<unsigned char, 4>> random_values_;
  // Refusals still to be given; each refused open takes one off, and at 0 the opens reach the
  // system again.
  static inline int holds_to_refuse_ = 0;
  static inline DWORD failed_open_error_ = ERROR_ACCESS_DENIED;
  static inline std::vector<std::wstring> created_with_;

  // SystemFunction036 is the name under which advapi32 exports RtlGenRandom. As a fixture member
  // the patch covers the whole test body, so each test here has to queue its values before it
  // creates a directory.
  test::ScopedImportPatch random_{"advapi32.dll", "SystemFunction036",
                                  reinterpret_cast<void*>(&FixedRandom)};
};

TEST_F(SteeredCreationTest, TakenNameGivesWayToTheNext) {
  // Without the patch the names would be truly random and the comparisons below would mean
  // nothing.
  ASSERT_TRUE(random_.patched());
  const std::wstring parent = Parent(L"parent");
  const std::array<unsigned char, 4> taken{0x12, 0x34, 0x56, 0x78};
  const std::array<unsigned char, 4> free_one{0xAB, 0xCD, 0xEF, 0x01};
  ASSERT_TRUE(CreateDirectoryW((parent + NameOf(taken)).c_str(), nullptr));
  // The first draw gives TV_12345.tmp, which already exists, so the code has to draw again and
  // gets TV_ABCDE.tmp.
  QueueRandom({taken, free_one});

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  ASSERT_TRUE(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome));
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(Text(work_dir), parent + NameOf(free_one) + L"\\");
  EXPECT_TRUE(hold.IsHeld());
  // The directory that was there before is still present: a taken name is passed over, not reused
  // or cleared away.
  EXPECT_EQ(test::ListDirectory(parent), (Names{NameOf(taken), NameOf(free_one)}));
}

// A hold that fails takes the directory just made back with it, whatever
// the reason, and the next name follows.
TEST_F(SteeredCreationTest, FailedHoldLeavesNoDirectoryAndTheNextNameIsUsed) {
  test::ScopedImportPatch open{"kernel32.dll", "CreateFileW",
                               reinterpret_cast<void*>(&RefusingCreateFile)};
  ASSERT_TRUE(open.patched());
  const std::wstring parent = Parent(L"parent");
  // These give TV_00001.tmp and TV_FFFFF.tmp, so the test also covers leading zeros being kept.
  const std::array<unsigned char, 4> first{0x00, 0x00, 0x10, 0x00};
  const std::array<unsigned char, 4> second{0xFF, 0xFF, 0xF0, 0x00};
  for (const DWORD error : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}}) {
    SCOPED_TRACE(error);
    // Both values are used up in each round, so the queue is filled again for the next error code.
    QueueRandom({first, second});
    holds_to_refuse_ = 1;
    failed_open_error_ = error;
    PathBuffer work_dir;
    DirectoryHold hold;
    ExitOutcome outcome{};
    ASSERT_TRUE(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome));
    EXPECT_EQ(Text(work_dir), parent + NameOf(second) + L"\\");
    // Only the second name is left, so the directory made under the first was removed again after
    // its hold failed.
    EXPECT_EQ(test::ListDirectory(parent), (Names{NameOf(second)}));
    hold.Release();
    // The next round uses the same two names. If this directory stayed, the second name would be
    // taken and the queue would have nothing more to give.
    ASSERT_TRUE(RemoveDirectoryW((parent + NameOf(second)).c_str()));
  }
}

TEST_F(SteeredCreationTest, EveryHoldFailingGivesUnavailableAndLeavesNothing) {
  test::ScopedImportPatch open{"kernel32.dll", "CreateFileW",
                               reinterpret_cast<void*>(&RefusingCreateFile)};
  const std::wstring parent = Parent(L"parent");
  std::vector<std::array<unsigned char, 4>> values;
  // The first byte differs, so the names run from TV_00500.tmp to TV_09500.tmp and none of them
  // collides with another.
  for (unsigned char i = 0; i < 10; ++i) values.push_back({i, 0x50, 0, 0});
  QueueRandom(values);
  holds_to_refuse_ = 10;

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  EXPECT_FALSE(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome));
  EXPECT_EQ(outcome.exit_code, 109u);
  // Nothing left to refuse means that each of the ten names got as far as its hold.
  EXPECT_EQ(holds_to_refuse_, 0) << "ten attempts";
  EXPECT_EQ(test::ListDirectory(parent), Names{});
}

// The access list built for the volume is the one the new directory gets.
TEST_F(SteeredCreationTest, NewDirectoryGetsTheProtectedAccessList) {
  const std::wstring parent = Parent(L"parent");
  // Patched only after Parent has made its directory, so that one is not recorded and the list
  // holds the work directory alone.
  test::ScopedImportPatch create{"kernel32.dll", "CreateDirectoryW",
                                 reinterpret_cast<void*>(&RecordingCreateDirectory)};
  ASSERT_TRUE(create.patched());
  QueueRandom({{0x31, 0x41, 0x59, 0x26}});

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  ASSERT_TRUE(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome));
  // One entry exactly: the directory was made in a single call, and with the full list from the
  // start rather than created open and tightened later.
  EXPECT_EQ(created_with_,
            (Names{L"D:PAI(A;;FA;;;BA)(A;OICIIO;GA;;;BA)(A;;FA;;;SY)(A;OICIIO;GA;;;SY)"
                   L"(A;OICIIO;GA;;;CO)(A;;FA;;;" + OwnerOfToken() + L")"}));
}

TEST_F(SteeredCreationTest, TokenThatCannotBeReadGivesAclFailureAndNoDirectory) {
  test::ScopedImportPatch token{"advapi32.dll", "OpenProcessToken",
                                reinterpret_cast<void*>(&RefusingOpenProcessToken)};
  ASSERT_TRUE(token.patched());
  const std::wstring parent = Parent(L"parent");
  // A usable name is queued, so the missing directory below cannot be put down to a lack of random
  // bytes.
  QueueRandom({{0x27, 0x18, 0x28, 0x18}});

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  EXPECT_FALSE(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome));
  // Failing to build the access list has a code of its own, 117, and passes on the Windows error.
  // No directory is made with weaker security instead.
  EXPECT_EQ(outcome.exit_code, 117u);
  EXPECT_EQ(outcome.extra_code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(hold.IsHeld());
  EXPECT_EQ(test::ListDirectory(parent), Names{});
}

// The parent with "TV_" may be 249 units at most: five digits, ".tmp", the
// final backslash and the terminator must still fit in 260.
struct ParentLengthCase {
  // Becomes part of the test's name, so it must be unique and made up of letters, digits and
  // underscores only.
  std::string description;
  size_t parent_length;  // with its trailing backslash
  bool created;
};

class ParentLengthTest : public WorkDirectoryTest,
                         public ::testing::WithParamInterface<ParentLengthCase> {};

TEST_P(ParentLengthTest, RoomDecides) {
  const ParentLengthCase& c = GetParam();
  const std::wstring base = scratch_.path();
  ASSERT_LT(base.size() + 2, c.parent_length);
  // Pads with one long name to the exact length. With a base of 40 units and a target of 246, that
  // is 205 letters and the backslash: 40 + 205 + 1 = 246.
  const std::wstring parent =
      base + std::wstring(c.parent_length - base.size() - 1, L'p') + L"\\";
  ASSERT_EQ(parent.size(), c.parent_length);
  // Too long a path cannot be made here at all; nothing is created for it.
  CreateDirectoryW(parent.c_str(), nullptr);

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  EXPECT_EQ(CreateUniqueWorkDir(parent.c_str(), work_dir, hold, outcome), c.created);
  if (c.created) {
    EXPECT_EQ(outcome.exit_code, 0u);
    // The 13 units are "TV_" (3), the digits (5), ".tmp" (4) and the backslash (1). At 246 this
    // makes 259, and the terminator fills the last of the 260 places.
    EXPECT_EQ(BoundedLength(work_dir), c.parent_length + 13);
    EXPECT_TRUE(IsWorkDirUnder(parent, Text(work_dir)));
    EXPECT_TRUE(test::DirectoryExists(Text(work_dir)));
  } else {
    // 108 is PathOverflow, which is kept apart from the 109 for a parent that refuses new
    // directories.
    EXPECT_EQ(outcome.exit_code, 108u);
    EXPECT_EQ(outcome.extra_code, 0u);
    EXPECT_EQ(test::ListDirectory(parent), Names{});
  }
}

// 246 is the longest parent that fits and 247 the first that does not. At 256 the prefix ends at
// 259 and leaves room for the terminator alone; at 258 the prefix itself would end at 261, past
// the buffer.
const ParentLengthCase kParentLengthCases[] = {
    {"Units246Fit", 246, true},
    {"Units247DoNotFit", 247, false},
    {"Units256LeaveOneUnit", 256, false},
    {"Units258LeaveNoRoomForPrefix", 258, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParentLengthTest, ::testing::ValuesIn(kParentLengthCases),
                         [](const auto& info) { return info.param.description; });

// PrepareWorkDirectory looks beside "the executable": a module loaded from
// a directory of the test's choosing stands in for it.
class PrepareWorkDirectoryTest : public WorkDirectoryTest {
 protected:
  // The module is unloaded here because the scratch directory in the base class is destroyed
  // afterwards, and the file of a loaded image cannot be deleted. The environment belongs to the
  // whole process, so the saved values are put back for the tests that follow.
  ~PrepareWorkDirectoryTest() override {
    if (module_ != nullptr) FreeLibrary(module_);
    if (!saved_tmp_.empty()) {
      SetEnvironmentVariableW(L"TMP", saved_tmp_.c_str());
      SetEnvironmentVariableW(L"TEMP", saved_temp_.c_str());
    }
  }
  // Copies the plain stub image to path and loads it as a module.
  HMODULE LoadModuleAt(const std::wstring& path) {
    const std::wstring stub = test::ModuleDirectory() + L"..\\stub.exe";
    EXPECT_TRUE(CopyFileW(stub.c_str(), path.c_str(), FALSE)) << test::Narrow(path);
    // With this flag the image is mapped without loading its imports or running its entry point.
    // It still counts as a module, so GetModuleFileNameW reports its path.
    module_ = LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    EXPECT_NE(module_, nullptr) << GetLastError();
    return module_;
  }
  // Points GetTempPathW of this process at dir (ending with a backslash).
  void SetTemp(const std::wstring& dir) {
    // Call this once in a test: a second call would save the first call's directory as the value
    // to restore. Both variables are set because GetTempPathW looks at TMP before TEMP.
    wchar_t value[1024];
    GetEnvironmentVariableW(L"TMP", value, 1024);
    saved_tmp_ = value;
    GetEnvironmentVariableW(L"TEMP", value, 1024);
    saved_temp_ = value;
    SetEnvironmentVariableW(L"TMP", dir.c_str());
    SetEnvironmentVariableW(L"TEMP", dir.c_str());
  }

  // Keeps a single handle for the destructor to free. Another LoadModuleAt would overwrite it, and
  // the earlier module would stay loaded.
  HMODULE module_ = nullptr;
  std::wstring saved_tmp_;
  std::wstring saved_temp_;
};

TEST_F(PrepareWorkDirectoryTest, BesideTheExecutableFirst) {
  const std::wstring app = Parent(L"app");
  const std::wstring temp = Parent(L"temp");
  SetTemp(temp);
  HMODULE module = LoadModuleAt(app + L"installer.exe");

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome = MakeOutcome(ExitCode::InitializationFailed);
  ASSERT_TRUE(PrepareWorkDirectory(module, work_dir, hold, outcome));
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_TRUE(IsWorkDirUnder(app, Text(work_dir))) << test::Narrow(Text(work_dir));
  EXPECT_TRUE(hold.IsHeld());
  // An empty temp directory shows that the second place is not even tried once the first has
  // worked.
  EXPECT_EQ(test::ListDirectory(temp), Names{});
  // Appending a file name names a file inside it.
  test::WriteFileBytes(Text(work_dir) + L"setup.exe", "x");
}

TEST_F(PrepareWorkDirectoryTest, ExecutableDirectoryRefusingDirectoriesFallsBackToTemp) {
  const std::wstring app = Parent(L"app");
  const std::wstring temp = Parent(L"temp");
  SetTemp(temp);
  HMODULE module = LoadModuleAt(app + L"installer.exe");
  // Mounted only after the executable has been copied in, since nothing can be written there
  // afterwards.
  test::ReadOnlyMount mount(app);
  if (!mount.mounted()) GTEST_SKIP() << "no read-only mount here: " << mount.error();

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  ASSERT_TRUE(PrepareWorkDirectory(module, work_dir, hold, outcome));
  // Success in the temp directory must also wipe the failure left by the attempt beside the
  // executable.
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.extra_code, 0u);
  EXPECT_TRUE(IsWorkDirUnder(temp, Text(work_dir))) << test::Narrow(Text(work_dir));
  EXPECT_EQ(test::ListDirectory(app), (Names{L"installer.exe"}));
  hold.Release();
}

TEST_F(PrepareWorkDirectoryTest, ExecutableInAVolumeRoot) {
  const std::wstring temp = Parent(L"temp");
  SetTemp(temp);
  test::FatDrive drive(scratch_.path(), L'S');
  if (!drive.ready()) GTEST_SKIP() << "no drive of our own here: " << drive.error();
  {
    HMODULE module = LoadModuleAt(drive.root() + L"setup.exe");
    PathBuffer work_dir;
    DirectoryHold hold;
    ExitOutcome outcome{};
    ASSERT_TRUE(PrepareWorkDirectory(module, work_dir, hold, outcome));
    EXPECT_TRUE(IsWorkDirUnder(drive.root(), Text(work_dir))) << test::Narrow(Text(work_dir));
    hold.Release();
    RemoveDirectoryW(Text(work_dir).c_str());
  }
  // The drive goes before the fixture: let the module go first.
  FreeLibrary(module_);
  // Keeps the fixture's destructor from freeing the same module again.
  module_ = nullptr;
}

// GetModuleFileNameW cuts a path of 260 units or more: the attempt beside
// the executable is skipped without a directory attempt.
TEST_F(PrepareWorkDirectoryTest, ExecutablePathCutAtTheLimitGoesToTemp) {
  const std::wstring temp = Parent(L"temp");
  SetTemp(temp);
  std::wstring app = scratch_.path();
  // Each level adds 61 units, so single names stay short while the path passes 260. From 40 units
  // it takes four levels to reach 284.
  while (app.size() < 280) {
    app += std::wstring(60, L'L') + L"\\";
    ASSERT_TRUE(CreateDirectoryW(app.c_str(), nullptr));
  }
  HMODULE module = LoadModuleAt(app + L"installer.exe");
  wchar_t probe[260];
  // A return value equal to the buffer size is how a cut path shows itself; a path that fits
  // returns less.
  ASSERT_EQ(GetModuleFileNameW(module, probe, 260), 260u) << "the path is cut";

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  ASSERT_TRUE(PrepareWorkDirectory(module, work_dir, hold, outcome));
  EXPECT_TRUE(IsWorkDirUnder(temp, Text(work_dir))) << test::Narrow(Text(work_dir));
  EXPECT_EQ(test::ListDirectory(app), (Names{L"installer.exe"}));
}

// An over-long temp path after the attempt beside the executable failed:
// Wine's GetTempPathW fails outright (0, ERROR_FILENAME_EXCED_RANGE), which
// gives {109, that error}; a GetTempPathW that reports the length needed
// instead gives {108, 0}.
TEST_F(PrepareWorkDirectoryTest, TempPathTooLongAfterFailureBesideExecutable) {
  const std::wstring app = Parent(L"app");
  HMODULE module = LoadModuleAt(app + L"installer.exe");
  test::ReadOnlyMount mount(app);
  if (!mount.mounted()) GTEST_SKIP() << "no read-only mount here: " << mount.error();
  // Comes to 3 + 270 + 1 = 274 units, more than a 260-unit buffer can take.
  SetTemp(L"C:\\" + std::wstring(270, L't') + L"\\");
  wchar_t temp[260];
  const DWORD temp_length = GetTempPathW(260, temp);
  // Read straight after GetTempPathW, before another call can change it. The expected outcome is
  // worked out from what this system really does, so the test holds for both behaviours.
  const DWORD temp_error = GetLastError();
  ASSERT_TRUE(temp_length == 0 || temp_length >= 260);
  const ExitOutcome expected = temp_length == 0
                                   ? MakeOutcome(ExitCode::WorkDirUnavailable, temp_error)
                                   : MakeOutcome(ExitCode::PathOverflow);

  PathBuffer work_dir;
  DirectoryHold hold;
  ExitOutcome outcome{};
  EXPECT_FALSE(PrepareWorkDirectory(module, work_dir, hold, outcome));
  EXPECT_EQ(outcome.exit_code, expected.exit_code)
      << "what the attempt beside it left is overwritten";
  // The refused attempt beside the executable leaves {109, 0}. Where GetTempPathW fails outright
  // the exit code is 109 again, so only the extra code shows which attempt is being reported.
  EXPECT_EQ(outcome.extra_code, expected.extra_code);
  EXPECT_FALSE(hold.IsHeld());
  EXPECT_EQ(test::ListDirectory(app), (Names{L"installer.exe"}));
}

}  // namespace
