// Small RGBA images: PNG in and out, Lanczos3 scaling, cropping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velto::image {

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major, 4 bytes a pixel

  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &pixels[(std::size_t{y} * width + x) * 4]; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &pixels[(std::size_t{y} * width + x) * 4];
  }
};

Result<Rgba> decode_png(std::string_view bytes);
Result<std::string> encode_png(const Rgba& image);

// Scales to fit within max_width x max_height, keeping the proportions.
Rgba resize_to_fit(const Rgba& image, std::uint32_t max_width, std::uint32_t max_height);

// The region at (x, y) of the given size, clamped to the image.
Rgba crop(const Rgba& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

}  // namespace velto::image
