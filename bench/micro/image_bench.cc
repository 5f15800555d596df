// The challenge picture: drawing, encoding and the two together, next to a
// plain zlib compress2 of the same rows, and the compressors that the PNG
// writer could use, all on the same pictures.
#include <libdeflate.h>
#include <png.h>
#include <spng.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "captchaengine/image.h"
#include "captchaengine/random.h"
#include "captchaengine/wave.h"
#include "platform/base/cpu.h"
#include "platform/deflate/deflate.h"

namespace captchaengine {
namespace {

// Enough different challenges that no run draws one picture over and over.
constexpr int challengeCount = 64;

// Kept together so that a seed is derived once, before the timed loop, and drawing is timed
// without that derivation.
struct challenge {
  std::array<std::uint8_t, 16> seed;
  Digits digits;
};

// The key and ids are fixed, so two runs of the program work on the same list and their figures
// can be compared. The key bytes run 1, 4, 7 up to 94.
std::vector<challenge> challenges(std::size_t digitCount) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(3 * i + 1);
  std::vector<challenge> out;
  for (int i = 0; i < challengeCount; ++i) {
    Digits digits(digitCount);
    for (std::size_t d = 0; d < digitCount; ++d) {
      // With six digits, challenge 0 is 0 3 6 9 2 5 and challenge 1 is 7 0 3 6 9 2. The digits
      // repeat after ten challenges; the id, which goes into the seed too, differs for all 64.
      digits[d] =
          static_cast<std::uint8_t>((i * 7 + static_cast<int>(d) * 3) % 10);
    }
    // Counting from 100000 keeps each id at 20 characters, so the derivation has a message of the
    // same length for a given digit count.
    const std::string id = "BenchChallenge" + std::to_string(100000 + i);
    out.push_back({deriveSeed(key, imageSeedPurpose, id, digits), digits});
  }
  return out;
}

// Reads width and height from the first two arguments, so a benchmark that reaches this must be
// registered with them in that order.
Image draw(const challenge& c, const benchmark::State& state) {
  return newImageFromSeed(c.seed, c.digits, state.range(0), state.range(1));
}

// The pictures of the benchmark's challenges (its third argument), drawn at
// its size.
std::vector<Image> drawAll(const benchmark::State& state) {
  std::vector<Image> images;
  for (const challenge& c :
       challenges(static_cast<std::size_t>(state.range(2)))) {
    images.push_back(draw(c, state));
  }
  return images;
}

// The rows as the PNG stream holds them: filter byte 0, then the indexes.
std::vector<std::uint8_t> filteredRows(const Image& m) {
  // A 240 x 80 picture gives 80 rows of 241 bytes, 19,280 in all.
  const auto w = static_cast<std::size_t>(m.raster.Width());
  std::vector<std::uint8_t> rows;
  const auto px = m.raster.Pixels();
  // Steps by whole rows, which relies on pixels stored without padding: their count must be a
  // multiple of the width, or the last insert would read past the end.
  for (std::size_t at = 0; at < px.size(); at += w) {
    rows.push_back(0);
    rows.insert(rows.end(), px.begin() + static_cast<std::ptrdiff_t>(at),
                px.begin() + static_cast<std::ptrdiff_t>(at + w));
  }
  return rows;
}

// The entries all have one length, since the pictures share one size. The benchmarks below rely on
// it when they size their output buffer by rows[0].
std::vector<std::vector<std::uint8_t>> allRows(const benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> rows;
  for (const challenge& c :
       challenges(static_cast<std::size_t>(state.range(2)))) {
    rows.push_back(filteredRows(draw(c, state)));
  }
  return rows;
}

// Takes the sum over all iterations and turns it into an average per picture. Call it after the
// timed loop, when iterations() matches the number of pictures summed.
void reportSize(benchmark::State& state, double totalBytes) {
  state.counters["bytes"] =
      totalBytes / static_cast<double>(state.iterations());
}

// The order of the arguments is part of the contract: the helpers read width, height and digit
// count by position. The three sets are a middle, a small and a large picture.
void applySizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "digits"});
  b->Args({240, 80, 6});
  b->Args({16, 16, 1});
  b->Args({480, 160, 10});
}

