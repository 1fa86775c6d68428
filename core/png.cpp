/*
 * Converts between PNG bytes and 8-bit pixels in memory. Decoding uses libpng's simplified API in
 * two steps, header first and pixels second, so the size is checked before the buffer is
 * allocated. Encoding uses the row-based API: png_encode checks its picture and serves rows to
 * png_encode_rows, which owns the buffers while write_rows drives libpng and the callbacks collect
 * output in a Sink.
 */
#include "core/png.h"

#include <png.h>

#include <fmt/format.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace core {
namespace {

// Releases what libpng holds for the image on each way out of png_decode, early failures included.
struct ImageGuard {
  png_image* image;
  ~ImageGuard() { png_image_free(image); }
};

// What libpng's callbacks share with the encoder: the bytes written so far and the first
// error's text.
struct Sink {
  std::string out;
  char error[200] = {};
};

// libpng requires that its error handler not return, so this jumps back to the setjmp in
// write_rows. The message is copied first, cut to 199 characters if longer.
void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out.append(reinterpret_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

void on_flush(png_structp) {}

// libpng reports errors by longjmp out of this frame: nothing here may need a destructor.
// False when encoding failed or `row` asked to stop (then `stopped` is set).
bool write_rows(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height, int channels,
                const PngRowSource& row, std::uint8_t* pixels, bool* stopped) {
  // Returns 0 when first called; a later libpng error comes back here with 1.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (!row(y, pixels)) {
      *stopped = true;
      return false;
    }
    png_write_row(png, pixels);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Result<Image> png_decode(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ImageGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(fmt::format("not a PNG: {}", image.message));
  // Widening before the product matters: 65536 x 65536 in 32 bits would wrap to 0 and pass the
  // limit.
  if (image.width == 0 || image.height == 0 ||
      std::size_t{image.width} * image.height > kMaxPngPixels)
    return fail(fmt::format("PNG size {}x{} is out of range", image.width, image.height));
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 4;
  // Must be read before the next step overwrites the source format with the requested one.
  out.has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  // Four bytes per pixel, so a 2 x 3 picture takes 24 bytes.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  // A stride of 0 means tightly packed rows, and no background is needed because alpha is kept.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    return fail(fmt::format("broken PNG: {}", image.message));
  return out;
}

Result<std::string> png_encode_rows(std::uint32_t width, std::uint32_t height, int channels,
                                    const PngRowSource& row) {
  if (channels != 3 && channels != 4) return fail("PNG encoding takes 3 or 4 channels");
  if (width == 0 || height == 0 || std::size_t{width} * height > kMaxPngPixels)
    return fail(fmt::format("PNG size {}x{} is out of range", width, height));
  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return fail("PNG encoding failed: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("PNG encoding failed: out of memory");
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  // Lives here and not in write_rows, whose frame a longjmp may leave without running destructors.
  std::vector<std::uint8_t> pixels(std::size_t{width} * static_cast<std::size_t>(channels));
  bool stopped = false;
  const bool written = write_rows(png, info, width, height, channels, row, pixels.data(), &stopped);
  png_destroy_write_struct(&png, &info);
  // Tested first because write_rows also answers false for a stop, when the sink has no error
  // text.
  if (stopped) return fail("PNG encoding stopped");
  if (!written) return fail(fmt::format("PNG encoding failed: {}", sink.error));
  return std::move(sink.out);
}

Result<std::string> png_encode(const Image& in) {
  if (in.channels != 3 && in.channels != 4) return fail("PNG encoding takes 3 or 4 channels");
  const std::size_t stride = std::size_t{in.width} * static_cast<std::size_t>(in.channels);
  // An exact match keeps the row copies below inside the buffer.
  if (in.width == 0 || in.height == 0 || in.pixels.size() != stride * in.height)
    return fail("PNG encoding: the pixel buffer does not match the size");
  return png_encode_rows(in.width, in.height, in.channels, [&](std::uint32_t y, std::uint8_t* pixels) {
    // Row 2 of a 10-pixel RGBA picture starts at byte 2 * 40 = 80.
    std::memcpy(pixels, in.pixels.data() + y * stride, stride);
    return true;
  });
}

}  // namespace core
