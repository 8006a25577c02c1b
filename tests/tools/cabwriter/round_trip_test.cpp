// Round trips through libmspack's decoder: seeded, bounded inputs of every
// kind the writer must handle, at every window.
#include <gtest/gtest.h>

#include <random>

#include "cabinet_format.h"
#include "cabinet_writer.h"
#include "lzx_constants.h"
#include "lzx_encoder.h"
#include "mspack_decoder.h"

namespace cab {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(std::mt19937& random, size_t size) {
  Bytes out(size);
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(random());
  return out;
}

// Literals mixed with copies from earlier at distances up to `reach`, some
// reusing recent distances, some long: every kind of item.
Bytes Structured(std::mt19937& random, size_t size, uint32_t reach) {
  Bytes out;
  std::vector<uint32_t> recent{1, 2, 3};
  while (out.size() < size) {
    const uint32_t kind = random() % 8;
    if (kind < 3 || out.size() < 4) {
      for (uint32_t n = 1 + random() % 12; n > 0; --n) {
        out.push_back(static_cast<uint8_t>(random() % 40 + 'a'));
      }
      continue;
    }
    const uint32_t available = static_cast<uint32_t>(out.size());
    uint32_t distance = kind < 5 ? recent[random() % 3]
                                 : 1 + random() % std::min<uint32_t>(reach, available);
    distance = std::min(distance, available);
    recent[random() % 3] = distance;
    const uint32_t length = kind == 7 ? 200 + random() % 400 : 2 + random() % 30;
    for (uint32_t n = 0; n < length; ++n) out.push_back(out[out.size() - distance]);
  }
  out.resize(size);
  return out;
}

Bytes Runs(std::mt19937& random, size_t size) {
  Bytes out;
  while (out.size() < size) {
    out.insert(out.end(), random() % 5000, static_cast<uint8_t>(random() % 3));
  }
  out.resize(size);
  return out;
}

// Something like machine code: an MZ header, then instructions with calls.
Bytes X86Like(std::mt19937& random, size_t size) {
  Bytes out{'M', 'Z'};
  while (out.size() < size) {
    if (random() % 4 == 0) {
      out.push_back(lzx::kCallOpcode);
      const int32_t target =
          static_cast<int32_t>(random() % 4096) * 16 - static_cast<int32_t>(out.size());
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(target >> (8 * b)));
    } else {
      const uint8_t ops[] = {0x48, 0x89, 0x8B, 0xC3, 0x90, 0x55, 0x5D, 0xFF, 0x00};
      out.push_back(ops[random() % sizeof ops]);
    }
  }
  out.resize(size);
  return out;
}

Bytes CompressAndDecode(const Bytes& data, const lzx::EncoderSettings& settings,
                        size_t* cab_size = nullptr) {
  const lzx::CompressedFrames frames = lzx::Compress(data, settings);
  EXPECT_EQ(frames.frame_ends.size(), (data.size() + kDataBlockSize - 1) / kDataBlockSize);
  const std::vector<FileEntry> files{{"data.bin", static_cast<uint32_t>(data.size()), 0x21, 0}};
  const uint16_t compression =
      static_cast<uint16_t>(kCompressLzx | settings.window_bits << kCompressionWindowShift);
  const Bytes cab = BuildCabinet(files, compression, frames, data.size());
  if (cab_size != nullptr) *cab_size = cab.size();
  std::string error;
  const std::vector<test::DecodedFile> decoded = test::DecodeWithMspack(cab, error);
  if (decoded.size() != 1) {
    ADD_FAILURE() << "libmspack: " << error;
    return {};
  }
  return decoded[0].data;
}

struct RoundTripCase {
  std::string description;
  Bytes data;
  int window_bits;
};

