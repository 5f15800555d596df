#include "platform/deflate/deflate.h"

#include <immintrin.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

namespace flate {
namespace {

constexpr std::size_t maxStored = 65535;
// Four stored blocks exactly, so that a stretch coded as stored blocks
// costs what the same bytes would as stored blocks of the whole stream.
constexpr std::size_t stretchSize = 4 * maxStored;
constexpr std::size_t minMatch = 3;
constexpr std::size_t maxMatch = 258;
constexpr int maxCodeBits = 15;
constexpr int maxCodeLengthBits = 7;
constexpr int litLenSymbols = 288;
constexpr int distSymbols = 30;
constexpr int codeLengthSymbols = 19;
constexpr int endOfBlock = 256;  // the litlen symbol
// The bit writer stores 8 bytes at a time and may run this far past the
// last byte that counts.
constexpr std::size_t slack = 16;

// A token is a literal byte (0 to 255), 256 + (length - 3) for a match at
// distance 1, or endToken for the end of the block.
using token = std::uint16_t;
constexpr token endToken = 512;
constexpr int tokenValues = 513;

struct lengthCode {
  std::uint8_t symbol;  // 0 to 28, i.e. litlen symbol 257 + symbol
  std::uint8_t extraBits;
  std::uint8_t extra;
};

// The length symbol of every match length 3 to 258, indexed by length - 3
// (RFC 1951, 3.2.5). Length 258 has a symbol of its own (285), which wins
// over the 5 extra bits of symbol 284.
constexpr std::array<std::uint8_t, 29> lengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

constexpr std::array<lengthCode, 256> lengthCodes = [] {
  const auto& extraBits = lengthExtraBits;
  std::array<lengthCode, 256> table{};
  int base = 0;
  for (int s = 0; s < 28; ++s) {
    for (int e = 0; e < (1 << extraBits[s]) && base + e < 256; ++e) {
      table[base + e] = {static_cast<std::uint8_t>(s), extraBits[s],
                         static_cast<std::uint8_t>(e)};
    }
    base += 1 << extraBits[s];
  }
  table[255] = {28, 0, 0};
  return table;
}();

// The order in which the code-length code's lengths are sent.
constexpr std::array<std::uint8_t, codeLengthSymbols> codeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// ---- run search: the count of bytes equal to `b` from p, at most `limit`.

std::size_t runPortable(const std::uint8_t* p, std::size_t limit,
                        std::uint8_t b) {
  std::size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t all = 0x0101010101010101u * b;
    for (; k + 8 <= limit; k += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + k, 8);
      if (const std::uint64_t diff = word ^ all; diff != 0)
        return k + static_cast<std::size_t>(std::countr_zero(diff) / 8);
    }
  }
  while (k < limit && p[k] == b) ++k;
  return k;
}

__attribute__((target("avx2"))) std::size_t runAvx2(const std::uint8_t* p,
                                                     std::size_t limit,
                                                     std::uint8_t b) {
  const __m256i all = _mm256_set1_epi8(static_cast<char>(b));
  std::size_t k = 0;
  for (; k + 32 <= limit; k += 32) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const auto same =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, all)));
    if (same != 0xffffffffu)
      return k + static_cast<std::size_t>(std::countr_one(same));
  }
  return k + runPortable(p + k, limit - k, b);
}

__attribute__((target("avx512f,avx512bw"))) std::size_t runAvx512(
    const std::uint8_t* p, std::size_t limit, std::uint8_t b) {
  const __m512i all = _mm512_set1_epi8(static_cast<char>(b));
  std::size_t k = 0;
  for (; k + 64 <= limit; k += 64) {
    const __m512i v = _mm512_loadu_si512(p + k);
    const std::uint64_t same = _mm512_cmpeq_epi8_mask(v, all);
    if (same != ~std::uint64_t{0})
      return k + static_cast<std::size_t>(std::countr_one(same));
  }
  return k + runPortable(p + k, limit - k, b);
}

using runFinder = std::size_t (*)(const std::uint8_t*, std::size_t,
                                  std::uint8_t);

runFinder finderFor(Path p) {
  switch (p) {
    case Path::Avx512:
      return runAvx512;
    case Path::Avx2:
      return runAvx2;
    case Path::Portable:
      break;
  }
  return runPortable;
}

// ---- tokens and their counts

struct counts {
  std::array<std::uint32_t, litLenSymbols> litLen{};
  std::array<std::uint32_t, distSymbols> dist{};
};

