/*
 * Scales a picture with pixman's separable Lanczos filter. The pixels are packed into 32-bit words
 * with colours premultiplied by alpha, composited through a scaling transform into a second
 * buffer, and unpacked to straight colours again. The result has four channels only if the input
 * had real alpha, else three.
 */
#include "computer_use/resize.h"

#include <pixman.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace computer_use {
namespace {

struct ImageDeleter {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, ImageDeleter>;

// Phases per source pixel of the sampled filter; fewer for big reductions, whose kernels are wide.
int subsample_bits(double scale) { return scale > 8 ? 2 : scale > 4 ? 3 : 4; }

}  // namespace

core::Result<core::Image> resize_lanczos3(const core::Image& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return core::fail("cannot scale an empty picture");
  if (image.channels != 3 && image.channels != 4) return core::fail("cannot scale a picture of this kind");
  // Four channels without has_alpha count as opaque: the fourth byte is ignored and the result has
  // three channels.
  const bool alpha = image.channels == 4 && image.has_alpha;
  const pixman_format_code_t format = alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8;

  std::vector<std::uint32_t> source(std::size_t{image.width} * image.height);
  for (std::size_t i = 0; i < source.size(); ++i) {
    const std::uint8_t* p = &image.pixels[i * image.channels];
    std::uint32_t a = image.channels == 4 ? p[3] : 255;
    if (!alpha) a = 255;
    // Rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100. Premultiplying
    // keeps the colour of transparent pixels from bleeding into their neighbours.
    auto pre = [&](std::uint8_t c) { return static_cast<std::uint32_t>((c * a + 127) / 255); };
    source[i] = a << 24 | pre(p[0]) << 16 | pre(p[1]) << 8 | pre(p[2]);
  }
  std::vector<std::uint32_t> target(std::size_t{width} * height);
  // pixman works directly in these vectors, which are declared before the images so that they
  // outlive them. The stride is in bytes, four per pixel.
  PixmanImage src(pixman_image_create_bits(format, static_cast<int>(image.width), static_cast<int>(image.height),
                                           source.data(), static_cast<int>(image.width * 4)));
  PixmanImage dst(pixman_image_create_bits(format, static_cast<int>(width), static_cast<int>(height), target.data(),
                                           static_cast<int>(width * 4)));
  if (!src || !dst) return core::fail("cannot scale the picture");

  // The transform maps target to source, so shrinking 2000 pixels to 500 gives 4, not 0.25. That
  // scale still gets 4 subsample bits, or 16 phases; a scale of 5 gets 3 bits, or 8.
  const double sx = static_cast<double>(image.width) / width, sy = static_cast<double>(image.height) / height;
  pixman_transform_t transform;
  pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  int n_params = 0;
  std::unique_ptr<pixman_fixed_t, decltype(&free)> params(
      pixman_filter_create_separable_convolution(&n_params, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy),
                                                 PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3,
                                                 PIXMAN_KERNEL_LANCZOS3, subsample_bits(sx), subsample_bits(sy)),
      &free);
  if (!params || !pixman_image_set_transform(src.get(), &transform) ||
      !pixman_image_set_filter(src.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.get(), n_params))
    return core::fail("cannot scale the picture");
  // The kernel reaches past the borders; repeating the edge pixels keeps transparent black from
  // being mixed in there.
  pixman_image_set_repeat(src.get(), PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, src.get(), nullptr, dst.get(), 0, 0, 0, 0, 0, 0, static_cast<int>(width),
                           static_cast<int>(height));

  core::Image out{.width = width, .height = height, .channels = alpha ? 4 : 3, .pixels = {}};
  out.pixels.resize(target.size() * out.channels);
  for (std::size_t i = 0; i < target.size(); ++i) {
    const std::uint32_t v = target[i];
    const std::uint32_t a = alpha ? v >> 24 : 255;
    // Undoes the premultiplying: 100 at alpha 128 gives (25500 + 64) / 128 = 199, so a step may be
    // lost. Zero alpha would divide by zero. The filter can overshoot and leave a colour above its
    // alpha, as 130 at 128, which gives 259 and is cut to 255.
    auto straight = [&](std::uint32_t c) -> std::uint8_t {
      if (a == 255) return static_cast<std::uint8_t>(c);
      if (a == 0) return 0;
      const std::uint32_t s = (c * 255 + a / 2) / a;
      return static_cast<std::uint8_t>(s > 255 ? 255 : s);
    };
    std::uint8_t* p = &out.pixels[i * out.channels];
    p[0] = straight(v >> 16 & 0xff);
    p[1] = straight(v >> 8 & 0xff);
    p[2] = straight(v & 0xff);
    if (alpha) p[3] = static_cast<std::uint8_t>(a);
  }
  out.has_alpha = alpha;
  return out;
}

}  // namespace computer_use
