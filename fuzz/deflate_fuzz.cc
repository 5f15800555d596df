// The run encoder under libFuzzer: whatever the input, zlib's inflate must
// give it back from the stream, on every path this processor has.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/deflate/deflate.h"

namespace {

void inflateOrDie(std::span<const std::uint8_t> stream,
                  const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(size + 1);
  uLongf n = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &n, stream.data(),
                 static_cast<uLong>(stream.size())) != Z_OK ||
      n != size || (size != 0 && std::memcmp(out.data(), data, size) != 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static flate::Encoder encoder;
  const std::span<const std::uint8_t> in(data, size);
  for (const flate::Path p :
       {flate::Path::Portable, flate::Path::Avx2, flate::Path::Avx512}) {
    if (flate::Supported(p)) inflateOrDie(encoder.Compress(in, p), data, size);
  }
  return 0;
}
