// The namespace is flate, not deflate, which zlib.h takes for its function.
// A zlib-stream (RFC 1950, RFC 1951) encoder for rasters made of runs: it
// looks for repeats of the previous byte only, and codes each stretch of
// input with the cheapest of a dynamic-Huffman, a fixed-Huffman or stored
// blocks.
// Hand-written because zlib and libdeflate spend their time on a general
// match search that these rasters do not need (62 and 73 µs against 13 µs
// for a 240 x 80 challenge picture on one core); ISA-L is as fast, but its
// streams are a third larger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace flate {

// The instruction sets the run search can use; every one gives the same
// bytes, only the time differs.
enum class Path { Portable, Avx2, Avx512 };

// True when this processor runs `p` and base::CpuHas has not had it turned
// off (Portable always).
bool Supported(Path p);

// The fastest path Supported on this processor; Compress uses it.
Path Fastest();

// The largest stream Compress returns for `n` bytes of input: the 2-byte
// header, 5 bytes per stored block of at most 65,535 bytes (one block for an
// empty input), the input, and the 4-byte checksum.
std::size_t MaxCompressedSize(std::size_t n);

// Keeps its scratch memory from one stream to the next, so that a stream
// after the first allocates nothing unless its input is larger. A plain
// value: one thread at a time.
class Encoder {
 public:
  // The zlib stream of `in`: the header bytes 0x78 0x01 (deflate, 32 KiB
  // window), the blocks, then the Adler-32 of `in`. Each stretch of up to
  // 262,140 bytes becomes one dynamic- or fixed-Huffman block or stored
  // blocks, whichever is shortest there, so the stream is never longer than
  // MaxCompressedSize(in.size()). Huffman codes are at most 15 bits long.
  // The same input gives the same stream on every path.
  //
  // The view is into the encoder's memory, valid until the next Compress or
  // the encoder's end. Throws only std::bad_alloc.
  std::span<const std::uint8_t> Compress(std::span<const std::uint8_t> in) {
    return Compress(in, Fastest());
  }

  // Compress on the path `p`, for tests and benchmarks of each path.
  // REQUIRES: Supported(p).
  std::span<const std::uint8_t> Compress(std::span<const std::uint8_t> in,
                                         Path p);

 private:
  std::vector<std::uint16_t> tokens;
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> ends;
  std::vector<std::uint8_t> out;
};

}  // namespace flate