// The tokens of in[from, to): a match wherever at least three bytes repeat
// the byte before them, as long as the repeat goes (at most 258 bytes, and
// not past `to`), a literal elsewhere. The byte before `from` counts, since
// a match may reach back into the stretch before.
std::size_t tokenize(std::span<const std::uint8_t> in, std::size_t from,
                     std::size_t to, runFinder run, token* tokens,
                     counts& c) {
  const std::uint8_t* p = in.data();
  std::size_t n = 0;
  std::size_t i = from;
  if (i == 0 && i < to) {
    tokens[n++] = p[0];
    ++c.litLen[p[0]];
    i = 1;
  }
  while (i < to) {
    const std::uint8_t b = p[i - 1];
    if (to - i >= minMatch && p[i] == b && p[i + 1] == b && p[i + 2] == b) {
      const std::size_t limit = std::min(to - i, maxMatch);
      const std::size_t length =
          minMatch + run(p + i + minMatch, limit - minMatch, b);
      tokens[n++] = static_cast<token>(256 + length - minMatch);
      ++c.litLen[257 + lengthCodes[length - minMatch].symbol];
      ++c.dist[0];
      i += length;
    } else {
      tokens[n++] = p[i];
      ++c.litLen[p[i]];
      ++i;
    }
  }
  tokens[n++] = endToken;
  ++c.litLen[endOfBlock];
  return n;
}

// ---- Huffman code lengths

// Optimal code lengths for `freq`, none longer than `limit`, forming a
// complete code: Huffman's construction on the used symbols (two queues
// over the leaves sorted by count), then the deepest leaves moved up in
// pairs until no length exceeds the limit, which keeps the Kraft sum at 1.
// Fewer than two used symbols get companions of count 0 (symbols 0 and 1
// first), since a one-symbol code is not complete and some decoders refuse
// it. REQUIRES: freq.size() <= 288 and 2^limit >= freq.size().
void buildLengths(std::span<const std::uint32_t> freq, int limit,
                  std::span<std::uint8_t> lengths) {
  std::array<std::uint16_t, litLenSymbols> leaves;
  int m = 0;
  for (std::size_t s = 0; s < freq.size(); ++s)
    if (freq[s] != 0) leaves[m++] = static_cast<std::uint16_t>(s);
  for (std::uint16_t s = 0; m < 2; ++s) {
    if (freq[s] == 0 && std::find(leaves.begin(), leaves.begin() + m, s) ==
                            leaves.begin() + m)
      leaves[m++] = s;
  }
  std::sort(leaves.begin(), leaves.begin() + m,
            [&](std::uint16_t a, std::uint16_t b) {
              return freq[a] != freq[b] ? freq[a] < freq[b] : a < b;
            });

  // Nodes 0 to m-1 are the leaves in that order, m onward the inner nodes
  // in the order made, which is by weight.
  std::array<std::uint64_t, 2 * litLenSymbols> weight;
  std::array<std::uint16_t, 2 * litLenSymbols> parent;
  for (int k = 0; k < m; ++k) weight[k] = freq[leaves[k]];
  int nextLeaf = 0;
  int nextInner = m;
  int made = m;
  auto smallest = [&] {
    if (nextLeaf < m &&
        (nextInner == made || weight[nextLeaf] <= weight[nextInner]))
      return nextLeaf++;
    return nextInner++;
  };
  while (made < 2 * m - 1) {
    const int a = smallest();
    const int b = smallest();
    weight[made] = weight[a] + weight[b];
    parent[a] = parent[b] = static_cast<std::uint16_t>(made);
    ++made;
  }

  // Depths, from the root down; a depth can reach m - 1.
  std::array<std::uint16_t, 2 * litLenSymbols> depth;
  depth[made - 1] = 0;
  std::array<int, litLenSymbols + 1> perLength{};
  for (int k = made - 2; k >= 0; --k) {
    depth[k] = static_cast<std::uint16_t>(depth[parent[k]] + 1);
    if (k < m) ++perLength[depth[k]];
  }
  int deepest = m - 1;
  for (int len = deepest; len > limit; --len) {
    while (perLength[len] > 0) {
      int j = len - 2;
      while (perLength[j] == 0) --j;
      perLength[len] -= 2;
      perLength[len - 1] += 1;
      perLength[j + 1] += 2;
      perLength[j] -= 1;
    }
  }

  // The rarest symbols get the longest codes.
  std::fill(lengths.begin(), lengths.end(), std::uint8_t{0});
  int k = 0;
  for (int len = std::min(deepest, limit); len >= 1; --len) {
    for (int c = 0; c < perLength[len]; ++c)
      lengths[leaves[k++]] = static_cast<std::uint8_t>(len);
  }
  assert(k == m);
}

