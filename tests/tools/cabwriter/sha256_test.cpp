/*
 * Checks Sha256Hex against fixed digests, one row of data for each test. A row holds the input
 * bytes and the expected hex text; INSTANTIATE_TEST_SUITE_P turns the rows into tests, and the
 * single test body hashes the row it is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sha256.h"

namespace cab {
namespace {

// Bytes 0, 1, 2, ... modulo 251, so no block repeats another.
std::vector<uint8_t> Counting(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 251);
  return data;
}

struct Sha256Case {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  const char* description;
  std::vector<uint8_t> data;
  const char* digest;
};

class Sha256Test : public testing::TestWithParam<Sha256Case> {};

// Published digests, and digests from another implementation around the
// padding's edges: 55 bytes leave room for the length in the last block, 56
// do not, 64 fill a block exactly.
TEST_P(Sha256Test, MatchesKnownDigest) {
  const Sha256Case& row = GetParam();
  EXPECT_EQ(Sha256Hex(row.data.data(), row.data.size()), row.digest);
}

// The bytes of the text without a terminating zero: "abc" gives 3 bytes.
std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

// Padding adds at least 9 bytes, a marker and an 8-byte length: 55 + 9 = 64 fits one block, 56 + 9
// = 65 needs a second. At 63 the marker ends the block and the length moves on. A million bytes
// are exactly 15625 blocks, so the padding gets a block of its own.
INSTANTIATE_TEST_SUITE_P(
    Rows, Sha256Test,
    testing::Values(
        Sha256Case{"Empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Sha256Case{"Abc", Text("abc"),
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Sha256Case{"TwoBlockText",
                   Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Sha256Case{"LengthFitsTail_55", Counting(55),
                   "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        Sha256Case{"LengthNeedsBlock_56", Counting(56),
                   "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        Sha256Case{"OneShort_63", Counting(63),
                   "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        Sha256Case{"WholeBlock_64", Counting(64),
                   "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        Sha256Case{"OnePast_65", Counting(65),
                   "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        Sha256Case{"MillionA", std::vector<uint8_t>(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const testing::TestParamInfo<Sha256Case>& info) { return info.param.description; });

}  // namespace
}  // namespace cab