// NewImage + encodedPNG: what one challenge costs the service, less the file.
void BM_Pipeline(benchmark::State& state) {
  const auto all = challenges(static_cast<std::size_t>(state.range(2)));
  std::size_t i = 0;
  double bytes = 0;
  for (auto _ : state) {
    // The index wraps after 64 pictures. The Image is built and destroyed within the loop, so both
    // are part of the time.
    const Image m = draw(all[i++ % all.size()], state);
    auto file = m.encodedPNG();
    bytes += static_cast<double>(file->size());
    benchmark::DoNotOptimize(file->data());
  }
  reportSize(state, bytes);
}
BENCHMARK(BM_Pipeline)->Apply(applySizes);

// The same loop as BM_Pipeline without the encoding, so the difference between the two is about
// what encodedPNG costs.
void BM_Draw(benchmark::State& state) {
  const auto all = challenges(static_cast<std::size_t>(state.range(2)));
  std::size_t i = 0;
  for (auto _ : state) {
    const Image m = draw(all[i++ % all.size()], state);
    benchmark::DoNotOptimize(m.raster.Pixels().data());
  }
}
BENCHMARK(BM_Draw)->Apply(applySizes);

// The warp alone, on drawn pictures, with the amplitudes and periods the
// drawing picks from; each run starts from a fresh copy of the picture.
void BM_Distort(benchmark::State& state) {
  std::vector<Image> images = drawAll(state);
  Image m = images[0];
  std::size_t i = 0;
  for (auto _ : state) {
    const Image& from = images[i % images.size()];
    // The warp changes m in place, so without this copy each run would distort the result of the
    // one before. The copy is part of the time; BM_MemcpyRows shows what about as many bytes cost.
    std::memcpy(m.raster.Pixels().data(), from.raster.Pixels().data(),
                from.raster.Pixels().size());
    // Goes through 0 to 5, so the first argument runs from 5 to 10 and the second from 100 to 200;
    // a step of 3 gives 8 and 160.
    const auto step = static_cast<double>(i % 6);
    m.distort(5 + step, 100 + 20 * step);
    ++i;
    benchmark::DoNotOptimize(m.raster.Pixels().data());
  }
}
BENCHMARK(BM_Distort)->Apply(applySizes);

// The waves of one picture (the stroke's heights, the warp's row and column
// shifts) on the vector path (vector:1) and through libm alone (vector:0),
// the same values either way.
void BM_Waves(benchmark::State& state) {
  // Held until the function returns, so the choice of path covers the whole timed loop.
  base::ScopedCpu cpu(state.range(3) != 0 ? base::AllIsas : 0);
  std::vector<std::int64_t> rise(static_cast<std::size_t>(state.range(0)));
  std::vector<std::int64_t> rows(static_cast<std::size_t>(state.range(1)));
  std::vector<std::int64_t> columns(rise.size());
  double step = 0;
  for (auto _ : state) {
    // Changes the argument from run to run: it climbs by 0.0001 until it passes 0.05, then falls
    // back to 0.03 and goes round in about 200 steps.
    step = step > 0.05 ? 0.03 : step + 0.0001;
    truncatedSines(12.5, step, rise);
    truncatedSines(7.5, step * 1.3, rows);
    truncatedCosines(7.5, step * 1.3, columns);
    benchmark::DoNotOptimize(rise.data());
    benchmark::DoNotOptimize(rows.data());
    benchmark::DoNotOptimize(columns.data());
  }
}
// The digit count is not read by BM_Waves; it holds the third place so that "vector" is argument
// 3.
BENCHMARK(BM_Waves)
    ->ArgNames({"w", "h", "digits", "vector"})
    ->Args({240, 80, 6, 1})
    ->Args({240, 80, 6, 0});

// The pictures are drawn before the loop, so encoding alone is timed. The counter holds whole
// files here, unlike the compressor benchmarks, which count the payload alone.
void BM_Encode(benchmark::State& state) {
  std::vector<Image> images = drawAll(state);
  std::size_t i = 0;
  double bytes = 0;
  for (auto _ : state) {
    auto file = images[i++ % images.size()].encodedPNG();
    bytes += static_cast<double>(file->size());
    benchmark::DoNotOptimize(file->data());
  }
  reportSize(state, bytes);
}
BENCHMARK(BM_Encode)->Apply(applySizes);

