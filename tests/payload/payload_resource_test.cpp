/*
 * Drives the resource extraction callback and the chunked writer against fixture images, checking
 * the files on disk, the recorded paths and the error codes. Extraction wraps the context that
 * ExtractPayloadResource receives as a LONG_PTR, so a test can call the callback directly or hand
 * it to EnumResourceNamesW. Expected bytes come from ResourceBytes on the same image. Where single
 * writes or the size read must be watched or made to fail, an import patch lives in an inner
 * scope, so that the checks on the files afterwards run with the real functions back in place.
 */
#include "payload/payload_resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "held_file.h"
#include "payload_image.h"
#include "support/test_support.h"
#include "write_recorder.h"

namespace {

using test::FileExists;
using test::ListDirectory;
using test::PayloadImage;
using test::ReadFileBytes;
using test::ResourceBytes;
using test::ScratchDirectory;
using test::WriteBehaviour;
using test::WriteRecorder;

// 8 MiB, the largest count that the chunk cases expect in one WriteFile call.
constexpr DWORD kChunk = 8388608;

// resources.exe: "B7" TARVEL.PACKED.7Z (2.5 MiB), SETUP.PATCH, README,
// TARVEL.EMPTY (0 bytes) and #7; "BL" SETUP.EX_ and TARVEL.OTHER.
HMODULE Resources() { return PayloadImage(L"resources.exe"); }

// An extraction context over buffers of its own, as the unpacking sequence
// sets one up.
struct Extraction {
  explicit Extraction(const std::wstring& work_dir) : work_dir(work_dir) {
    // The member is used, not the parameter of the same name, because the context keeps a raw
    // pointer that must live as long as the Extraction. It also points at the two path buffers of
    // this object, so a copied Extraction would still fill the original's buffers.
    context.work_dir = this->work_dir.c_str();
    context.archive_path = &archive_path;
    context.setup_path = &setup_path;
    context.last_error = 0;
  }
  BOOL Run(HMODULE module, const wchar_t* type, const wchar_t* name) {
    // An integer identifier is a small number cast to a pointer, with no string behind it, so it
    // is passed on as it is. A real name is copied because the callback takes a writable wchar_t*.
    std::wstring copy = IS_INTRESOURCE(name) ? L"" : name;
    wchar_t* passed = IS_INTRESOURCE(name) ? const_cast<wchar_t*>(name) : copy.data();
    return ExtractPayloadResource(module, type, passed, reinterpret_cast<LONG_PTR>(&context));
  }
  std::wstring archive() const { return archive_path.Get(); }
  std::wstring setup() const { return setup_path.Get(); }

