#include "platform/deflate/deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

#include "platform/base/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CONTACTD_FLATE_X86 1
#endif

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

// The extra bits of each length symbol 257 + s (RFC 1951, 3.2.5).
constexpr std::array<std::uint8_t, 29> lengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// The match lengths of each length symbol 257 + s: lengths 3 + first to
// 3 + first + count - 1. Length 258 has a symbol of its own (285), which
// wins over the 5 extra bits of symbol 284.
struct lengthRange {
  int first;
  int count;
};
constexpr std::array<lengthRange, 29> lengthRanges = [] {
  std::array<lengthRange, 29> r{};
  int base = 0;
  for (int s = 0; s < 28; ++s) {
    r[s] = {base, std::min(1 << lengthExtraBits[s], 255 - base)};
    base += 1 << lengthExtraBits[s];
  }
  r[28] = {255, 1};
  return r;
}();

// The order in which the code-length code's lengths are sent.
constexpr std::array<std::uint8_t, codeLengthSymbols> codeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// ---- where runs end

// The run maps: bit k of word k / 64 is set when byte from + k differs from
// the byte before it, for k in [1, to - from); bit 0 is clear. Each
// instruction set has its own builder, all giving the same words. The
// words cover to - from bits, rounded up to a whole word, all zero beyond.

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big)
    v = __builtin_bswap64(v);
  return v;
}

void boundariesTail(const std::uint8_t* p, std::size_t from, std::size_t k,
                    std::size_t to, std::uint64_t* words) {
  for (; k < to - from; ++k) {
    if (p[from + k] != p[from + k - 1])
      words[k / 64] |= std::uint64_t{1} << (k % 64);
  }
}

// Eight bytes at a time: a byte of x ^ y is zero where they agree, and the
// multiplication gathers the eight "differs" bits into one byte.
void boundariesPortable(const std::uint8_t* p, std::size_t from, std::size_t to,
                        std::uint64_t* words) {
  constexpr std::uint64_t high = 0x8080808080808080u;
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fu;
  std::size_t k = 1;
  for (; k + 8 <= to - from; k += 8) {
    const std::uint64_t x = load64(p + from + k) ^ load64(p + from + k - 1);
    const std::uint64_t nonzero = (((x & low7) + low7) | x) & high;
    const std::uint64_t gathered = ((nonzero >> 7) * 0x0102040810204080u) >> 56;
    words[k / 64] |= gathered << (k % 64);
    if (k % 64 > 56) words[k / 64 + 1] |= gathered >> (64 - k % 64);
  }
  boundariesTail(p, from, k, to, words);
}

#if CONTACTD_FLATE_X86
__attribute__((target("avx2"))) void boundariesAvx2(const std::uint8_t* p,
                                                    std::size_t from,
                                                    std::size_t to,
                                                    std::uint64_t* words) {
  std::size_t k = 1;
  for (; k + 32 <= to - from; k += 32) {
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from + k));
    const __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from + k - 1));
    const std::uint64_t differs = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
    const std::uint64_t bits = differs & 0xffffffffu;
    words[k / 64] |= bits << (k % 64);
    if (k % 64 > 32) words[k / 64 + 1] |= bits >> (64 - k % 64);
  }
  boundariesTail(p, from, k, to, words);
}

__attribute__((target("avx512f,avx512bw"))) void boundariesAvx512(
    const std::uint8_t* p, std::size_t from, std::size_t to,
    std::uint64_t* words) {
  std::size_t k = 1;
  for (; k + 64 <= to - from; k += 64) {
    const std::uint64_t bits = _mm512_cmpneq_epi8_mask(
        _mm512_loadu_si512(p + from + k), _mm512_loadu_si512(p + from + k - 1));
    words[k / 64] |= bits << (k % 64);
    words[k / 64 + 1] |= bits >> (64 - k % 64);
  }
  boundariesTail(p, from, k, to, words);
}
#endif

// ---- tokens and their counts

