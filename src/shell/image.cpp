/*
 * Decodes an in-memory PNG with libpng's simplified API in this order: header first, output format
 * set to RGBA, buffer sized from the header, then the pixel read. Every exit after a successful
 * begin frees the png_image.
 */
#include "shell/image.hpp"

#include <png.h>

#include <cstring>
#include <limits>

namespace tavro::shell {

support::Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return support::make_error(image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  const std::size_t stride = PNG_IMAGE_ROW_STRIDE(image);
  const std::size_t size = PNG_IMAGE_BUFFER_SIZE(image, stride);
  // width is tested first, so stride is never zero when dividing. size / stride catches overflow:
  // 100x50 gives stride 400 and size 20000, and 20000 / 400 is 50.
  if (image.width == 0 || image.height == 0 || size / stride != image.height ||
      size > (std::size_t{1} << 30)) {
    png_image_free(&image);
    return support::make_error("image dimensions out of range");
  }
  Image out;
  out.rgba.resize(size);
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), static_cast<png_int_32>(stride),
                             nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return support::make_error(why);
  }
  out.width = image.width;
  out.height = image.height;
  png_image_free(&image);
  return out;
}

}  // namespace tavro::shell