  std::wstring work_dir;
  PathBuffer archive_path;
  PathBuffer setup_path;
  ExtractionContext context;
};

// Which of the two paths a resource should fill; None means that the callback returns FALSE and
// changes nothing.
enum class Target { None, Archive, Setup };

// A name may be an integer identifier only together with Target::None, since the checks for a
// routed resource use it as a string.
struct ExtractCase {
  const char* description;
  const wchar_t* type;
  const wchar_t* name;
  Target expected;
  // Paths that an earlier resource of the enumeration already filled.
  bool archive_filled = false;
  bool setup_filled = false;
};

class ExtractPayloadResourceTest : public testing::TestWithParam<ExtractCase> {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing fixture is reported as
  // such and not as a failed extraction.
  void SetUp() override { ASSERT_NE(Resources(), nullptr) << "fixtures\\resources.exe"; }
};

TEST_P(ExtractPayloadResourceTest, RoutesByName) {
  const ExtractCase& c = GetParam();
  ScratchDirectory dir;
  Extraction extraction(dir.path());
  // Seeds a path as if an earlier resource had been routed to it. No file is created, so only the
  // filled buffer can influence the result.
  if (c.archive_filled) CopyInto(extraction.archive_path, L"C:\\earlier\\TARVEL.A");
  if (c.setup_filled) CopyInto(extraction.setup_path, L"C:\\earlier\\SETUP.A");
  // Snapshots let the same checks serve paths that started empty and paths that were seeded.
  const std::wstring archive_before = extraction.archive();
  const std::wstring setup_before = extraction.setup();

  const BOOL result = extraction.Run(Resources(), c.type, c.name);

  EXPECT_EQ(extraction.context.last_error, 0u) << "only a failed write records an error";
  if (c.expected == Target::None) {
    EXPECT_FALSE(result);
    EXPECT_EQ(extraction.archive(), archive_before);
    EXPECT_EQ(extraction.setup(), setup_before);
    EXPECT_TRUE(ListDirectory(dir.path()).empty()) << "nothing may be written";
    // Leaving here also keeps an integer identifier away from the string uses of c.name below.
    return;
  }
  EXPECT_TRUE(result);
  const std::wstring written = dir / c.name;
  const std::wstring& routed = c.expected == Target::Archive ? extraction.archive()
                                                             : extraction.setup();
  const std::wstring& other = c.expected == Target::Archive ? extraction.setup()
                                                            : extraction.archive();
  EXPECT_EQ(routed, written);
  // The other path must keep its earlier value: in CabinetBecomesSetupPath the archive path is
  // seeded with C:\earlier\TARVEL.A and has to survive the setup extraction.
  EXPECT_EQ(other, c.expected == Target::Archive ? setup_before : archive_before);
  // Written under the name exactly as reported, case included.
  EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::wstring>{c.name});
  // ReadFileBytes returns an optional, so a file that cannot be read compares unequal instead of
  // passing for an empty one.
  EXPECT_EQ(ReadFileBytes(written), ResourceBytes(Resources(), c.type, c.name));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractPayloadResourceTest,
    testing::ValuesIn(std::vector<ExtractCase>{
        {"ArchiveBecomesArchivePath", L"B7", L"TARVEL.PACKED.7Z", Target::Archive},
        {"LowerCaseNameRoutedAndKept", L"B7", L"tarvel.packed.7z", Target::Archive},
        {"PatchBecomesSetupPath", L"B7", L"SETUP.PATCH", Target::Setup},
        {"CabinetBecomesSetupPath", L"BL", L"SETUP.EX_", Target::Setup, true},
        {"UnknownNameStops", L"B7", L"README", Target::None},
        {"IntegerIdentifierStops", L"B7", MAKEINTRESOURCEW(7), Target::None},
        {"ZeroLengthStops", L"B7", L"TARVEL.EMPTY", Target::None},
        {"MissingResourceStops", L"B7", L"TARVEL.ABSENT", Target::None},
        {"SecondArchiveStops", L"B7", L"TARVEL.PACKED.7Z", Target::None, true},
        {"SecondSetupStops", L"B7", L"SETUP.PATCH", Target::None, false, true},
        {"ArchiveNameInBlAfterArchiveStops", L"BL", L"TARVEL.OTHER", Target::None, true},
    }),
    [](const testing::TestParamInfo<ExtractCase>& info) { return info.param.description; });

// A zero parameter is a null context, which the callback must refuse without dereferencing it. The
// name is that of a valid archive, so nothing else can explain the FALSE.
TEST(ExtractPayloadResourceTest, NullContextStops) {
  wchar_t name[] = L"TARVEL.PACKED.7Z";
  EXPECT_FALSE(ExtractPayloadResource(Resources(), L"B7", name, 0));
}