std::vector<RoundTripCase> Cases() {
  std::mt19937 random(20261222);
  std::vector<RoundTripCase> cases;
  for (size_t size : {size_t{1}, size_t{32767}, size_t{32768}, size_t{32769}, size_t{3 * 32768 + 1}}) {
    cases.push_back({"Structured" + std::to_string(size), Structured(random, size, 30000), 15});
  }
  Bytes repeated = Random(random, 70000);
  repeated.insert(repeated.end(), repeated.begin(), repeated.begin() + 50000);
  cases.push_back({"RandomThenRepeated", repeated, 17});
  // A frame that repeats at distance 1000, five frames of noise (stored as
  // uncompressed blocks), then the same distance again: the first match after
  // the noise is the repeated offset that the uncompressed blocks' headers
  // must carry on.
  // One byte over two frames, ending on a page boundary: near the end a
  // search compares matches that run to the folder's last byte.
  for (int bits : {15, lzx::kDefaultWindowBits, 19, lzx::kMaxWindowBits}) {
    cases.push_back(
        {"RunToTheEnd_w" + std::to_string(bits), Bytes(2 * kDataBlockSize, 'a'), bits});
  }
  for (int bits : {lzx::kDefaultWindowBits, lzx::kMaxWindowBits}) {
    constexpr size_t kDistance = 1000;
    Bytes data = Random(random, 2 * kDistance);
    while (data.size() < kDataBlockSize) data.push_back(data[data.size() - kDistance]);
    const Bytes noise = Random(random, 5 * kDataBlockSize);
    data.insert(data.end(), noise.begin(), noise.end());
    for (size_t n = 0; n < 20000; ++n) data.push_back(data[data.size() - kDistance]);
    cases.push_back({"RepeatedOffsetAcrossUncompressed_w" + std::to_string(bits), data, bits});
  }
  for (int bits = lzx::kMinWindowBits; bits <= lzx::kMaxWindowBits; ++bits) {
    const std::string window = "_w" + std::to_string(bits);
    const size_t size = 40000 + random() % 300000;
    cases.push_back({"Structured" + window, Structured(random, size, 1u << bits), bits});
    cases.push_back({"Runs" + window, Runs(random, 100000 + random() % 100000), bits});
    cases.push_back({"X86" + window, X86Like(random, size), bits});
    cases.push_back({"Incompressible" + window, Random(random, 40000 + random() % 70000), bits});
  }
  return cases;
}

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, LibmspackDecodesWhatWasWritten) {
  const RoundTripCase& c = GetParam();
  // The settings the command line takes for the window: the fast profile up
  // to 2^18, the thorough one (per-block parses) above.
  EXPECT_EQ(CompressAndDecode(c.data, lzx::SettingsForWindow(c.window_bits)), c.data);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTripTest, testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.description; });

// The translation forced on and off over the same x86-like data: both decode.
TEST(RoundTripTranslationTest, OnAndOff) {
  std::mt19937 random(5);
  const Bytes data = X86Like(random, 200000);
  for (auto translation :
       {lzx::EncoderSettings::Translation::kOn, lzx::EncoderSettings::Translation::kOff}) {
    for (int bits : {lzx::kDefaultWindowBits, lzx::kMaxWindowBits}) {
      lzx::EncoderSettings settings = lzx::SettingsForWindow(bits);
      settings.translation = translation;
      EXPECT_EQ(CompressAndDecode(data, settings), data) << bits;
    }
  }
}

// A 600-byte piece repeated at the longest distance the writer uses (the
// window size less 4) is found and decodes. At the format's own largest (the
// window size less 3) it must not be used: 7-Zip decodes that distance wrong
// without an error. It still decodes, and the cabinet is larger by about the
// piece. The limits are written out, not taken from the writer's constants.
TEST(RoundTripDistanceTest, LongestDistanceOfEachWindow) {
  struct Limits {
    int window_bits;
    uint32_t ours;
    uint32_t formats_largest;
  };
  constexpr Limits kLimits[] = {
      {15, 32764, 32765},     {16, 65532, 65533},     {17, 131068, 131069},
      {18, 262140, 262141},   {19, 524284, 524285},   {20, 1048572, 1048573},
      {21, 2097148, 2097149},
  };
  std::mt19937 random(9);
  constexpr size_t kPiece = 600;
  for (const Limits& limits : kLimits) {
    size_t cab_size[2] = {0, 0};
    const uint32_t distances[2] = {limits.ours, limits.formats_largest};
    for (int i = 0; i < 2; ++i) {
      Bytes data = Random(random, distances[i]);
      data.insert(data.end(), data.begin(), data.begin() + kPiece);
      EXPECT_EQ(CompressAndDecode(data, lzx::SettingsForWindow(limits.window_bits),
                                  &cab_size[i]),
                data)
          << "window " << limits.window_bits << ", distance " << distances[i];
    }
    EXPECT_GT(cab_size[1], cab_size[0] + kPiece / 2) << "window " << limits.window_bits;
  }
}

}  // namespace
}  // namespace cab
