#pragma once
// Scaling a picture down for a vision model: Lanczos (radius 3) through pixman's separable
// convolution, edges padded by repetition. Pictures with transparency are premultiplied for
// the filter and come back straight.

#include <cstdint>

#include "core/png.h"
#include "core/result.h"

namespace computer_use {

// `image` at exactly width x height: RGB when it had no transparency, else RGBA.
core::Result<core::Image> resize_lanczos3(const core::Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace computer_use
