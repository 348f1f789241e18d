#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "shell/image.hpp"
#include "shell/resources.hpp"
#include "shell/service.hpp"

namespace tavro::shell {

// Bounds on the images a page makes, checked before any pixel is decoded.
inline constexpr std::uint32_t kMaxImageSide = 16384;                  // pixels
inline constexpr std::uint64_t kMaxImagePixels = 16ull * 1024 * 1024;  // 64 MiB of RGBA
inline constexpr std::size_t kMaxImageFileBytes = 32ull * 1024 * 1024;

// An image that a page made through the "image" service; its pixels never change.
struct ImageResource final : Resource {
  explicit ImageResource(Image i) : image(std::move(i)) {}
  const Image image;
};

// Decodes a PNG, JPEG or ICO image (the largest icon of an ICO) into 8-bit RGBA with
// the system's image loader, refusing images beyond the bounds above from their
// header alone. Works without a display and on any thread.
support::Result<Image> decode_image(std::span<const std::uint8_t> bytes);

// The "image" core service: images as page resources (new, from_bytes, from_path,
// rgba, size).
std::unique_ptr<Service> make_image_service();

}  // namespace tavro::shell
