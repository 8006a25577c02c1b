// The folder reader: the listed files' bytes one after the other, whatever
// the pieces asked for; a file whose size is no longer the listed one is
// refused, whether it changed before its turn or while it was read.
#include "folder_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>

#include "file_entries.h"
#include "test_files.h"

namespace cab {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Counting(size_t size, uint8_t first) {
  Bytes out(size);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(FolderReaderTest, FilesInOrderWhateverThePieces) {
  test::TempDir dir;
  const std::vector<Bytes> contents{
      {}, Counting(70000, 1), {}, Counting(5, 7), Counting(40000, 3), {}};
  std::vector<InputFile> inputs;
  Bytes folder;
  for (size_t i = 0; i < contents.size(); ++i) {
    inputs.push_back(ListInputFile(dir.Write("f" + std::to_string(i), contents[i])));
    folder.insert(folder.end(), contents[i].begin(), contents[i].end());
  }
  FolderReader reader(inputs);
  ASSERT_EQ(reader.size(), folder.size());
  Bytes read(folder.size());
  size_t done = 0;
  for (size_t piece : {size_t{1}, size_t{69998}, size_t{7}, size_t{32768}}) {
    reader.Read(read.data() + done, piece);
    done += piece;
  }
  reader.Read(read.data() + done, read.size() - done);
  EXPECT_EQ(read, folder);
  EXPECT_NO_THROW(reader.Finish());
}

struct ChangeCase {
  const char* description;
  size_t file;             // which of the three files changes
  uint64_t new_size;       // truncated or extended to this
  size_t read_before = 0;  // bytes of the folder read before the change
};

class FolderReaderChangeTest : public testing::TestWithParam<ChangeCase> {};

// Files of 1,000, 0 and 3,000 bytes; one of them changes size after the
// listing, before its turn or once it is open, and the reader refuses it.
TEST_P(FolderReaderChangeTest, RefusesAFileThatChangedSize) {
  const ChangeCase& c = GetParam();
  test::TempDir dir;
  const std::vector<std::string> paths{dir.Write("a", Counting(1000, 0)), dir.Write("b", {}),
                                       dir.Write("c", Counting(3000, 9))};
  std::vector<InputFile> inputs;
  for (const std::string& path : paths) inputs.push_back(ListInputFile(path));
  FolderReader reader(inputs);
  Bytes read(reader.size());
  if (c.read_before > 0) reader.Read(read.data(), c.read_before);
  ASSERT_EQ(truncate(paths[c.file].c_str(), static_cast<off_t>(c.new_size)), 0);
  try {
    reader.Read(read.data() + c.read_before, read.size() - c.read_before);
    reader.Finish();
    FAIL() << "the change went unnoticed";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find(paths[c.file] + ": it changed size"),
              std::string::npos)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FolderReaderChangeTest,
    testing::ValuesIn(std::vector<ChangeCase>{
        {"FirstGrewBeforeItsTurn", 0, 1001},
        {"FirstShrankBeforeItsTurn", 0, 999},
        {"EmptyOneGrew", 1, 1},
        {"LastEmptiedBeforeItsTurn", 2, 0, 1000},
        {"FirstGrewWhileRead", 0, 1500, 500},
        {"FirstShrankWhileRead", 0, 600, 500},
        {"LastGrewOnceReadToItsEnd", 2, 3001, 3999},
    }),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace cab
