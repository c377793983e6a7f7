/*
 * Moves RGBA images between PNG bytes and memory through libpng's simplified API, and scales or
 * crops them. The PNG functions hand failures back as error results with libpng's message, while
 * scaling and cropping return a plain image. Scaling builds one weight table for rows and one for
 * columns, then applies them in turn through a buffer of doubles, rounding once at the end. Inputs
 * are left unchanged, and rows are packed without padding throughout.
 */
#include "image/image.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto::image {

Result<Rgba> decode_png(std::string_view bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // Only the header is read here, which gives the width and height needed to size the buffer
  // before any pixels are decoded.
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return fail(std::string("invalid PNG: ") + png.message);
  }
  // Asks libpng to convert whatever layout the file has to four 8-bit channels. PNG_IMAGE_SIZE
  // depends on the format, so this must come before the resize.
  png.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = png.width;
  out.height = png.height;
  out.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = std::string("invalid PNG: ") + png.message;
    png_image_free(&png);
    return fail(message);
  }
  return out;
}

Result<std::string> encode_png(const Rgba& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no output buffer, this call only works out how many bytes the PNG needs; the second call
  // does the writing.
  if (!png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, nullptr)) {
    return fail(std::string("failed to encode PNG: ") + png.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return fail(std::string("failed to encode PNG: ") + png.message);
  }
  // The second call sets size to the bytes really written, so the string is cut to that.
  out.resize(size);
  return out;
}

namespace {

double sinc(double x) {
  // The limit at zero; the formula below would give 0/0.
  if (x == 0.0) return 1.0;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// One separable pass: scales `src` (n samples of 4 channels, at `stride`
// apart) along one axis to m samples.
struct Pass {
  std::vector<std::vector<std::pair<std::uint32_t, double>>> taps;  // per output sample

  Pass(std::uint32_t n, std::uint32_t m) {
    // Shrinking widens the kernel so that source samples between the output points still count:
    // 400 to 100 gives ratio 4 and support 12. Enlarging keeps scale at 1 and support at 3.
    double ratio = static_cast<double>(n) / m;
    double scale = std::max(ratio, 1.0);
    double support = 3.0 * scale;
    taps.resize(m);
    for (std::uint32_t o = 0; o < m; ++o) {
      // Sample centers sit at half positions. For n = 4 and m = 2, output 0 is centered at 1.0,
      // midway between source samples 0 and 1.
      double center = (o + 0.5) * ratio;
      auto lo = static_cast<std::int64_t>(std::floor(center - support));
      auto hi = static_cast<std::int64_t>(std::ceil(center + support));
      double sum = 0;
      for (std::int64_t i = std::max<std::int64_t>(lo, 0); i < std::min<std::int64_t>(hi, n); ++i) {
        double w = lanczos3((i + 0.5 - center) / scale);
        if (w == 0.0) continue;
        taps[o].emplace_back(static_cast<std::uint32_t>(i), w);
        sum += w;
      }
      // Near an edge part of the kernel falls outside the image and is dropped. Dividing by the
      // sum makes the weights add up to 1 again, so borders keep their brightness.
      for (auto& [i, w] : taps[o]) w /= sum;
    }
  }
};

// Lanczos weights can be negative, so a sum may land below 0 or above 255.
std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Rgba resize_to_fit(const Rgba& image, std::uint32_t max_width, std::uint32_t max_height) {
  // The tighter side decides: 800x400 into 200x200 gives min(0.25, 0.5), so 200x100. Smaller
  // images are enlarged by the same rule, and a side that rounds to 0 becomes 1.
  double ratio = std::min(static_cast<double>(max_width) / image.width, static_cast<double>(max_height) / image.height);
  auto nw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.width * ratio)));
  auto nh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(image.height * ratio)));

  // Vertical, then horizontal, in floating point between the passes.
  Pass vertical(image.height, nh), horizontal(image.width, nw);
  // Already at the target height but still at the source width, so the second loop indexes it by
  // image.width.
  std::vector<double> mid(std::size_t{image.width} * nh * 4, 0.0);
  for (std::uint32_t y = 0; y < nh; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      double* d = &mid[(std::size_t{y} * image.width + x) * 4];
      for (auto [sy, w] : vertical.taps[y]) {
        const std::uint8_t* s = image.at(x, sy);
        for (int c = 0; c < 4; ++c) d[c] += s[c] * w;
      }
    }
  }
  Rgba out{nw, nh, std::vector<std::uint8_t>(std::size_t{nw} * nh * 4)};
  for (std::uint32_t y = 0; y < nh; ++y) {
    for (std::uint32_t x = 0; x < nw; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (auto [sx, w] : horizontal.taps[x]) {
        const double* s = &mid[(std::size_t{y} * image.width + sx) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += s[c] * w;
      }
      std::uint8_t* d = out.at(x, y);
      for (int c = 0; c < 4; ++c) d[c] = clamp_byte(acc[c]);
    }
  }
  return out;
}

Rgba crop(const Rgba& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  // The corner is clamped before the size, so the subtractions below cannot wrap. For a width of
  // 100, x = 90 with width 20 yields 10 columns.
  x = std::min(x, image.width);
  y = std::min(y, image.height);
  width = std::min(width, image.width - x);
  height = std::min(height, image.height - y);
  Rgba out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t row = 0; row < height; ++row) {
    std::copy_n(image.at(x, y + row), std::size_t{width} * 4, out.at(0, row));
  }
  return out;
}

}  // namespace velto::image