// The run encoder alone on the filtered rows, on each path this processor
// has; its size is the IDAT payload.
void flateRows(benchmark::State& state, flate::Path path) {
  // Tested before any rows are made or compressed. SkipWithError only marks the run and does not
  // leave the function, hence the return.
  if (!flate::Supported(path)) {
    state.SkipWithError("path not supported on this processor");
    return;
  }
  const auto rows = allRows(state);
  // One encoder serves the whole loop, so its construction stays out of the time.
  flate::Encoder e;
  std::size_t i = 0;
  double bytes = 0;
  for (auto _ : state) {
    const auto out = e.Compress(rows[i++ % rows.size()], path);
    bytes += static_cast<double>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  reportSize(state, bytes);
}

// Where Fastest() is the portable path, this and BM_FlatePortable time the same code.
void BM_FlateFastest(benchmark::State& s) { flateRows(s, flate::Fastest()); }
void BM_FlatePortable(benchmark::State& s) {
  flateRows(s, flate::Path::Portable);
}
BENCHMARK(BM_FlateFastest)->Apply(applySizes);
BENCHMARK(BM_FlatePortable)->Apply(applySizes);

// The IDAT payload over 1,000 different 240 x 80 pictures of 6 digits:
// the run encoder's total against zlib at level 6 with Z_RLE, the
// compressor the writer had before. The timed loop encodes with the run
// encoder; the counters are the totals' averages and their ratio.
void BM_BytesOverAThousandPictures(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 9;
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_RLE);
  // 19,280 is 80 rows of 241 bytes, the input size of each picture here. The bound is asked after
  // deflateInit2 because it depends on the stream's settings.
  std::vector<Bytef> zout(deflateBound(&z, 19280));
  flate::Encoder e;
  double zlibBytes = 0;
  double flateBytes = 0;
  std::vector<std::vector<std::uint8_t>> rows;
  // Runs before the timed loop, so drawing and both size totals cost no measured time. They are
  // made again each time the library calls this function to settle its iteration count.
  for (int i = 0; i < 1000; ++i) {
    Digits digits(6);
    for (std::size_t d = 0; d < digits.size(); ++d)
      digits[d] =
          static_cast<std::uint8_t>((i * 13 + static_cast<int>(d) * 7) % 10);
    const std::string id = "ThousandPictures" + std::to_string(10000 + i);
    rows.push_back(filteredRows(newImageFromSeed(
        deriveSeed(key, imageSeedPurpose, id, digits), digits, 240, 80)));
    // Valid only until the next push_back, which may move the vector's elements; it is used within
    // this pass alone.
    const auto& in = rows.back();
    // Starts a new stream with the same settings and memory, and sets total_out back to zero, so
    // the sum below adds this picture's bytes alone.
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = zout.data();
    z.avail_out = static_cast<uInt>(zout.size());
    // One call finishes the stream, because the output has the full deflateBound of room.
    deflate(&z, Z_FINISH);
    zlibBytes += static_cast<double>(z.total_out);
    flateBytes += static_cast<double>(e.Compress(in).size());
  }
  deflateEnd(&z);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto out = e.Compress(rows[i++ % rows.size()]);
    benchmark::DoNotOptimize(out.data());
  }
  // Divided by the 1,000 pictures of the loop above and not by iterations(), since the timed loop
  // adds nothing to these totals. A ratio below 1 means that the run encoder's output is the
  // smaller.
  state.counters["zlib_rle_bytes"] = zlibBytes / 1000;
  state.counters["flate_bytes"] = flateBytes / 1000;
  state.counters["flate_over_zlib"] = flateBytes / zlibBytes;
}
BENCHMARK(BM_BytesOverAThousandPictures);

// The floor: copying the rows once.
void BM_MemcpyRows(benchmark::State& state) {
  const auto rows = allRows(state);
  std::vector<std::uint8_t> out(rows[0].size());
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& in = rows[i++ % rows.size()];
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read, so that it cannot drop the memcpy;
    // DoNotOptimize above covers only the pointer.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyRows)->Apply(applySizes);

// The plain call: compress2 at level 6 of the filtered rows, a new
// compressor set up and torn down for each picture. Its size is the IDAT
// payload alone (the PNG around it adds 145 bytes of signature and chunks).
void BM_PlainCompress2(benchmark::State& state) {
  const auto rows = allRows(state);
  std::vector<Bytef> out(compressBound(static_cast<uLong>(rows[0].size())));
  std::size_t i = 0;
  double bytes = 0;
  for (auto _ : state) {
    const auto& in = rows[i++ % rows.size()];
    // Goes in as the room available and comes out as the size written, so it is set anew for each
    // picture; otherwise the next call would get the last result's size as its limit.
    uLongf n = static_cast<uLongf>(out.size());
    compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
    bytes += static_cast<double>(n);
    benchmark::DoNotOptimize(out.data());
  }
  reportSize(state, bytes);
}
BENCHMARK(BM_PlainCompress2)->Apply(applySizes);

// The candidates for the writer's compressor, on the 240 x 80 pictures'
// rows: zlib at level 6 with each strategy, fresh or reset per picture;
// libdeflate at level 6; and whole PNG files from libspng and libpng.
void zlibDeflate(benchmark::State& state, int strategy, bool reuse) {
  const auto rows = allRows(state);
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 15, 8, strategy);
  // Sized by the first rows and enough for the others, which are equally long.
  std::vector<Bytef> out(deflateBound(&s, static_cast<uLong>(rows[0].size())));
  std::size_t i = 0;
  double bytes = 0;
  for (auto _ : state) {
    const auto& in = rows[i++ % rows.size()];
    if (reuse) {
      deflateReset(&s);
    } else {
      // Ends the compressor of the run before, or on the first run the one made above for the
      // bound, so that one is alive at a time and the deflateEnd after the loop releases the last.
      // This setup and release is what the "Fresh" figures add to the "Reused" ones.
      deflateEnd(&s);
      s = z_stream{};
      deflateInit2(&s, 6, Z_DEFLATED, 15, 8, strategy);
    }
    // zlib only reads the input, but its header declares the pointer without const.
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    bytes += static_cast<double>(s.total_out);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&s);
  reportSize(state, bytes);
}

