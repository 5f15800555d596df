/*
 * Decodes a PNG held in memory twice over, once through libpng and once by hand, and gathers both
 * views in one DecodedFile. DecodeForTest runs readPicture for the header, sizes the pixel buffer
 * from it, then runs readPicture again for palette and rows. After that walkChunks lists the chunk
 * types and joins the IDAT data, which readFilters inflates to get the filter bytes that libpng
 * does not hand out.
 */
#include "platform/png/png_testing.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

namespace png {
namespace {

struct memoryInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  char error[256];
};

void readFromMemory(png_structp p, png_bytep out, png_size_t n) {
  auto* in = static_cast<memoryInput*>(png_get_io_ptr(p));
  // `at` never passes `size`, so the subtraction cannot wrap; png_error does not return, so the
  // copy below stays in bounds.
  if (in->size - in->at < n) png_error(p, "unexpected end of file");
  std::memcpy(out, in->data + in->at, n);
  in->at += n;
}

void recordError(png_structp p, png_const_charp message) {
  auto* in = static_cast<memoryInput*>(png_get_io_ptr(p));
  // Cuts a long message to 255 characters plus the terminator; DecodeForTest reads it after the
  // jump.
  std::snprintf(in->error, sizeof in->error, "%s", message);
  std::longjmp(png_jmpbuf(p), 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// Only trivially destructible locals live here: libpng leaves by longjmp.
// `rows` has room for the picture once the header is known, which is why
// the header comes back through `header` and a second call reads the rows.
bool readPicture(memoryInput& in, DecodedFile& out,
                 std::vector<png_bytep>* rows) {
  png_structp p =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &in, readFromMemory);
  // recordError finds its memoryInput through the io pointer, so png_set_read_fn has to come
  // first.
  png_set_error_fn(p, nullptr, recordError, ignoreWarning);
  png_read_info(p, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(p, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
  out.width = w, out.height = h, out.bitDepth = depth, out.colorType = type;
  out.interlace = interlace;
  if (rows != nullptr && type == PNG_COLOR_TYPE_PALETTE && depth == 8) {
    png_colorp plte = nullptr;
    int count = 0;
    png_get_PLTE(p, info, &plte, &count);
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    png_get_tRNS(p, info, &alpha, &alphaCount, nullptr);
    out.palette.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      // tRNS may be shorter than PLTE: with 3 colours and 1 alpha byte, entries 1 and 2 get 255.
      out.palette[i] = {
          plte[i].red, plte[i].green, plte[i].blue,
          static_cast<std::uint8_t>(i < alphaCount ? alpha[i] : 255)};
    }
    out.trns.assign(alpha, alpha + alphaCount);
    png_read_image(p, rows->data());
    png_read_end(p, nullptr);
  }
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

base::Result<void> walkChunks(std::span<const std::uint8_t> file,
                              DecodedFile& out,
                              std::vector<std::uint8_t>& idat) {
  // Skips the 8-byte signature. Each chunk then takes 12 bytes (length, type, CRC) plus its data:
  // an IHDR with 13 data bytes moves `at` from 8 to 33.
  std::size_t at = 8;
  while (at + 12 <= file.size()) {
    const std::size_t length = std::size_t{file[at]} << 24 |
                               std::size_t{file[at + 1]} << 16 |
                               std::size_t{file[at + 2]} << 8 | file[at + 3];
    // The loop condition keeps this subtraction from wrapping, and `length` is not added to `at`
    // before it is known to fit.
    if (file.size() - at - 12 < length)
      return base::Fail("chunk runs past the end");
    std::string type(reinterpret_cast<const char*>(file.data() + at + 4), 4);
    if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so their data is joined before
      // inflating.
      idat.insert(idat.end(), file.begin() + at + 8,
                  file.begin() + at + 8 + length);
    }
    out.chunkTypes.push_back(std::move(type));
    at += 12 + length;
  }
  if (at != file.size()) return base::Fail("bytes after the last chunk");
  return {};
}

base::Result<void> readFilters(std::span<const std::uint8_t> idat,
                               DecodedFile& out) {
  // A row is one filter byte and one byte per pixel: a 3x2 picture inflates to 8 bytes, with
  // filters at 0 and 4.
  const std::size_t stride = std::size_t{out.width} + 1;
  std::vector<std::uint8_t> raw(stride * out.height);
  uLongf size = raw.size();
  // `size` goes in as the capacity and comes back as the length written; a stream that ends early
  // still gives Z_OK, hence the second check.
  if (uncompress(raw.data(), &size, idat.data(), idat.size()) != Z_OK ||
      size != raw.size()) {
    return base::Fail("IDAT does not inflate to the rows of the picture");
  }
  for (std::size_t row = 0; row < out.height; ++row)
    out.filters.push_back(raw[row * stride]);
  return {};
}

}  // namespace

base::Result<DecodedFile> DecodeForTest(std::span<const std::uint8_t> file) {
  DecodedFile out;
  memoryInput in{file.data(), file.size(), 0, {}};
  if (!readPicture(in, out, nullptr))
    return base::Fail(std::string("libpng: ") + in.error);
  // Checked before allocating, since the buffer below holds one byte per pixel.
  if (out.colorType != PNG_COLOR_TYPE_PALETTE || out.bitDepth != 8) {
    return base::Fail("not an 8-bit paletted picture");
  }
  out.pixels.resize(std::size_t{out.width} * out.height);
  // These point into `pixels`, which must not be resized until the rows are read.
  std::vector<png_bytep> rows(out.height);
  for (std::size_t y = 0; y < out.height; ++y)
    rows[y] = out.pixels.data() + y * out.width;
  in = memoryInput{file.data(), file.size(), 0, {}};
  if (!readPicture(in, out, &rows))
    return base::Fail(std::string("libpng: ") + in.error);

  std::vector<std::uint8_t> idat;
  if (auto r = walkChunks(file, out, idat); !r) return std::move(r).error();
  if (auto r = readFilters(idat, out); !r) return std::move(r).error();
  return out;
}

}  // namespace png
