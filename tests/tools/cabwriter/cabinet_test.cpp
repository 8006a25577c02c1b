#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "cab_options.h"
#include "cabinet_summary.h"
#include "checksum.h"
#include "file_entries.h"
#include "make_cabinet.h"
#include "mspack_decoder.h"
#include "sha256.h"
#include "temporary_file.h"
#include "test_files.h"

namespace cab {
namespace {

using test::ReadU16;
using test::ReadU32;

// Holds the variable for one scope, so it must be alive when the cabinet is made. The destructor
// removes the variable and does not put an earlier value back.
class SourceDateEpoch {
 public:
  explicit SourceDateEpoch(const char* value) { setenv("SOURCE_DATE_EPOCH", value, 1); }
  ~SourceDateEpoch() { unsetenv("SOURCE_DATE_EPOCH"); }
};

TEST(ChecksumTest, WordsXoredTailHighByteFirst) {
  const uint8_t data[] = {1, 2, 3, 4, 0x10, 0x20, 0x30, 0x40, 0xA, 0xB, 0xC};
  EXPECT_EQ(DataChecksum(data, 4, 0), 0x04030201u);
  EXPECT_EQ(DataChecksum(data, 8, 0), 0x04030201u ^ 0x40302010u);
  // The three tail bytes are not read like the words before them: A, B, C gives 0x000A0B0C, with
  // the last byte lowest, where a little-endian read would give 0x000C0B0A.
  EXPECT_EQ(DataChecksum(data, 11, 0), 0x04030201u ^ 0x40302010u ^ 0x000A0B0Cu);
  // The third argument is a seed that is xored in: 0x100 ^ 0x01 = 0x101. Chaining two ranges
  // relies on this.
  EXPECT_EQ(DataChecksum(data, 1, 0x100), 0x101u);
}

// Header, folder and file entries of a two-file LZX cabinet: the offsets
// line up, each data block holds 32 KiB (the last less), attributes are
// archive only (plus the UTF-8 flag for a non-ASCII name), and the date is
// SOURCE_DATE_EPOCH's.
TEST(CabinetLayoutTest, TwoFilesInOneFolder) {
  test::TempDir dir;
  const std::vector<uint8_t> first(40000, 'a');
  const std::vector<uint8_t> second(30000, 'b');
  Options options;
  options.output = "unused";
  options.method = ParseMethod("lzx:17");
  options.files = {dir.Write("first.bin", first), dir.Write("zw\xC3\xB6lf.txt", second)};
  const SourceDateEpoch epoch("1700000000");  // 2023-11-14T22:13:20Z
  const std::vector<uint8_t> cab = MakeCabinet(options);

  ASSERT_GE(cab.size(), 36u);
  EXPECT_EQ(std::string(cab.begin(), cab.begin() + 4), "MSCF");
  EXPECT_EQ(ReadU32(cab, 8), cab.size());
  // 36 bytes of header plus 8 bytes for the folder entry.
  EXPECT_EQ(ReadU32(cab, 16), 44u);  // files follow header and one folder
  EXPECT_EQ(cab[24], 3);
  EXPECT_EQ(cab[25], 1);
  EXPECT_EQ(ReadU16(cab, 26), 1);
  EXPECT_EQ(ReadU16(cab, 28), 2);
  EXPECT_EQ(ReadU16(cab, 30), 0);
  const uint32_t data_start = ReadU32(cab, 36);
  EXPECT_EQ(ReadU16(cab, 40), 3);  // 70,000 bytes: three blocks
  // The low byte 3 is the LZX method and the high byte 0x11 is the window of 17 bits.
  EXPECT_EQ(ReadU16(cab, 42), 0x1103);
  size_t at = 44;
  const char* names[] = {"first.bin", "zw\xC3\xB6lf.txt"};
  const uint32_t sizes[] = {40000, 30000};
  const uint32_t offsets[] = {0, 40000};
  const uint16_t attributes[] = {0x20, 0xA0};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ReadU32(cab, at), sizes[i]);
    EXPECT_EQ(ReadU32(cab, at + 4), offsets[i]);
    EXPECT_EQ(ReadU16(cab, at + 8), 0);
    // The year counts from 1980, so 2023 is stored as 43.
    EXPECT_EQ(ReadU16(cab, at + 10), (43 << 9) | (11 << 5) | 14);
    // Seconds are stored halved, 20 as 10; the hour is the UTC one.
    EXPECT_EQ(ReadU16(cab, at + 12), (22 << 11) | (13 << 5) | 10);
    EXPECT_EQ(ReadU16(cab, at + 14), attributes[i]);
    EXPECT_STREQ(reinterpret_cast<const char*>(&cab[at + 16]), names[i]);
    // An entry is 16 fixed bytes, the name and its terminating zero.
    at += 16 + std::string(names[i]).size() + 1;
  }
  EXPECT_EQ(at, data_start);
  const uint16_t uncompressed[] = {32768, 32768, 70000 - 65536};
  for (uint16_t expected : uncompressed) {
    const uint16_t compressed = ReadU16(cab, at + 4);
    EXPECT_EQ(ReadU16(cab, at + 6), expected);
    // The payload is summed first, and its result seeds the sum over the two size fields. The
    // checksum field itself is not covered.
    const uint32_t sum = DataChecksum(&cab[at + 4], 4, DataChecksum(&cab[at + 8], compressed, 0));
    EXPECT_EQ(ReadU32(cab, at), sum);
    at += 8 + compressed;
  }
  EXPECT_EQ(at, cab.size());

