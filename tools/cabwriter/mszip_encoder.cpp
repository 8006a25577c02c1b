#include "mszip_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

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

lzx::CompressedFrames CompressMszip(const std::vector<uint8_t>& data,
                                    const ProgressCallback& progress) {
  lzx::CompressedFrames result;
  Deflater deflater;
  for (size_t begin = 0; begin < data.size(); begin += kDataBlockSize) {
    const size_t size = std::min<size_t>(kDataBlockSize, data.size() - begin);
    const size_t dictionary = begin == 0 ? 0 : kDataBlockSize;
    result.bytes.insert(result.bytes.end(), std::begin(kMszipSignature), std::end(kMszipSignature));
    deflater.Block(data.data() + begin - dictionary, dictionary, data.data() + begin, size,
                   result.bytes);
    result.frame_ends.push_back(result.bytes.size());
    if (progress) progress(begin + size);
  }
  return result;
}

}  // namespace cab