// Covers both sides of MAX_PATH, whose 260 units include the terminator: 243 + 16 = 259 units fit,
// 244 + 16 = 260 do not.
TEST(ExtractPayloadResourceTest, DestinationPathLimit) {
  ScratchDirectory dir;
  // A work directory of 243 units and the 16-unit name make 259 units.
  std::wstring work_dir = dir.path();
  // Pads to exactly 243 units: a scratch path of 43 units gets 199 w's and a closing backslash.
  // The scratch path must be shorter than 243 units, or the unsigned subtraction wraps around.
  work_dir += std::wstring(243 - work_dir.size() - 1, L'w') + L"\\";
  ASSERT_EQ(work_dir.size(), 243u);
  ASSERT_TRUE(CreateDirectoryW(work_dir.c_str(), nullptr));

  Extraction fits(work_dir);
  EXPECT_TRUE(fits.Run(Resources(), L"B7", L"TARVEL.PACKED.7Z"));
  EXPECT_EQ(fits.archive(), work_dir + L"TARVEL.PACKED.7Z");
  EXPECT_TRUE(FileExists(work_dir + L"TARVEL.PACKED.7Z"));

  // Dropping the backslash leaves 242 units; the x and a new backslash make 244. This directory is
  // never created, so a last_error of 0 shows that the length stopped the extraction before it
  // tried to open a file there.
  const std::wstring longer = work_dir.substr(0, 242) + L"x\\";
  Extraction too_long(longer);
  EXPECT_FALSE(too_long.Run(Resources(), L"B7", L"TARVEL.PACKED.7Z"));
  EXPECT_EQ(too_long.context.last_error, 0u);
  EXPECT_EQ(too_long.archive(), L"");
}

TEST(ExtractPayloadResourceTest, ReplacesAnExistingFile) {
  ScratchDirectory dir;
  // Without truncation, a resource shorter than these 100,000 bytes would leave x's at the end and
  // fail the comparison.
  test::WriteFileBytes(dir / L"SETUP.PATCH", std::string(100000, 'x'));
  Extraction extraction(dir.path());
  EXPECT_TRUE(extraction.Run(Resources(), L"B7", L"SETUP.PATCH"));
  EXPECT_EQ(ReadFileBytes(dir / L"SETUP.PATCH"),
            ResourceBytes(Resources(), L"B7", L"SETUP.PATCH"));
}

