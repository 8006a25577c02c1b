#include "mszip_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "cabinet_format.h"

namespace cab {
namespace {

constexpr int kRawDeflateWindowBits = -15;  // negative: no zlib header or trailer
constexpr int kMemoryLevel = 9;

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, kRawDeflateWindowBits,
                     kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("zlib could not be initialised");
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // One block: a final deflate stream over `block`, with `dictionary` (the
  // previous block) as what matches may reach back into.
  void Block(const uint8_t* dictionary, size_t dictionary_size, const uint8_t* block,
             size_t size, std::vector<uint8_t>& out) {
    deflateReset(&stream_);
    if (dictionary_size != 0) {
      deflateSetDictionary(&stream_, dictionary, static_cast<uInt>(dictionary_size));
    }
    const size_t start = out.size();
    out.resize(start + deflateBound(&stream_, size));
    stream_.next_in = const_cast<Bytef*>(block);
    stream_.avail_in = static_cast<uInt>(size);
    stream_.next_out = out.data() + start;
    stream_.avail_out = static_cast<uInt>(out.size() - start);
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) {
      throw std::runtime_error("zlib could not compress a block");
    }
    out.resize(out.size() - stream_.avail_out);
  }

 private:
  z_stream stream_{};
};

}  // namespace

void CompressMszip(ByteSource& source, FrameSink& sink) {
  Deflater deflater;
  // The block being compressed and the one before it, which it may refer to.
  std::vector<uint8_t> blocks(2 * kDataBlockSize);
  uint8_t* previous = blocks.data();
  uint8_t* current = previous + kDataBlockSize;
  std::vector<uint8_t> out;
  for (uint64_t begin = 0; begin < source.size(); begin += kDataBlockSize) {
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(kDataBlockSize, source.size() - begin));
    source.Read(current, size);
    const size_t dictionary = begin == 0 ? 0 : kDataBlockSize;
    out.assign(std::begin(kMszipSignature), std::end(kMszipSignature));
    deflater.Block(previous, dictionary, current, size, out);
    sink.Frame(out.data(), out.size());
    std::swap(previous, current);
  }
}

}  // namespace cab
