#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/semver.hpp"

namespace tavro::manifest {

struct PackageDescriptor {
  std::string name;
  support::SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr std::string_view kAuthors = "Q7 Lumen Harbour";
inline constexpr std::string_view kDescription = "Mekron Tavro Ascendara desktop app";
inline constexpr std::string_view kPackageName = "q7lumenharbour-mekron-tavro-ascendara";

// 8-bit RGBA pixels, row by row from the top. The bytes are constant data of the
// executable; the image refers to them.
struct RgbaImage {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The 256x256 pixels decoded from icons/icon.ico at build time.
RgbaImage embedded_window_icon();

}  // namespace tavro::manifest
