#include "core/png.h"

#include <png.h>

#include <cstring>
#include <fmt/format.h>

namespace core {
namespace {

struct ImageGuard {
  png_image* image;
  ~ImageGuard() { png_image_free(image); }
};

}  // namespace

Result<Image> png_decode(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ImageGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(fmt::format("not a PNG: {}", image.message));
  if (image.width == 0 || image.height == 0 ||
      std::size_t{image.width} * image.height > kMaxPngPixels)
    return fail(fmt::format("PNG size {}x{} is out of range", image.width, image.height));
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.channels = 4;
  out.has_alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    return fail(fmt::format("broken PNG: {}", image.message));
  return out;
}

Result<std::string> png_encode(const Image& in) {
  if (in.channels != 3 && in.channels != 4) return fail("PNG encoding takes 3 or 4 channels");
  if (in.width == 0 || in.height == 0 ||
      in.pixels.size() != std::size_t{in.width} * in.height * static_cast<std::size_t>(in.channels))
    return fail("PNG encoding: the pixel buffer does not match the size");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = in.width;
  image.height = in.height;
  image.format = in.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  ImageGuard guard{&image};
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, in.pixels.data(), 0, nullptr))
    return fail(fmt::format("PNG encoding failed: {}", image.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, in.pixels.data(), 0, nullptr))
    return fail(fmt::format("PNG encoding failed: {}", image.message));
  out.resize(size);
  return out;
}

}  // namespace core
