// The LZX encoder's view of the folder: the bytes read in, zeros just past
// the folder's end (a match search looks one byte beyond what it compares),
// and nothing readable further out.
#include "folder_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>

namespace cab::lzx {
namespace {

TEST(FolderWindowTest, HoldsTheFolderAndZerosPastItsEnd) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (uint64_t size : {uint64_t{1}, page - 1, page, 16 * page, 16 * page + 3}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size);
    std::iota(data.begin(), data.end(), uint8_t{1});
    MemorySource source(data);
    FolderWindow window(size);
    window.Append(source, size / 2);
    window.Append(source, size - size / 2);
    ASSERT_EQ(window.filled(), size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), window.data()));
    for (uint64_t past = 0; past < 8; ++past) EXPECT_EQ(window.data()[size + past], 0);
    // The guard page after the zeros.
    const uint64_t guard = (size + 8 + page - 1) / page * page;
    EXPECT_DEATH(
        {
          const volatile uint8_t* beyond = window.data() + guard;
          std::exit(*beyond);
        },
        "");
  }
}

}  // namespace
}  // namespace cab::lzx