void BM_ZlibDefaultFresh(benchmark::State& s) {
  zlibDeflate(s, Z_DEFAULT_STRATEGY, false);
}
void BM_ZlibDefaultReused(benchmark::State& s) {
  zlibDeflate(s, Z_DEFAULT_STRATEGY, true);
}
// Z_RLE looks for matches at distance one only, that is, for repeats of the byte just before.
void BM_ZlibRleFresh(benchmark::State& s) { zlibDeflate(s, Z_RLE, false); }
void BM_ZlibRleReused(benchmark::State& s) { zlibDeflate(s, Z_RLE, true); }
void BM_ZlibFilteredReused(benchmark::State& s) {
  zlibDeflate(s, Z_FILTERED, true);
}
// Z_HUFFMAN_ONLY looks for no matches at all, so beside the other strategies it shows what
// matching saves in bytes and costs in time.
void BM_ZlibHuffmanOnlyReused(benchmark::State& s) {
  zlibDeflate(s, Z_HUFFMAN_ONLY, true);
}

void BM_Libdeflate(benchmark::State& state) {
  const auto rows = allRows(state);
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // With this much room the call in the loop cannot run out of output, the case in which
  // libdeflate returns 0.
  std::vector<std::uint8_t> out(
      libdeflate_zlib_compress_bound(c, rows[0].size()));
  std::size_t i = 0;
  double bytes = 0;
  for (auto _ : state) {
    const auto& in = rows[i++ % rows.size()];
    const std::size_t n = libdeflate_zlib_compress(c, in.data(), in.size(),
                                                   out.data(), out.size());
    bytes += static_cast<double>(n);
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  reportSize(state, bytes);
}

void spngFile(benchmark::State& state, int strategy) {
  std::vector<Image> images = drawAll(state);
  std::size_t i = 0;
  double bytes = 0;
  for (auto _ : state) {
    const Image& m = images[i++ % images.size()];
    // A context encodes a single picture, so making and freeing it belongs to the cost of each
    // file.
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 6);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, strategy);
    // Eight bits per pixel and colour type 3, a palette image; the zeros are the standard
    // compression and filter methods and no interlacing.
    spng_ihdr ihdr{static_cast<std::uint32_t>(m.raster.Width()),
                   static_cast<std::uint32_t>(m.raster.Height()),
                   8,
                   3,
                   0,
                   0,
                   0};
    spng_set_ihdr(ctx, &ihdr);
    spng_plte plte{};
    spng_trns trns{};
    plte.n_entries = static_cast<std::uint32_t>(m.raster.Palette().size());
    for (std::size_t p = 0; p < plte.n_entries; ++p) {
      const Color& col = m.raster.Palette()[p];
      // A fully transparent colour is written as black; its transparency travels in the tRNS
      // chunk, not in the palette.
      plte.entries[p] = col.a == 0 ? spng_plte_entry{0, 0, 0, 0}
                                   : spng_plte_entry{col.r, col.g, col.b, 0};
    }
    // One entry, left at zero, makes palette index 0 fully transparent; PNG takes the indexes
    // without an entry as opaque.
    trns.n_type3_entries = 1;
    spng_set_plte(ctx, &plte);
    spng_set_trns(ctx, &trns);
    spng_encode_image(ctx, m.raster.Pixels().data(), m.raster.Pixels().size(),
                      SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t n = 0;
    int err = 0;
    // The buffer passes to the caller here, so it has to be freed apart from the context.
    void* file = spng_get_png_buffer(ctx, &n, &err);
    bytes += static_cast<double>(n);
    benchmark::DoNotOptimize(file);
    std::free(file);
    spng_ctx_free(ctx);
  }
  reportSize(state, bytes);
}

