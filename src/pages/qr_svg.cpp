/*
 * Encodes a text with libqrencode and draws the symbol as an SVG string, a white square with a
 * single path for the dark modules. Sizes are whole pixels per module, so edges fall on pixel
 * borders.
 */
#include "pages/qr_svg.hpp"

#include <qrencode.h>

#include <memory>

namespace velto::pages {

namespace {

struct QrFree {
  // QRcode_free also releases the module data, so `code` must live until drawing ends.
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int quiet_zone = 4;
constexpr int min_pixels = 240;

}  // namespace

Result<std::string> render_qr_svg(std::string_view text) {
  std::unique_ptr<QRcode, QrFree> code;
  if (text.find('\0') == std::string_view::npos) {
    // The encoder splits the text into numeric, alphanumeric and byte runs
    // and takes the smallest version that holds them.
    std::string z(text);
    code.reset(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    // A C string would end at the first NUL, so such text goes in with its length, as plain bytes.
    code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  }
  if (!code) return std::unexpected(Error("QR generation failed"));

  const int n = code->width;
  const int modules = n + 2 * quiet_zone;
  // Rounds up to reach the minimum. For n = 21, modules is 29, u is (240 + 28) / 29 = 9 and size
  // is 261.
  const int u = (min_pixels + modules - 1) / modules;
  const int size = modules * u;
  const std::string s = std::to_string(size);

  std::string out;
  out.reserve(512 + static_cast<std::size_t>(n) * n * 6);
  out += R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  out += "\n";
  out += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + s + R"(" height=")" + s +
         R"(" viewBox="0 0 )" + s + " " + s + R"(" shape-rendering="crispEdges">)";
  out += R"(<rect x="0" y="0" width=")" + s + R"(" height=")" + s + R"(" fill="#ffffff"/>)";
  out += R"(<path fill="#111827" d=")";
  const std::string unit = std::to_string(u);
  for (int y = 0; y < n; ++y) {
    const unsigned char* row = code->data + static_cast<std::ptrdiff_t>(y) * n;
    for (int x = 0; x < n;) {
      // Only the lowest bit tells dark from light; the other bits are symbol-structure flags.
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < n && (row[x + run] & 1)) ++run;
      // One rectangle per horizontal run of dark modules.
      const std::string w = std::to_string(run * u);
      out += 'M' + std::to_string((x + quiet_zone) * u) + ' ' + std::to_string((y + quiet_zone) * u) + 'h' + w +
             'v' + unit + 'h' + '-' + w + 'z';
      x += run;
    }
  }
  out += R"("/></svg>)";
  out += "\n";
  return out;
}

}  // namespace velto::pages