// Canonical codes for `lengths` (RFC 1951, 3.2.2), bit-reversed, since the
// bit writer sends the least significant bit first.
void buildCodes(std::span<const std::uint8_t> lengths,
                std::span<std::uint16_t> codes) {
  std::array<std::uint16_t, maxCodeBits + 2> next{};
  std::array<std::uint16_t, maxCodeBits + 1> perLength{};
  for (std::uint8_t len : lengths) ++perLength[len];
  perLength[0] = 0;
  std::uint16_t code = 0;
  for (int len = 1; len <= maxCodeBits; ++len) {
    code = static_cast<std::uint16_t>((code + perLength[len - 1]) << 1);
    next[len] = code;
  }
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    std::uint32_t c = next[len]++;
    std::uint32_t reversed = 0;
    for (int b = 0; b < len; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}


// ---- bits

void store64(std::uint8_t* at, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  std::memcpy(at, &v, 8);
}

// Collects bits least significant first and stores them 8 bytes at a time.
// Between two flushes at most 56 bits may be put.
class bitWriter {
 public:
  explicit bitWriter(std::uint8_t* start) : at(start) {}

  void Put(std::uint64_t bits, unsigned n) {
    buffer |= bits << count;
    count += n;
  }
  void Flush() {
    store64(at, buffer);
    at += count >> 3;
    buffer >>= count & ~7u;
    count &= 7;
  }
  void PutFlushed(std::uint64_t bits, unsigned n) {
    Put(bits, n);
    Flush();
  }
  // Pads with zero bits to the next byte boundary.
  void Align() {
    count = (count + 7) & ~7u;
    Flush();
  }
  // REQUIRES: aligned.
  void PutBytes(const std::uint8_t* p, std::size_t n) {
    assert(count == 0);
    std::memcpy(at, p, n);
    at += n;
  }
  // Bits put since the last whole byte (0 to 7, after a flush).
  unsigned Pending() const { return count; }
  // REQUIRES: aligned.
  std::uint8_t* End() const { return at; }

 private:
  std::uint8_t* at;
  std::uint64_t buffer = 0;
  unsigned count = 0;
};

// ---- block plans

// One code-length symbol of a dynamic block's header with its extra bits.
struct codeLengthItem {
  std::uint8_t symbol;
  std::uint8_t extra;
};

constexpr std::array<std::uint8_t, codeLengthSymbols> codeLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// The code lengths of both codes as one sequence, with runs sent as
// symbols 16 (repeat the previous length 3 to 6 times), 17 (3 to 10 zeros)
// and 18 (11 to 138 zeros); a run may go on from the litlen lengths into
// the distance lengths.
std::size_t runLengthCode(std::span<const std::uint8_t> lengths,
                          codeLengthItem* items,
                          std::array<std::uint32_t, codeLengthSymbols>& freq) {
  std::size_t n = 0;
  auto emit = [&](int symbol, std::size_t extra) {
    items[n++] = {static_cast<std::uint8_t>(symbol),
                  static_cast<std::uint8_t>(extra)};
    ++freq[static_cast<std::size_t>(symbol)];
  };
  for (std::size_t i = 0; i < lengths.size();) {
    const std::uint8_t v = lengths[i];
    std::size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      for (; run >= 11; run -= std::min<std::size_t>(run, 138))
        emit(18, std::min<std::size_t>(run, 138) - 11);
      if (run >= 3) {
        emit(17, run - 3);
        run = 0;
      }
    } else {
      emit(v, 0);
      --run;
      for (; run >= 3; run -= std::min<std::size_t>(run, 6))
        emit(16, std::min<std::size_t>(run, 6) - 3);
    }
    for (; run > 0; --run) emit(v, 0);
  }
  return n;
}

// What a Huffman block needs to be written, and its size.
struct huffmanPlan {
  bool dynamic = false;
  std::array<std::uint8_t, litLenSymbols> litLen{};
  std::array<std::uint8_t, distSymbols> dist{};
  int litCount = 0;   // litlen lengths sent (257 to 286)
  int distCount = 0;  // distance lengths sent (1 to 30)
  int codeLengthCount = 0;  // code-length code lengths sent (4 to 19)
  std::array<std::uint8_t, codeLengthSymbols> codeLength{};
  std::array<codeLengthItem, litLenSymbols + distSymbols> items;
  std::size_t itemCount = 0;
  std::uint64_t bits = 0;  // the whole block, its 3 header bits included
};