void BM_SpngDefault(benchmark::State& s) { spngFile(s, Z_DEFAULT_STRATEGY); }
void BM_SpngRle(benchmark::State& s) { spngFile(s, Z_RLE); }

struct pngBuffer {
  std::vector<std::uint8_t> bytes;
};

// libpng hands over a file in many pieces, so each is appended. The target is the pointer given to
// png_set_write_fn.
void appendToBuffer(png_structp p, png_bytep data, png_size_t n) {
  auto* out = static_cast<pngBuffer*>(png_get_io_ptr(p));
  out->bytes.insert(out->bytes.end(), data, data + n);
}

// Given so that libpng does not fall back on its default flush, which would take the pngBuffer
// pointer for a FILE*.
void flushNothing(png_structp) {}

// Only trivially destructible locals here: libpng leaves by longjmp.
void libpngWrite(const Image& m, std::vector<png_bytep>& rows, pngBuffer& out) {
  png_structp p =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // An error in a later libpng call comes back here with a nonzero value. The structs are released
  // and `out` keeps whatever was written up to then.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return;
  }
  png_set_write_fn(p, &out, appendToBuffer, flushNothing);
  png_set_filter(p, 0, PNG_FILTER_NONE);
  png_set_compression_level(p, 6);
  png_set_IHDR(p, info, static_cast<png_uint_32>(m.raster.Width()),
               static_cast<png_uint_32>(m.raster.Height()), 8,
               PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // 256 is the most an 8-bit palette can hold; the loop below relies on the picture having no more
  // colours than that.
  png_color plte[256];
  const int count = static_cast<int>(m.raster.Palette().size());
  for (int i = 0; i < count; ++i) {
    const Color& c = m.raster.Palette()[static_cast<std::size_t>(i)];
    plte[i] = c.a == 0 ? png_color{0, 0, 0} : png_color{c.r, c.g, c.b};
  }
  png_set_PLTE(p, info, plte, count);
  png_byte alpha = 0;
  png_set_tRNS(p, info, &alpha, 1, nullptr);
  // libpng keeps these row pointers and does not copy the pixels, so the rows and the picture must
  // live until png_write_png returns.
  png_set_rows(p, info, rows.data());
  png_write_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&p, &info);
}

void BM_LibpngDefault(benchmark::State& state) {
  std::vector<Image> images = drawAll(state);
  std::size_t i = 0;
  double bytes = 0;
  pngBuffer out;
  for (auto _ : state) {
    Image& m = images[i++ % images.size()];
    // Built here and passed in, so that no vector with a destructor stands in the function that
    // longjmp may leave.
    std::vector<png_bytep> rows(static_cast<std::size_t>(m.raster.Height()));
    for (std::size_t y = 0; y < rows.size(); ++y) {
      rows[y] = m.raster.Pixels().data() +
                y * static_cast<std::size_t>(m.raster.Width());
    }
    // Empties the buffer but keeps its capacity, so later files seldom have to grow it.
    out.bytes.clear();
    libpngWrite(m, rows, out);
    bytes += static_cast<double>(out.bytes.size());
    benchmark::DoNotOptimize(out.bytes.data());
  }
  reportSize(state, bytes);
}

void standardSize(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "digits"});
  b->Args({240, 80, 6});
}

BENCHMARK(BM_ZlibDefaultFresh)->Apply(standardSize);
BENCHMARK(BM_ZlibDefaultReused)->Apply(standardSize);
BENCHMARK(BM_ZlibRleFresh)->Apply(standardSize);
// Registered for all three sizes, unlike its neighbours, so it can be set beside the run encoder
// at each of them.
BENCHMARK(BM_ZlibRleReused)->Apply(applySizes);
BENCHMARK(BM_ZlibFilteredReused)->Apply(standardSize);
BENCHMARK(BM_ZlibHuffmanOnlyReused)->Apply(standardSize);
BENCHMARK(BM_Libdeflate)->Apply(standardSize);
BENCHMARK(BM_SpngDefault)->Apply(standardSize);
BENCHMARK(BM_SpngRle)->Apply(standardSize);
BENCHMARK(BM_LibpngDefault)->Apply(standardSize);

}  // namespace
}  // namespace captchaengine
