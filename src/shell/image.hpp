#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shell/backend.hpp"
#include "support/result.hpp"

namespace tavro::shell {

// An image as 8-bit RGBA pixels, row by row from the top.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  RgbaView view() const { return RgbaView{rgba, width, height}; }
};

// Decodes a PNG of any colour type and bit depth into 8-bit RGBA. The error text
// is the decoder's description of the fault.
support::Result<Image> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace tavro::shell