std::uint64_t dataBits(const counts& c,
                       std::span<const std::uint8_t> litLen,
                       std::span<const std::uint8_t> dist) {
  std::uint64_t bits = 0;
  for (int s = 0; s < litLenSymbols; ++s) {
    if (c.litLen[s] == 0) continue;
    const int extra = s > endOfBlock ? lengthExtraBits[s - 257] : 0;
    bits += std::uint64_t{c.litLen[s]} * (litLen[s] + extra);
  }
  // Every match is at distance 1, symbol 0, which has no extra bits.
  return bits + std::uint64_t{c.dist[0]} * dist[0];
}

const huffmanPlan& fixedPlan() {
  static const huffmanPlan plan = [] {
    huffmanPlan p;
    for (int s = 0; s < litLenSymbols; ++s)
      p.litLen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    p.dist.fill(5);
    return p;
  }();
  return plan;
}

huffmanPlan planFixed(const counts& c) {
  huffmanPlan p = fixedPlan();
  p.bits = 3 + dataBits(c, p.litLen, p.dist);
  return p;
}

huffmanPlan planDynamic(const counts& c) {
  huffmanPlan p;
  p.dynamic = true;
  // Symbols 286 and 287 take part in no code.
  buildLengths(std::span(c.litLen).first(286), maxCodeBits,
               std::span(p.litLen).first(286));
  buildLengths(c.dist, maxCodeBits, p.dist);
  p.litCount = 286;
  while (p.litCount > 257 && p.litLen[p.litCount - 1] == 0) --p.litCount;
  p.distCount = distSymbols;
  while (p.distCount > 1 && p.dist[p.distCount - 1] == 0) --p.distCount;

  std::array<std::uint8_t, litLenSymbols + distSymbols> sequence;
  std::copy_n(p.litLen.begin(), p.litCount, sequence.begin());
  std::copy_n(p.dist.begin(), p.distCount, sequence.begin() + p.litCount);
  std::array<std::uint32_t, codeLengthSymbols> freq{};
  p.itemCount = runLengthCode(
      std::span(sequence).first(static_cast<std::size_t>(p.litCount +
                                                         p.distCount)),
      p.items.data(), freq);
  buildLengths(freq, maxCodeLengthBits, p.codeLength);
  p.codeLengthCount = codeLengthSymbols;
  while (p.codeLengthCount > 4 &&
         p.codeLength[codeLengthOrder[p.codeLengthCount - 1]] == 0)
    --p.codeLengthCount;

  std::uint64_t header = 5 + 5 + 4 + 3 * std::uint64_t(p.codeLengthCount);
  for (int s = 0; s < codeLengthSymbols; ++s)
    header += freq[s] * std::uint64_t(p.codeLength[s] + codeLengthExtraBits[s]);
  p.bits = 3 + header + dataBits(c, p.litLen, p.dist);
  return p;
}

// The bits of stored blocks for `n` bytes, starting `pending` bits into a
// byte: each block's 3 header bits, the padding to a byte, LEN and NLEN,
// the bytes.
std::uint64_t storedBits(unsigned pending, std::size_t n) {
  const std::size_t blocks = n == 0 ? 1 : (n + maxStored - 1) / maxStored;
  const std::uint64_t first = (pending + 3 + 7) / 8 * 8 - pending + 32;
  return first + 40 * std::uint64_t(blocks - 1) + 8 * std::uint64_t(n);
}

// ---- block writers

void writeStored(bitWriter& w, std::span<const std::uint8_t> bytes,
                 bool last) {
  do {
    const std::size_t n = std::min(bytes.size(), maxStored);
    const bool final = last && n == bytes.size();
    w.PutFlushed(final ? 1 : 0, 3);
    w.Align();
    const std::array<std::uint8_t, 4> lengths = {
        static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
        static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)};
    w.PutBytes(lengths.data(), lengths.size());
    w.PutBytes(bytes.data(), n);
    bytes = bytes.subspan(n);
  } while (!bytes.empty());
}

void writeDynamicHeader(bitWriter& w, const huffmanPlan& p) {
  w.PutFlushed(static_cast<std::uint64_t>(p.litCount - 257), 5);
  w.PutFlushed(static_cast<std::uint64_t>(p.distCount - 1), 5);
  w.PutFlushed(static_cast<std::uint64_t>(p.codeLengthCount - 4), 4);
  for (int i = 0; i < p.codeLengthCount; ++i)
    w.PutFlushed(p.codeLength[codeLengthOrder[i]], 3);
  std::array<std::uint16_t, codeLengthSymbols> codes{};
  buildCodes(p.codeLength, codes);
  for (std::size_t i = 0; i < p.itemCount; ++i) {
    const codeLengthItem item = p.items[i];
    w.Put(codes[item.symbol], p.codeLength[item.symbol]);
    w.PutFlushed(item.extra, codeLengthExtraBits[item.symbol]);
  }
}

