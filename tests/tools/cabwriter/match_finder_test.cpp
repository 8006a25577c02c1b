// The match finder reads nothing past the data's end, even where the data
// ends at a page the process cannot read: the writer's window maps the
// folder page by page, so a folder that fills its last page exactly ends
// there. Long runs at the end make the three-byte table and the tree find
// matches of the same length, all the way to the end.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lzx_constants.h"
#include "match_finder.h"

namespace cab::lzx {
namespace {

// `size` bytes that end where an unreadable page begins.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    pages_ = (size + page_ - 1) / page_;
    void* base = mmap(nullptr, (pages_ + 1) * page_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(base);
    mprotect(base_ + pages_ * page_, page_, PROT_NONE);
    data_ = base_ + pages_ * page_ - size;
  }
  ~GuardedBytes() {
    if (base_ != nullptr) munmap(base_, (pages_ + 1) * page_);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  uint8_t* data() const { return data_; }

 private:
  size_t page_;
  size_t pages_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

struct EndCase {
  const char* description;
  uint8_t fill;     // the run's first byte
  uint32_t period;  // 0: that byte over and over; else a pattern of this period
  uint32_t nice;
};

class MatchFinderEndTest : public testing::TestWithParam<EndCase> {};

// Every position searched, as the parser does where no long match lets it
// skip; each match found must be there and end by the data's end.
TEST_P(MatchFinderEndTest, ReadsNothingPastTheEnd) {
  const EndCase& c = GetParam();
  constexpr uint32_t kSize = 3 * 4096;
  GuardedBytes bytes(kSize);
  ASSERT_NE(bytes.data(), nullptr);
  uint8_t* data = bytes.data();
  for (uint32_t i = 0; i < kSize; ++i) {
    data[i] = c.period == 0 ? c.fill : static_cast<uint8_t>(c.fill + i % c.period);
  }
  MatchFinder finder(data, kSize, kMinWindowBits, MaxMatchDistance(kMinWindowBits), c.nice, 16);
  std::vector<Match> found;
  for (uint32_t position = 0; position < kSize; ++position) {
    const uint32_t max_length = std::min<uint32_t>(kMaxMatch, kSize - position);
    found.clear();
    finder.FindMatches(position, max_length, found);
    for (const Match& match : found) {
      ASSERT_LE(match.length, max_length) << "at " << position;
      ASSERT_EQ(std::memcmp(data + position, data + position - match.distance, match.length), 0)
          << "at " << position;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MatchFinderEndTest,
    testing::ValuesIn(std::vector<EndCase>{
        {"OneByte", 0x01, 0, 64},
        {"OneByteNiceAtTheLongest", 0x01, 0, kMaxMatch},
        {"PeriodThree", 0x30, 3, 64},
        {"PeriodFive", 0x41, 5, 32},
    }),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace cab::lzx