TEST(ExtractPayloadResourceTest, FileThatCannotBeCreatedRecordsItsError) {
  ScratchDirectory dir;
  // Nothing creates this directory, so the open itself fails, and the system's error has to reach
  // the context while the archive path stays empty.
  Extraction missing_dir(dir / L"missing\\");
  EXPECT_FALSE(missing_dir.Run(Resources(), L"B7", L"TARVEL.PACKED.7Z"));
  EXPECT_EQ(missing_dir.context.last_error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(missing_dir.archive(), L"");

  // A file in use stays untouched.
  test::HeldFile in_use(dir / L"SETUP.PATCH", "in use");
  ASSERT_TRUE(in_use.held());
  Extraction blocked(dir.path());
  EXPECT_FALSE(blocked.Run(Resources(), L"B7", L"SETUP.PATCH"));
  EXPECT_EQ(blocked.context.last_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(blocked.setup(), L"");
  in_use.Release();
  EXPECT_EQ(ReadFileBytes(dir / L"SETUP.PATCH"), "in use");
}

TEST(ExtractPayloadResourceTest, WriteThatTakesNothingIsDiskFull) {
  ScratchDirectory dir;
  Extraction extraction(dir.path());
  BOOL result;
  {
    WriteBehaviour behaviour;
    // Call 0 takes 1 MiB of the 2.5 MiB asked for and call 1 takes nothing, so the requests are
    // 2621440 and then 2621440 - 1048576 = 1572864.
    behaviour.cap = 1 << 20;
    behaviour.zero_from = 1;  // a first short write, then nothing more
    WriteRecorder recorder(behaviour);
    ASSERT_TRUE(recorder.active());
    result = extraction.Run(Resources(), L"B7", L"TARVEL.PACKED.7Z");
    EXPECT_EQ(recorder.requested(), (std::vector<DWORD>{2621440, 2621440 - (1 << 20)}));
  }
  EXPECT_FALSE(result);
  // zero_error is left at 0, so the simulated write reports success and sets no error;
  // ERROR_DISK_FULL has to be supplied by the code under test.
  EXPECT_EQ(extraction.context.last_error, static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(extraction.archive(), L"");
  EXPECT_TRUE(ListDirectory(dir.path()).empty()) << "the partial archive must go";
}

// resources.exe's "B7" enumeration reaches README first and stops there.
TEST(ExtractPayloadResourceTest, EnumerationStopsAtAnUnknownName) {
  ScratchDirectory dir;
  Extraction extraction(dir.path());
  EXPECT_FALSE(EnumResourceNamesW(Resources(), L"B7", ExtractPayloadResource,
                                  reinterpret_cast<LONG_PTR>(&extraction.context)));
  // Checked right after the call, before something else can change the last error. The code says
  // that the callback ended the enumeration, and a last_error of 0 then tells a refused resource
  // from a failed write.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_ENUM_USER_STOP));
  EXPECT_EQ(extraction.context.last_error, 0u);
  EXPECT_TRUE(ListDirectory(dir.path()).empty());
}

TEST(ExtractPayloadResourceTest, EnumerationOfAFullPayload) {
  HMODULE module = PayloadImage(L"full_payload.exe");
  ASSERT_NE(module, nullptr);
  ScratchDirectory dir;
  Extraction extraction(dir.path());
  // Both enumerations share one context, so the paths filled in the B7 pass are still there when
  // the BL pass runs.
  const LONG_PTR context = reinterpret_cast<LONG_PTR>(&extraction.context);
  EXPECT_TRUE(EnumResourceNamesW(module, L"B7", ExtractPayloadResource, context));
  EXPECT_EQ(extraction.archive(), dir / L"TARVEL.PACKED.7Z");
  // Setup is still empty at this point, so its later value can only come from the BL pass.
  EXPECT_EQ(extraction.setup(), L"");
  EXPECT_TRUE(EnumResourceNamesW(module, L"BL", ExtractPayloadResource, context));
  EXPECT_EQ(extraction.setup(), dir / L"SETUP.EX_");
  EXPECT_EQ(ReadFileBytes(dir / L"SETUP.EX_"), ResourceBytes(module, L"BL", L"SETUP.EX_"));
}

// The first archive is written and recorded; the second is refused because the archive path is
// already filled. Stopping does not undo earlier work, so the first file and its path remain.
TEST(ExtractPayloadResourceTest, EnumerationStopsAtASecondArchive) {
  HMODULE module = PayloadImage(L"two_archives.exe");
  ASSERT_NE(module, nullptr);
  ScratchDirectory dir;
  Extraction extraction(dir.path());
  EXPECT_FALSE(EnumResourceNamesW(module, L"B7", ExtractPayloadResource,
                                  reinterpret_cast<LONG_PTR>(&extraction.context)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_ENUM_USER_STOP));
  EXPECT_EQ(extraction.context.last_error, 0u);
  EXPECT_EQ(extraction.archive(), dir / L"TARVEL.A.7Z");
  EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::wstring>{L"TARVEL.A.7Z"});
}

// chunks.exe: "B7" EXACT.CHUNK (8 MiB), CHUNK.PLUS.ONE and
// TARVEL.PACKED.7Z (67,423,538 bytes).
struct ChunkCase {
  const char* description;
  const wchar_t* name;
  WriteBehaviour behaviour;
  // The byte count that each WriteFile call asks for, in order, which can be more than the call
  // takes.
  std::vector<DWORD> expected_calls;
};

class WriteToDiskChunkTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(WriteToDiskChunkTest, WritesEveryByteInChunks) {
  const ChunkCase& c = GetParam();
  HMODULE module = PayloadImage(L"chunks.exe");
  ASSERT_NE(module, nullptr);
  ScratchDirectory dir;
  const std::wstring path = dir / L"out.bin";
  PayloadResource resource(module, L"B7", c.name);
  ASSERT_TRUE(resource.IsFound());
  bool written;
  std::vector<DWORD> calls;
  {
    WriteRecorder recorder(c.behaviour);
    ASSERT_TRUE(recorder.active());
    written = resource.WriteToDisk(path.c_str());
    calls = recorder.requested();
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(calls, c.expected_calls);
  const std::optional<std::string> bytes = ReadFileBytes(path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), resource.Size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print both contents on a mismatch,
  // up to 67 MB each.
  EXPECT_TRUE(*bytes == ResourceBytes(module, L"B7", c.name)) << "content differs";
}

// 67,423,538 bytes are eight full chunks, 8 * 8,388,608 = 67,108,864, and a rest of 314,674.
std::vector<DWORD> NineCalls() {
  std::vector<DWORD> calls(8, kChunk);
  calls.push_back(314674);
  return calls;
}

// An empty behaviour lets each call take all it is given. In ShortWritesContinue the cap of
// 3,000,000 leaves 5,388,608 and then 2,388,608 bytes of the first chunk; that last part is below
// the cap and goes through whole, and the final request is for the one byte beyond the chunk.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteToDiskChunkTest,
    testing::ValuesIn(std::vector<ChunkCase>{
        {"ExactlyOneChunk", L"EXACT.CHUNK", {}, {kChunk}},
        {"OneByteMore", L"CHUNK.PLUS.ONE", {}, {kChunk, 1}},
        {"LargeArchiveInNineCalls", L"TARVEL.PACKED.7Z", {}, NineCalls()},
        // Each call taking 3,000,000 bytes: the rest of a chunk follows in
        // the next calls, and the next chunk starts where the last ended.
        {"ShortWritesContinue", L"CHUNK.PLUS.ONE", {3000000}, {kChunk, 5388608, 2388608, 1}},
    }),
    [](const testing::TestParamInfo<ChunkCase>& info) { return info.param.description; });

struct FailedWriteCase {
  const char* description;
  WriteBehaviour behaviour;
  DWORD expected_error;
};

class WriteToDiskFailureTest : public testing::TestWithParam<FailedWriteCase> {};

// The partial file is closed and deleted after the write has failed, and either step could
// overwrite the last error, so the test checks that the write's own error is what the caller sees.
TEST_P(WriteToDiskFailureTest, DeletesThePartialFileAndKeepsTheWriteError) {
  HMODULE module = PayloadImage(L"chunks.exe");
  ASSERT_NE(module, nullptr);
  ScratchDirectory dir;
  const std::wstring path = dir / L"out.bin";
  PayloadResource resource(module, L"B7", L"CHUNK.PLUS.ONE");
  bool written;
  DWORD error;
  {
    WriteRecorder recorder(GetParam().behaviour);
    ASSERT_TRUE(recorder.active());
    written = resource.WriteToDisk(path.c_str());
    // Read while the recorder is still alive, since undoing the patch could change the last error.
    error = GetLastError();
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(error, GetParam().expected_error);
  EXPECT_FALSE(FileExists(path));
}

// Calls count from 0. CHUNK.PLUS.ONE needs two writes, so call 0 is the full chunk and call 1 the
// single byte after it.
WriteBehaviour FailAt(int call, DWORD error) {
  WriteBehaviour behaviour;
  behaviour.fail_at = call;
  behaviour.fail_error = error;
  return behaviour;
}

// With an error of 0 the simulated call leaves the last error alone: it succeeds, takes nothing
// and gives no reason.
WriteBehaviour ZeroFrom(int call, DWORD error) {
  WriteBehaviour behaviour;
  behaviour.zero_from = call;
  behaviour.zero_error = error;
  return behaviour;
}

// ERROR_DISK_FULL is expected as a substitute only when a write takes nothing and gives no error.
// An error that the write did set is kept, so ERROR_HANDLE_DISK_FULL must not turn into
// ERROR_DISK_FULL.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteToDiskFailureTest,
    testing::ValuesIn(std::vector<FailedWriteCase>{
        {"FirstWriteFails", FailAt(0, ERROR_WRITE_FAULT), ERROR_WRITE_FAULT},
        {"LastChunkFails", FailAt(1, ERROR_DISK_FULL), ERROR_DISK_FULL},
        {"NothingTakenWithoutError", ZeroFrom(1, 0), ERROR_DISK_FULL},
        {"NothingTakenWithItsOwnError", ZeroFrom(0, ERROR_HANDLE_DISK_FULL),
         ERROR_HANDLE_DISK_FULL},
    }),
    [](const testing::TestParamInfo<FailedWriteCase>& info) { return info.param.description; });

// Length zero is valid at this level and gives an empty file, although the extraction callback
// refuses the same resource in ZeroLengthStops.
TEST(WriteToDiskTest, ZeroLengthResourceGivesAnEmptyFile) {
  ScratchDirectory dir;
  PayloadResource resource(Resources(), L"B7", L"TARVEL.EMPTY");
  ASSERT_TRUE(resource.IsFound());
  EXPECT_EQ(resource.Size(), 0u);
  EXPECT_TRUE(resource.WriteToDisk((dir / L"empty").c_str()));
  EXPECT_EQ(ReadFileBytes(dir / L"empty"), "");
}

// SizeofResource answers 0 when it fails, as it does for an empty resource;
// a failed read must not leave an empty file that passes for the payload.
DWORD WINAPI FailingSizeofResource(HMODULE, HRSRC) {
  // This error is all that distinguishes the answer from that of an empty resource.
  SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return 0;
}

TEST(WriteToDiskTest, FailedSizeReadIsAFailedWrite) {
  ScratchDirectory dir;
  const std::wstring path = dir / L"out.bin";
  PayloadResource resource(Resources(), L"B7", L"SETUP.PATCH");
  ASSERT_TRUE(resource.IsFound());
  bool written;
  DWORD error;
  {
    // Installed after the lookup has succeeded, so the failure is met inside WriteToDisk. The
    // replacement is called through the import table, so its signature and calling convention must
    // match the real function.
    test::ScopedImportPatch failing("kernel32.dll", "SizeofResource",
                                    reinterpret_cast<void*>(&FailingSizeofResource));
    ASSERT_TRUE(failing.patched());
    written = resource.WriteToDisk(path.c_str());
    error = GetLastError();
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  EXPECT_FALSE(FileExists(path));
}

TEST(WriteToDiskTest, MissingResourceIsNotFound) {
  PayloadResource resource(Resources(), L"B7", L"NO.SUCH.NAME");
  EXPECT_FALSE(resource.IsFound());
}

// Run by payload_disk_full, which mounts a 1 MiB file system as a drive and
// names it in STUB_SMALL_DRIVE.
TEST(PayloadDiskFullTest, PartialArchiveIsRemoved) {
  // The value serves as the work directory and has the file name appended directly below, so it
  // must end in a backslash.
  wchar_t drive[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"STUB_SMALL_DRIVE", drive, MAX_PATH) == 0) {
    GTEST_SKIP() << "needs a small drive; the host test payload_disk_full provides one";
  }
  Extraction extraction(drive);
  BOOL result;
  std::vector<DWORD> calls;
  {
    WriteRecorder recorder;  // watches only: every call goes to the system
    result = extraction.Run(Resources(), L"B7", L"TARVEL.PACKED.7Z");
    calls = recorder.requested();
  }
  // The calls are printed and not checked, because how much a full drive takes before it refuses
  // is up to the system.
  for (size_t i = 0; i < calls.size(); ++i) {
    std::printf("WriteFile call %zu asked for %lu bytes\n", i, calls[i]);
  }
  // The 2.5 MiB archive cannot fit on the 1 MiB drive, so here the failure comes from a real file
  // system and not from a simulated write.
  EXPECT_FALSE(result);
  EXPECT_EQ(extraction.context.last_error, static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(extraction.archive(), L"");
  EXPECT_FALSE(FileExists(std::wstring(drive) + L"TARVEL.PACKED.7Z"));
}

}  // namespace