// The bits of every token value under the plan's codes, the count of bits
// in the top byte: a match is its length symbol, the length's extra bits
// and distance symbol 0 in one go.
std::array<std::uint64_t, tokenValues> tokenBits(const huffmanPlan& p) {
  std::array<std::uint16_t, litLenSymbols> lit{};
  std::array<std::uint16_t, distSymbols> dist{};
  buildCodes(p.litLen, lit);
  buildCodes(p.dist, dist);
  std::array<std::uint64_t, tokenValues> table{};
  auto entry = [](std::uint64_t bits, unsigned n) {
    return bits | std::uint64_t{n} << 56;
  };
  for (int t = 0; t < 256; ++t) table[t] = entry(lit[t], p.litLen[t]);
  for (int k = 0; k < 256; ++k) {
    const lengthCode lc = lengthCodes[k];
    const int s = 257 + lc.symbol;
    const unsigned n = p.litLen[s];
    table[256 + k] =
        entry(lit[s] | std::uint64_t{lc.extra} << n |
                  std::uint64_t{dist[0]} << (n + lc.extraBits),
              n + lc.extraBits + p.dist[0]);
  }
  table[endToken] = entry(lit[endOfBlock], p.litLen[endOfBlock]);
  return table;
}

void writeHuffman(bitWriter& w, const huffmanPlan& p,
                  std::span<const token> tokens, bool last) {
  w.PutFlushed((last ? 1u : 0u) | (p.dynamic ? 2u : 1u) << 1, 3);
  if (p.dynamic) writeDynamicHeader(w, p);
  const std::array<std::uint64_t, tokenValues> table = tokenBits(p);
  constexpr std::uint64_t low = (std::uint64_t{1} << 56) - 1;
  for (const token t : tokens) {
    const std::uint64_t e = table[t];
    w.PutFlushed(e & low, static_cast<unsigned>(e >> 56));
  }
}

// Codes in[from, to) as the cheapest blocks.
void writeStretch(bitWriter& w, std::span<const std::uint8_t> in,
                  std::size_t from, std::size_t to, bool last, runFinder run,
                  token* tokens) {
  counts c;
  const std::size_t n = tokenize(in, from, to, run, tokens, c);
  const huffmanPlan dynamic = planDynamic(c);
  const huffmanPlan fixed = planFixed(c);
  const huffmanPlan& best = fixed.bits < dynamic.bits ? fixed : dynamic;
  if (storedBits(w.Pending(), to - from) < best.bits) {
    writeStored(w, in.subspan(from, to - from), last);
    return;
  }
  writeHuffman(w, best, std::span(tokens, n), last);
}

}  // namespace

bool Supported(Path p) {
  switch (p) {
    case Path::Avx512:
      return __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
    case Path::Avx2:
      return __builtin_cpu_supports("avx2");
    case Path::Portable:
      break;
  }
  return true;
}

Path Fastest() {
  static const Path fastest = Supported(Path::Avx512) ? Path::Avx512
                              : Supported(Path::Avx2) ? Path::Avx2
                                                      : Path::Portable;
  return fastest;
}

std::size_t MaxCompressedSize(std::size_t n) {
  const std::size_t blocks = n == 0 ? 1 : (n + maxStored - 1) / maxStored;
  return 2 + 5 * blocks + n + 4;
}

std::span<const std::uint8_t> Encoder::Compress(
    std::span<const std::uint8_t> in, Path p) {
  assert(Supported(p));
  const runFinder run = finderFor(p);
  const std::size_t n = in.size();
  if (out.size() < MaxCompressedSize(n) + slack)
    out.resize(MaxCompressedSize(n) + slack);
  if (tokens.size() < std::min(n, stretchSize) + 1)
    tokens.resize(std::min(n, stretchSize) + 1);

  out[0] = 0x78;
  out[1] = 0x01;
  bitWriter w(out.data() + 2);
  std::size_t from = 0;
  do {
    const std::size_t to = std::min(n, from + stretchSize);
    writeStretch(w, in, from, to, to == n, run, tokens.data());
    from = to;
  } while (from < n);
  w.Align();

  // libdeflate's Adler-32 is vectorised; there is nothing to gain here.
  const std::uint32_t adler = libdeflate_adler32(1, in.data(), n);
  std::uint8_t* end = w.End();
  for (int shift = 24; shift >= 0; shift -= 8)
    *end++ = static_cast<std::uint8_t>(adler >> shift);
  const auto size = static_cast<std::size_t>(end - out.data());
  assert(size <= MaxCompressedSize(n));
  return std::span(out.data(), size);
}

}  // namespace flate