  std::string error;
  const std::vector<test::DecodedFile> decoded = test::DecodeWithMspack(cab, error);
  ASSERT_EQ(decoded.size(), 2u) << error;
  EXPECT_EQ(decoded[0].data, first);
  EXPECT_EQ(decoded[1].data, second);
}

// A set makes the comparison independent of the order in which the directory is read.
std::set<std::string> Listing(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A file that grows after the cabinet is planned (its size is in the header
// by then) is refused with every method, and OUT is left as it was: absent,
// or the earlier file, with no temporary file beside it.
TEST(CabinetOutputTest, FileThatChangedSizeLeavesNothingAtOut) {
  for (const char* method : {"none", "mszip", "lzx:15", "lzx:21"}) {
    for (bool earlier_output : {false, true}) {
      SCOPED_TRACE(std::string(method) + (earlier_output ? ", over an earlier file" : ""));
      test::TempDir dir;
      const std::string input = dir.Write("input.bin", std::vector<uint8_t>(100000, 'x'));
      const std::string output = dir.path() + "/out.cab";
      if (earlier_output) dir.Write("out.cab", {'o', 'l', 'd'});
      const std::set<std::string> before = Listing(dir.path());
      Options options;
      options.output = output;
      options.method = ParseMethod(method);
      options.files = {input};
      const CabinetPlan plan = PlanCabinet(options);
      // One byte more than the plan recorded; this must come after PlanCabinet, or the new size
      // would simply be planned.
      ASSERT_EQ(truncate(input.c_str(), 100001), 0);
      try {
        WriteFileAtomically(CheckOutputPath(output, options.files),
                            [&](ByteSink& out) { WriteCabinet(plan, out); });
        ADD_FAILURE() << "the cabinet was written";
      } catch (const InputError& error) {
        // The message is checked too, so that an InputError for another reason does not pass.
        EXPECT_NE(std::string(error.what()).find("changed size"), std::string::npos)
            << error.what();
      }
      EXPECT_EQ(Listing(dir.path()), before);
      if (earlier_output) {
        std::ifstream kept(output, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
      }
    }
  }
}

// The summary is read from the finished temporary before it becomes OUT:
// while `finished` runs, OUT is still the earlier file, and what it reads
// is the cabinet that then lies at OUT.
TEST(CabinetOutputTest, SummaryIsOfTheTemporaryBeforeTheRename) {
  test::TempDir dir;
  const std::string output = dir.path() + "/out.cab";
  dir.Write("out.cab", {'o', 'l', 'd'});
  Options options;
  options.output = output;
  options.method = ParseMethod("mszip");
  options.files = {dir.Write("input.bin", std::vector<uint8_t>(70000, 'x'))};
  const CabinetPlan plan = PlanCabinet(options);
  std::string summary;
  std::string out_meanwhile;
  WriteFileAtomically(
      CheckOutputPath(output, options.files), [&](ByteSink& out) { WriteCabinet(plan, out); },
      [&](int fd) {
        std::ifstream earlier(output, std::ios::binary);
        out_meanwhile.assign(std::istreambuf_iterator<char>(earlier), {});
        summary = Summary(options, fd);
      });
  EXPECT_EQ(out_meanwhile, "old");
  std::ifstream written(output, std::ios::binary);
  const std::string cabinet(std::istreambuf_iterator<char>(written), {});
  EXPECT_NE(summary.find("size: " + std::to_string(cabinet.size()) + " bytes\n"),
            std::string::npos)
      << summary;
  const std::string digest =
      Sha256Hex(reinterpret_cast<const uint8_t*>(cabinet.data()), cabinet.size());
  EXPECT_NE(summary.find("sha256: " + digest), std::string::npos) << summary;
}

// Where this process's pids mean something, as the writer names it: "h",
// 12 hexadecimal digits of the boot id, "n", the PID namespace's inode.
std::string ThisPlace() {
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(boot_file, boot);
  boot.erase(std::remove(boot.begin(), boot.end(), '-'), boot.end());
  const std::string link = std::filesystem::read_symlink("/proc/self/ns/pid").string();
  return "h" + boot.substr(0, 12) + "n" +
         link.substr(link.find('[') + 1, link.rfind(']') - link.find('[') - 1);
}

// Leftovers beside OUT are removed only when their owner is gone: a name
// with this process's pid and start time is kept, the same pid with another
// start time (a pid used again) is removed, a name of another place (a
// container, another host) or of none (an older version's) is kept whatever
// its pid, and other names are never read.
TEST(CabinetOutputTest, LeftoversOfEndedOwnersOnlyAreRemoved) {
  test::TempDir dir;
  std::ifstream stat_file("/proc/self/stat");
  const std::string stat_text(std::istreambuf_iterator<char>(stat_file), {});
  std::istringstream fields(stat_text.substr(stat_text.rfind(')') + 1));
  std::string began;
  for (int index = 3; index <= 22; ++index) fields >> began;
  const std::string pid = std::to_string(getpid());
  const std::string here = ThisPlace();
  const std::string mine = ".tarvel-cab-" + pid + "-" + began + "-" + here + "-aB3xYz";
  const std::string reused = ".pack-" + pid + "-" + began + "1-" + here + "-abcdefgh.exe";
  const std::string elsewhere = ".pack-" + pid + "-" + began + "1-h0123456789abn1-abcdefgh.exe";
  const std::string unplaced = ".tarvel-cab-" + pid + "-" + began + "1-aB3xYz";
  const std::string other = ".tarvel-cab-" + pid + "-x-aB3xYz";
  for (const std::string& name : {mine, reused, elsewhere, unplaced, other}) {
    dir.Write(name, {'x'});
  }
  std::filesystem::create_directories(dir.path() + "/.sign-" + pid + "-" + began + "1-" + here +
                                      "-abcdefgh/in");
  RemoveLeftovers(dir.path());
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{mine, elsewhere, unplaced, other}));
}

struct DateCase {
  const char* description;
  // 64 bits, since the case past 2107 does not fit in 32.
  int64_t seconds;
  uint16_t date;
  uint16_t time;
};

class DosDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(DosDateTest, Converts) {
  const DosDateTime when = ToDosDateTime(GetParam().seconds);
  EXPECT_EQ(when.date, GetParam().date);
  EXPECT_EQ(when.time, GetParam().time);
}

// Worked through: 3661 seconds after midnight is 01:01:01, and the odd second halves to 0. The
// leap day case is 12:19:59, whose 59 is stored as 29. Seven bits of year end at 1980 + 127 =
// 2107, so later times become that year's last storable moment.
INSTANTIATE_TEST_SUITE_P(
    Dates, DosDateTest,
    testing::ValuesIn(std::vector<DateCase>{
        {"Epoch1980", 315532800, (0 << 9) | (1 << 5) | 1, 0},
        {"Before1980Clamps", 0, (0 << 9) | (1 << 5) | 1, 0},
        {"OddSecondRoundsDown", 315532800 + 3661, (1 << 5) | 1, (1 << 11) | (1 << 5) | 0},
        {"LeapDay2024", 1709209199, (44 << 9) | (2 << 5) | 29, (12 << 11) | (19 << 5) | 29},
        {"After2107Clamps", 9999999999, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
    }),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace cab