// How often each token value occurs in a block.
using tokenCounts = std::array<std::uint32_t, tokenValues>;

// Appends the tokens of a run of `length` bytes `v`, the first of them a
// literal when `lead` (it differs from the byte before), the rest as
// matches at distance 1 of up to 258 bytes and, for a rest of 1 or 2,
// literals. Stores up to two tokens past the ones it keeps.
[[gnu::always_inline]] inline void putRun(std::uint8_t v, std::size_t length,
                                          bool lead, token* tokens,
                                          std::size_t& n) {
  tokens[n] = v;
  n += lead;
  std::size_t rest = length - lead;
  for (; rest > maxMatch; rest -= maxMatch)
    tokens[n++] = static_cast<token>(256 + maxMatch - minMatch);
  // One match token, or `rest` (0 to 2) literal ones. Which one is as good
  // as random, so it is chosen by masks: compilers turn a conditional
  // expression here into a branch.
  const std::size_t mask = 0 - static_cast<std::size_t>(rest >= minMatch);
  const std::size_t matchToken = 256 + ((rest - minMatch) & mask);
  tokens[n] = static_cast<token>((v & ~mask) | (matchToken & mask));
  tokens[n + 1] = v;
  n += (1 & mask) | (rest & ~mask);
}

// Adds the counts of `tokens` to `c`, after the runs rather than during:
// the runs of one value would each wait for the count before through
// memory. Four tables take the tokens in turn for the same reason.
[[gnu::always_inline]] inline void countTokens(std::span<const token> tokens,
                                               tokenCounts& c) {
  std::array<tokenCounts, 4> part{};
  std::size_t i = 0;
  for (; i + 4 <= tokens.size(); i += 4) {
    ++part[0][tokens[i]];
    ++part[1][tokens[i + 1]];
    ++part[2][tokens[i + 2]];
    ++part[3][tokens[i + 3]];
  }
  for (; i < tokens.size(); ++i) ++part[0][tokens[i]];
  for (int v = 0; v < tokenValues; ++v)
    c[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
}

// The tokens of in[from, to), the end-of-block token last: each run of
// equal bytes becomes a literal and matches at distance 1 as long as the
// repeat goes (at most 258 bytes each); a repeat of 1 or 2 bytes stays
// literal. The byte before `from` counts: a run from the stretch before
// goes on with matches. REQUIRES: `words` as the run map of in[from, to),
// room for to - from + 64 run ends in `ends`.
// Inlined into one function per instruction set, for the bit counts and
// shifts each has.
[[gnu::always_inline]] inline std::size_t tokenizeWith(
    std::span<const std::uint8_t> in, std::size_t from, std::size_t to,
    const std::uint64_t* words, std::uint32_t* ends, token* tokens,
    tokenCounts& c) {
  std::size_t n = 0;
  if (to > from) {
    // The ends of the runs, eight a word without a branch, more only in
    // the words that have them.
    std::size_t count = 0;
    const std::size_t wordCount = (to - from + 63) / 64;
    for (std::size_t w = 0; w < wordCount; ++w) {
      std::uint64_t bits = words[w];
      const auto base = static_cast<std::uint32_t>(64 * w);
      const auto ones = static_cast<std::size_t>(std::popcount(bits));
      for (std::size_t j = 0; j < 8; ++j, bits &= bits - 1)
        ends[count + j] =
            base + static_cast<std::uint32_t>(std::countr_zero(bits));
      for (std::size_t j = 8; j < ones; ++j, bits &= bits - 1)
        ends[count + j] =
            base + static_cast<std::uint32_t>(std::countr_zero(bits));
      count += ones;
    }
    ends[count++] = static_cast<std::uint32_t>(to - from);

    const std::uint8_t* p = in.data() + from;
    bool lead = from == 0 || p[0] != p[-1];
    std::uint32_t start = 0;
    for (std::size_t r = 0; r < count; ++r) {
      putRun(p[start], ends[r] - start, lead, tokens, n);
      start = ends[r];
      lead = true;
    }
  }
  tokens[n++] = endToken;
  countTokens(std::span(tokens, n), c);
  return n;
}

// The counts per litlen and distance symbol.
struct counts {
  std::array<std::uint32_t, litLenSymbols> litLen{};
  std::array<std::uint32_t, distSymbols> dist{};
};

counts symbolCounts(const tokenCounts& t) {
  counts c;
  std::copy_n(t.begin(), 256, c.litLen.begin());
  c.litLen[endOfBlock] = t[endToken];
  std::uint32_t matches = 0;
  for (int s = 0; s < 29; ++s) {
    std::uint32_t sum = 0;
    const lengthRange r = lengthRanges[s];
    for (int k = r.first; k < r.first + r.count; ++k) sum += t[256 + k];
    c.litLen[257 + s] = sum;
    matches += sum;
  }
  c.dist[0] = matches;
  return c;
}

// ---- Huffman codes

// The low `length` bits of `code` in reverse order: the 16 bits swapped
// in halves, bytes, nibbles, pairs and single bits, then shifted down.
std::uint16_t reversed(std::uint32_t code, int length) {
  std::uint32_t r = code & 0xffff;
  r = ((r & 0x00ff) << 8) | ((r & 0xff00) >> 8);
  r = ((r & 0x0f0f) << 4) | ((r & 0xf0f0) >> 4);
  r = ((r & 0x3333) << 2) | ((r & 0xcccc) >> 2);
  r = ((r & 0x5555) << 1) | ((r & 0xaaaa) >> 1);
  return static_cast<std::uint16_t>(r >> (16 - length));
}

// Canonical codes (RFC 1951, 3.2.2) for the symbols `used`, in increasing
// order, of `lengths`, where count[len] symbols have length len;
// bit-reversed, since the bit writer sends the least significant bit first.
void assignCodes(std::span<const std::uint16_t> used,
                 std::span<const std::uint8_t> lengths,
                 const std::array<int, maxCodeBits + 1>& count,
                 std::span<std::uint16_t> codes) {
  std::array<std::uint32_t, maxCodeBits + 1> next{};
  std::uint32_t code = 0;
  for (int len = 1; len <= maxCodeBits; ++len) {
    code = (code + static_cast<std::uint32_t>(count[len - 1])) << 1;
    next[len] = code;
  }
  for (const std::uint16_t s : used) {
    const int len = lengths[s];
    codes[s] = reversed(next[len]++, len);
  }
}

// How many leaves each depth has, 0 to keys.size() - 1, in a Huffman tree
// over the weights keys[k] >> 16, built with two queues: the leaves in
// `keys` order, which is by weight, and the inner nodes in the order made,
// which is by weight too. REQUIRES: keys sorted, at least 2.
using depthCounts = std::array<int, litLenSymbols + 1>;
depthCounts huffmanDepths(std::span<const std::uint64_t> keys) {
  const int m = static_cast<int>(keys.size());
  std::array<std::uint64_t, 2 * litLenSymbols> weight;
  std::array<std::uint16_t, 2 * litLenSymbols> parent;
  for (int k = 0; k < m; ++k) weight[k] = keys[k] >> 16;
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
  // Parents are made after their children: depths from the root down.
  std::array<std::uint16_t, 2 * litLenSymbols> depth;
  depth[made - 1] = 0;
  depthCounts perDepth{};
  for (int k = made - 2; k >= 0; --k) {
    depth[k] = static_cast<std::uint16_t>(depth[parent[k]] + 1);
    if (k < m) ++perDepth[depth[k]];
  }
  return perDepth;
}

// Moves the deepest leaves up until none lies below `limit`: two leaves at
// the deepest level become one a level up, and a leaf at the deepest level
// above that with room becomes two a level below it, which keeps the Kraft
// sum at 1. REQUIRES: perDepth of a complete tree no deeper than `deepest`,
// with at most 2^limit leaves.
void limitDepths(depthCounts& perDepth, int deepest, int limit) {
  for (int len = deepest; len > limit; --len) {
    while (perDepth[len] > 0) {
      int j = len - 2;
      while (perDepth[j] == 0) --j;
      perDepth[len] -= 2;
      perDepth[len - 1] += 1;
      perDepth[j + 1] += 2;
      perDepth[j] -= 1;
    }
  }
}

// An optimal prefix code for `freq`, no code longer than `limit` bits and
// the code complete. Fewer than two used symbols get companions of count 0
// (symbols 0 and 1 first), since a one-symbol code is not complete and
// some decoders refuse it. Unused symbols get length 0. REQUIRES:
// freq.size() <= 288, 2^limit >= freq.size(), lengths and codes as long as
// freq.
void buildCode(std::span<const std::uint32_t> freq, int limit,
               std::span<std::uint8_t> lengths,
               std::span<std::uint16_t> codes) {
  std::array<std::uint16_t, litLenSymbols> used;
  int m = 0;
  for (std::size_t s = 0; s < freq.size(); ++s) {
    used[m] = static_cast<std::uint16_t>(s);
    m += freq[s] != 0;
  }
  if (m < 2) {
    for (std::uint16_t s = 0; m < 2; ++s) {
      if (freq[s] == 0 && (m == 0 || used[0] != s)) used[m++] = s;
    }
    if (used[0] > used[1]) std::swap(used[0], used[1]);
  }
  // Sorted by count, then by symbol: a count fits in 47 bits.
  std::array<std::uint64_t, litLenSymbols> keys;
  for (int k = 0; k < m; ++k)
    keys[k] = std::uint64_t{freq[used[k]]} << 16 | used[k];
  std::sort(keys.begin(), keys.begin() + m);

  depthCounts perDepth =
      huffmanDepths(std::span(keys).first(static_cast<std::size_t>(m)));
  limitDepths(perDepth, m - 1, limit);
  // The rarest symbols get the longest codes.
  std::fill(lengths.begin(), lengths.end(), std::uint8_t{0});
  std::array<int, maxCodeBits + 1> count{};
  int k = 0;
  for (int len = std::min(m - 1, limit); len >= 1; --len) {
    count[len] = perDepth[len];
    for (int c = 0; c < perDepth[len]; ++c)
      lengths[keys[k++] & 0xffff] = static_cast<std::uint8_t>(len);
  }
  assert(k == m);
  assignCodes(std::span(used).first(static_cast<std::size_t>(m)), lengths,
              count, codes);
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
  std::array<std::uint8_t, litLenSymbols> litLen;
  std::array<std::uint16_t, litLenSymbols> litCode;
  std::array<std::uint8_t, distSymbols> dist;
  std::array<std::uint16_t, distSymbols> distCode;
  int litCount = 0;         // litlen lengths sent (257 to 286)
  int distCount = 0;        // distance lengths sent (1 to 30)
  int codeLengthCount = 0;  // code-length code lengths sent (4 to 19)
  std::array<std::uint8_t, codeLengthSymbols> codeLength;
  std::array<std::uint16_t, codeLengthSymbols> codeLengthCode;
  std::array<codeLengthItem, litLenSymbols + distSymbols> items;
  std::size_t itemCount = 0;
  std::uint64_t bits = 0;  // the whole block, its 3 header bits included
};

std::uint64_t dataBits(const counts& c, std::span<const std::uint8_t> litLen,
                       std::span<const std::uint8_t> dist) {
  std::uint64_t bits = 0;
  for (int s = 0; s <= endOfBlock; ++s)
    bits += std::uint64_t{c.litLen[s]} * litLen[s];
  for (int s = 257; s < 286; ++s)
    bits += std::uint64_t{c.litLen[s]} * (litLen[s] + lengthExtraBits[s - 257]);
  // Every match is at distance 1, symbol 0, which has no extra bits.
  return bits + std::uint64_t{c.dist[0]} * dist[0];
}

const huffmanPlan& fixedPlan() {
  static const huffmanPlan plan = [] {
    huffmanPlan p;
    std::array<std::uint16_t, litLenSymbols> all;
    for (int s = 0; s < litLenSymbols; ++s) {
      p.litLen[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      all[s] = static_cast<std::uint16_t>(s);
    }
    p.dist.fill(5);
    std::array<int, maxCodeBits + 1> count{};
    count[7] = 24, count[8] = 152, count[9] = 112;
    assignCodes(all, p.litLen, count, p.litCode);
    count = {};
    count[5] = distSymbols;
    assignCodes(std::span(all).first(distSymbols), p.dist, count, p.distCode);
    return p;
  }();
  return plan;
}

void planDynamic(const counts& c, huffmanPlan& p) {
  p.dynamic = true;
  // Symbols 286 and 287 take part in no code.
  buildCode(std::span(c.litLen).first(286), maxCodeBits,
            std::span(p.litLen).first(286), std::span(p.litCode).first(286));
  buildCode(c.dist, maxCodeBits, p.dist, p.distCode);
  p.litCount = 286;
  while (p.litCount > 257 && p.litLen[p.litCount - 1] == 0) --p.litCount;
  p.distCount = distSymbols;
  while (p.distCount > 1 && p.dist[p.distCount - 1] == 0) --p.distCount;

  std::array<std::uint8_t, litLenSymbols + distSymbols> sequence;
  std::copy_n(p.litLen.begin(), p.litCount, sequence.begin());
  std::copy_n(p.dist.begin(), p.distCount, sequence.begin() + p.litCount);
  std::array<std::uint32_t, codeLengthSymbols> freq{};
  p.itemCount =
      runLengthCode(std::span(sequence).first(
                        static_cast<std::size_t>(p.litCount + p.distCount)),
                    p.items.data(), freq);
  buildCode(freq, maxCodeLengthBits, p.codeLength, p.codeLengthCode);
  p.codeLengthCount = codeLengthSymbols;
  while (p.codeLengthCount > 4 &&
         p.codeLength[codeLengthOrder[p.codeLengthCount - 1]] == 0)
    --p.codeLengthCount;

  std::uint64_t header = 5 + 5 + 4 + 3 * std::uint64_t(p.codeLengthCount);
  for (int s = 0; s < codeLengthSymbols; ++s)
    header += freq[s] * std::uint64_t(p.codeLength[s] + codeLengthExtraBits[s]);
  p.bits = 3 + header + dataBits(c, p.litLen, p.dist);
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

void writeStored(bitWriter& w, std::span<const std::uint8_t> bytes, bool last) {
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
  for (std::size_t i = 0; i < p.itemCount; ++i) {
    const codeLengthItem item = p.items[i];
    w.Put(p.codeLengthCode[item.symbol], p.codeLength[item.symbol]);
    w.PutFlushed(item.extra, codeLengthExtraBits[item.symbol]);
  }
}

// The bits of every token value under the plan's codes, the count of bits
// in the top byte: a match is its length symbol, the length's extra bits
// and distance symbol 0 in one go. Also the largest count of bits.
std::uint32_t tokenBits(const huffmanPlan& p,
                        std::array<std::uint64_t, tokenValues>& table) {
  auto entry = [](std::uint64_t bits, unsigned n) {
    return bits | std::uint64_t{n} << 56;
  };
  std::uint32_t widest = 0;
  for (int t = 0; t < 256; ++t) {
    table[t] = entry(p.litCode[t], p.litLen[t]);
    widest = std::max<std::uint32_t>(widest, p.litLen[t]);
  }
  const std::uint64_t distBits = p.distCode[0];
  const unsigned distLength = p.dist[0];
  for (int s = 0; s < 29; ++s) {
    const unsigned n = p.litLen[257 + s];
    const unsigned extraBits = lengthExtraBits[s];
    const unsigned total = n + extraBits + distLength;
    const std::uint64_t bits = p.litCode[257 + s] | distBits << (n + extraBits);
    const lengthRange r = lengthRanges[s];
    for (int e = 0; e < r.count; ++e)
      table[256 + r.first + e] = entry(bits | std::uint64_t(e) << n, total);
    if (n != 0) widest = std::max(widest, total);
  }
  table[endToken] = entry(p.litCode[endOfBlock], p.litLen[endOfBlock]);
  return std::max<std::uint32_t>(widest, p.litLen[endOfBlock]);
}

// Puts the tokens' bits, three between flushes when no token has more
// than 19 bits and two when none has more than 28 (after a flush at most 7
// bits wait). Inlined into one function per instruction set.
[[gnu::always_inline]] inline void writeTokensWith(
    bitWriter& w, const std::array<std::uint64_t, tokenValues>& table,
    std::uint32_t widest, std::span<const token> tokens) {
  constexpr std::uint64_t low = (std::uint64_t{1} << 56) - 1;
  std::size_t i = 0;
  if (widest <= 19) {
    for (; i + 3 <= tokens.size(); i += 3) {
      const std::uint64_t a = table[tokens[i]];
      const std::uint64_t b = table[tokens[i + 1]];
      const std::uint64_t c = table[tokens[i + 2]];
      w.Put(a & low, static_cast<unsigned>(a >> 56));
      w.Put(b & low, static_cast<unsigned>(b >> 56));
      w.PutFlushed(c & low, static_cast<unsigned>(c >> 56));
    }
  } else if (widest <= 28) {
    for (; i + 2 <= tokens.size(); i += 2) {
      const std::uint64_t a = table[tokens[i]];
      const std::uint64_t b = table[tokens[i + 1]];
      w.Put(a & low, static_cast<unsigned>(a >> 56));
      w.PutFlushed(b & low, static_cast<unsigned>(b >> 56));
    }
  }
  for (; i < tokens.size(); ++i) {
    const std::uint64_t e = table[tokens[i]];
    w.PutFlushed(e & low, static_cast<unsigned>(e >> 56));
  }
}

using tokenTable = std::array<std::uint64_t, tokenValues>;

#define CONTACTD_FLATE_PATH(name, isa)                                    \
  isa std::size_t tokenize##name(                                         \
      std::span<const std::uint8_t> in, std::size_t from, std::size_t to, \
      const std::uint64_t* words, std::uint32_t* ends, token* tokens,     \
      tokenCounts& c) {                                                   \
    return tokenizeWith(in, from, to, words, ends, tokens, c);            \
  }                                                                       \
  isa void writeTokens##name(bitWriter& w, const tokenTable& table,       \
                             std::uint32_t widest,                        \
                             std::span<const token> tokens) {             \
    writeTokensWith(w, table, widest, tokens);                            \
  }

CONTACTD_FLATE_PATH(Portable, )
#if CONTACTD_FLATE_X86
CONTACTD_FLATE_PATH(Avx2, __attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt"))))
CONTACTD_FLATE_PATH(
    Avx512,
    __attribute__((target("avx512f,avx512bw,avx2,bmi,bmi2,lzcnt,popcnt"))))
#endif
#undef CONTACTD_FLATE_PATH

// The steps that differ per instruction set.
struct pathSteps {
  void (*boundaries)(const std::uint8_t*, std::size_t, std::size_t,
                     std::uint64_t*);
  std::size_t (*tokenize)(std::span<const std::uint8_t>, std::size_t,
                          std::size_t, const std::uint64_t*, std::uint32_t*,
                          token*, tokenCounts&);
  void (*writeTokens)(bitWriter&, const tokenTable&, std::uint32_t,
                      std::span<const token>);
};

pathSteps stepsFor(Path p) {
  switch (p) {
#if CONTACTD_FLATE_X86
    case Path::Avx512:
      return {boundariesAvx512, tokenizeAvx512, writeTokensAvx512};
    case Path::Avx2:
      return {boundariesAvx2, tokenizeAvx2, writeTokensAvx2};
#endif
    default:
      break;
  }
  return {boundariesPortable, tokenizePortable, writeTokensPortable};
}

void writeHuffman(bitWriter& w, const huffmanPlan& p,
                  std::span<const token> tokens, bool last,
                  const pathSteps& steps) {
  w.PutFlushed((last ? 1u : 0u) | (p.dynamic ? 2u : 1u) << 1, 3);
  if (p.dynamic) writeDynamicHeader(w, p);
  tokenTable table;
  const std::uint32_t widest = tokenBits(p, table);
  steps.writeTokens(w, table, widest, tokens);
}

// The scratch memory a stretch works in, kept by the encoder.
struct stretchScratch {
  std::uint64_t* words;
  std::uint32_t* ends;
  token* tokens;
};

// Codes in[from, to) as the cheapest blocks.
void writeStretch(bitWriter& w, std::span<const std::uint8_t> in,
                  std::size_t from, std::size_t to, bool last,
                  const pathSteps& steps, const stretchScratch& scratch) {
  const std::size_t wordCount = (to - from + 63) / 64;
  std::fill_n(scratch.words, wordCount + 1, 0);
  if (to > from) steps.boundaries(in.data(), from, to, scratch.words);
  tokenCounts t{};
  const std::size_t n = steps.tokenize(in, from, to, scratch.words,
                                       scratch.ends, scratch.tokens, t);
  const counts c = symbolCounts(t);
  huffmanPlan dynamic;
  planDynamic(c, dynamic);
  const huffmanPlan& fixed = fixedPlan();
  const std::uint64_t fixedBits = 3 + dataBits(c, fixed.litLen, fixed.dist);
  const std::uint64_t huffmanBits = std::min(dynamic.bits, fixedBits);
  if (storedBits(w.Pending(), to - from) < huffmanBits) {
    writeStored(w, in.subspan(from, to - from), last);
    return;
  }
  writeHuffman(w, fixedBits < dynamic.bits ? fixed : dynamic,
               std::span(scratch.tokens, n), last, steps);
}

}  // namespace

bool Supported(Path p) {
  const bool avx2 = base::CpuHas(base::Isa::Avx2);
  switch (p) {
    case Path::Avx512:
      return avx2 && base::CpuHas(base::Isa::Avx512bw);
    case Path::Avx2:
      return avx2;
    case Path::Portable:
      break;
  }
  return true;
}

Path Fastest() {
  return Supported(Path::Avx512) ? Path::Avx512
         : Supported(Path::Avx2) ? Path::Avx2
                                 : Path::Portable;
}

std::size_t MaxCompressedSize(std::size_t n) {
  const std::size_t blocks = n == 0 ? 1 : (n + maxStored - 1) / maxStored;
  return 2 + 5 * blocks + n + 4;
}

std::span<const std::uint8_t> Encoder::Compress(
    std::span<const std::uint8_t> in, Path p) {
  assert(Supported(p));
  const pathSteps steps = stepsFor(p);
  const std::size_t n = in.size();
  if (out.size() < MaxCompressedSize(n) + slack)
    out.resize(MaxCompressedSize(n) + slack);
  // One token per byte at most, the end of the block, and two spare.
  if (tokens.size() < std::min(n, stretchSize) + 3)
    tokens.resize(std::min(n, stretchSize) + 3);
  // One spare word: the builders may store zero bits just past the map.
  if (words.size() < std::min(n, stretchSize) / 64 + 2)
    words.resize(std::min(n, stretchSize) / 64 + 2);
  // A run end per byte at most, and eight stored past the last.
  if (ends.size() < std::min(n, stretchSize) + 64)
    ends.resize(std::min(n, stretchSize) + 64);
  const stretchScratch scratch = {words.data(), ends.data(), tokens.data()};

  out[0] = 0x78;
  out[1] = 0x01;
  bitWriter w(out.data() + 2);
  std::size_t from = 0;
  do {
    const std::size_t to = std::min(n, from + stretchSize);
    writeStretch(w, in, from, to, to == n, steps, scratch);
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
